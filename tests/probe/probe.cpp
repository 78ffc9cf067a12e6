// SPDX-License-Identifier: MIT
// probe: reports what it was started with, for the tests that start it.
//
// The report is line-oriented text, one "key value" per line, ended by a line
// "end".  It goes to the file named by PROBE_OUT when set (for tests that do
// not capture standard output), else to standard output:
//
//   argc 3
//   arg 0 2f746d702f70726f6265         every argument as hex bytes
//   cwd /tmp/x                         working directory
//   nice 0
//   pid 1234 ppid 1200
//   sid 1200 pgid 1200                 own session and process group
//   parent_sid 1200 parent_pgid 1200   the parent's
//   fd 0 /dev/null                     every open descriptor and its target
//   ignored 1 13                       signals whose disposition is SIG_IGN
//   handled                            signals with a handler (none after exec)
//   blocked 10                         the blocked mask
//   env NAME 6869                      for each NAME listed in PROBE_ENV (comma separated), if set
//   grandchild 1240                    with PROBE_FORK
//   end
//
// Behaviour is chosen by the environment, so every argument stays free for
// the tests of argument passing.  Before the report:
//   PROBE_COUNT=file     count SIGTERM, SIGHUP, SIGUSR1 and SIGINT: each one
//                        caught appends a line with its number to the file
//                        (and the probe goes on)
// In this order, after the report:
//   PROBE_QUIET=1        without PROBE_OUT, no report at all instead of one on standard output
//   PROBE_KILL_PARENT=n  send signal n to the parent
//   PROBE_FORK=ms        start a grandchild (descriptors 0-2 on /dev/null) that sleeps ms and exits
//   PROBE_CLOSE_STDOUT=1 close standard output
//   PROBE_SLEEP=ms       sleep
//   PROBE_SIGNAL=n       kill itself with signal n
//   PROBE_EXIT=n         exit code (default 0)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

std::string report;

void line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0)
        report.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    report += '\n';
}

std::string hex(const char *s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        out += digits[*p >> 4];
        out += digits[*p & 15];
    }
    return out;
}

long number(const char *name, long fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : fallback;
}

int count_fd = -1;

void count_signal(int sig)
{
    const int saved = errno;
    char text[4] = {static_cast<char>('0' + sig / 10), static_cast<char>('0' + sig % 10), '\n'};
    (void)!write(count_fd, text, 3);
    errno = saved;
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void list_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        line("fd_error %d", errno);
        return;
    }
    std::vector<int> fds;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != dirfd(d))
            fds.push_back(fd);
    }
    closedir(d);
    for (int fd : fds) {
        char target[4096];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n < 0 ? 0 : n] = 0;
        line("fd %d %s", fd, target);
    }
}

void list_signals()
{
    std::string ignored = "ignored", handled = "handled", blocked = "blocked";
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0) {
            if (sa.sa_handler == SIG_IGN)
                ignored.append(" ").append(std::to_string(sig));
            else if (sa.sa_handler != SIG_DFL)
                handled.append(" ").append(std::to_string(sig));
        }
        if (sigismember(&mask, sig) == 1)
            blocked.append(" ").append(std::to_string(sig));
    }
    line("%s", ignored.c_str());
    line("%s", handled.c_str());
    line("%s", blocked.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    // Descriptors first, before this program opens anything of its own.
    std::string fd_report;
    list_descriptors();
    fd_report.swap(report);

    if (const char *count = getenv("PROBE_COUNT"); count && *count) {
        count_fd = open(count, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        struct sigaction act {};
        act.sa_handler = count_signal;
        act.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGINT})
            sigaction(sig, &act, nullptr);
    }

    long grandchild = 0;
    if (const long ms = number("PROBE_FORK", -1); ms >= 0) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd)
                dup2(null, fd);
            sleep_ms(ms);
            _exit(0);
        }
        grandchild = pid;
    }

    line("argc %d", argc);
    for (int i = 0; i < argc; ++i)
        line("arg %d %s", i, hex(argv[i]).c_str());
    char cwd[4096];
    line("cwd %s", getcwd(cwd, sizeof cwd) ? cwd : "?");
    errno = 0;
    int nice_value = getpriority(PRIO_PROCESS, 0);
    line("nice %d", nice_value);
    line("pid %d ppid %d", getpid(), getppid());
    line("sid %d pgid %d", getsid(0), getpgid(0));
    line("parent_sid %d parent_pgid %d", getsid(getppid()), getpgid(getppid()));
    report += fd_report;
    list_signals();
    if (const char *names = getenv("PROBE_ENV")) {
        std::string list = names;
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (const char *v = name.empty() ? nullptr : getenv(name.c_str()))
                line("env %s %s", name.c_str(), hex(v).c_str());
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    if (grandchild)
        line("grandchild %ld", grandchild);
    line("end");

    // A file report appears whole: written aside, then renamed into place,
    // so a test that polls for it never reads half of it.  Only a regular
    // file of our own (or a new one) is replaced that way: a rename over a
    // device, a pipe or somebody else's file would replace it, so those are
    // written in place.
    int out = 1;
    const char *out_name = getenv("PROBE_OUT");
    std::string aside;
    if (out_name && *out_name) {
        struct stat st;
        if (lstat(out_name, &st) != 0 || (S_ISREG(st.st_mode) && st.st_uid == geteuid())) {
            aside = std::string(out_name) + ".part";
            out = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } else {
            out = open(out_name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        }
    } else if (number("PROBE_QUIET", 0)) {
        out = -1;
    }
    size_t done = 0;
    while (out >= 0 && done < report.size()) {
        ssize_t w = write(out, report.data() + done, report.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    if (out != 1 && out >= 0) {
        close(out);
        if (!aside.empty())
            rename(aside.c_str(), out_name);
    }

    if (const long sig = number("PROBE_KILL_PARENT", 0); sig > 0)
        kill(getppid(), static_cast<int>(sig));
    if (number("PROBE_CLOSE_STDOUT", 0))
        close(1);
    if (const long ms = number("PROBE_SLEEP", 0); ms > 0)
        sleep_ms(ms);
    if (const long sig = number("PROBE_SIGNAL", 0); sig > 0) {
        signal(static_cast<int>(sig), SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, static_cast<int>(sig));
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(static_cast<int>(sig));
    }
    return static_cast<int>(number("PROBE_EXIT", 0));
}

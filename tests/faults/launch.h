// SPDX-License-Identifier: MIT
// Starting the built command under hostile conditions: standard output
// closed or broken, descriptors or address space limited, a current
// directory that is gone.  run.h covers the ordinary runs; this adds the
// hooks that must act in the child between fork and exec.
//
// GRELT_UNDER_TEST, when set, names the program started in place of the
// built command (a wrapper that runs it under valgrind, for instance).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run.h"

namespace faults {

inline std::string grelt()
{
    const char *under = getenv("GRELT_UNDER_TEST");
    return under && *under ? under : GRELT_BIN_DIR "/grelt";
}

// The probe as the command is given it: a bare name, found along PATH
// (an absolute Unix name would read as an option; it goes behind /unix).
inline const std::string probe = "probe";
inline const std::string probe_path = GRELT_BIN_DIR "/probe";
inline const std::string search_path = GRELT_BIN_DIR ":/usr/bin:/bin";

// How the command's standard output is set up.
enum class out_mode { captured, closed, full_device, broken_pipe };

struct setup {
    out_mode out = out_mode::captured;
    bool close_stdin = false;   // descriptor 0 closed instead of /dev/null
    bool close_stderr = false;  // descriptor 2 closed instead of /dev/null
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::string cwd;           // changed to before exec; empty: ours
    bool remove_cwd = false;   // rmdir the directory once in it
    rlim_t nofile = 0;         // RLIMIT_NOFILE for the command, 0: as is
    rlim_t address_space = 0;  // RLIMIT_AS in bytes, 0: as is
    int timeout_ms = 30000;
};

struct outcome {
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    int exec_errno = 0;  // the command could not even be started
    std::string out;
    bool exited(int code) const { return !timed_out && signal == 0 && exec_errno == 0 && exit_code == code; }
};

inline outcome launch(const std::vector<std::string> &args, const setup &s = {})
{
    const std::string path = grelt();
    std::vector<std::string> argv_s = {path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    run::Options o;
    for (const auto &[k, v] : s.env)
        o.set_env(k, v);
    std::vector<std::string> env_s = run::detail::environment(o);
    std::vector<char *> argv = run::detail::pointers(argv_s), envp = run::detail::pointers(env_s);

    int out[2] = {-1, -1}, report[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    if (s.out == out_mode::broken_pipe) {
        close(out[0]);
        out[0] = -1;
    }
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int full_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        run::detail::reset_signals();
        if (s.close_stdin)
            close(0);
        else
            dup2(null_fd, 0);
        switch (s.out) {
        case out_mode::captured:
        case out_mode::broken_pipe: dup2(out[1], 1); break;
        case out_mode::closed: close(1); break;
        case out_mode::full_device: dup2(full_fd, 1); break;
        }
        if (s.close_stderr)
            close(2);
        else
            dup2(null_fd, 2);
        int fail = 0;
        if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0)
            fail = errno;
        if (!fail && s.remove_cwd && rmdir(s.cwd.c_str()) != 0)
            fail = errno;
        if (!fail && s.nofile) {
            struct rlimit rl = {s.nofile, s.nofile};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                fail = errno;
        }
        if (!fail && s.address_space) {
            struct rlimit rl = {s.address_space, s.address_space};
            if (setrlimit(RLIMIT_AS, &rl) != 0)
                fail = errno;
        }
        if (!fail) {
            execve(path.c_str(), argv.data(), envp.data());
            fail = errno;
        }
        (void)!::write(report[1], &fail, sizeof fail);
        _exit(127);
    }
    for (int fd : {out[1], report[1], null_fd, full_fd})
        if (fd >= 0)
            close(fd);

    outcome r;
    int fail = 0;
    ssize_t got;
    while ((got = read(report[0], &fail, sizeof fail)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == sizeof fail)
        r.exec_errno = fail;

    const long long deadline = run::detail::now_ms() + s.timeout_ms;
    int status = 0;
    for (;;) {
        if (out[0] >= 0) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[65536];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n > 0) {
                    r.out.append(buf, static_cast<size_t>(n));
                } else if (n == 0) {
                    close(out[0]);
                    out[0] = -1;
                }
            }
        } else {
            usleep(2000);
        }
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (run::detail::now_ms() > deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    if (out[0] >= 0) {
        // The command is gone; keep what it wrote, without waiting on any
        // program that inherited the pipe.
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        char buf[65536];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            r.out.append(buf, static_cast<size_t>(n));
        close(out[0]);
    }
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

// The probe's report as key -> values lines.
inline std::vector<std::string> report_lines(const std::string &report, const std::string &key)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < report.size()) {
        size_t nl = report.find('\n', pos);
        std::string line = report.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            lines.push_back(line.substr(key.size() + 1));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return lines;
}

inline std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// State of a process from /proc: 0 when it no longer exists.
inline char process_state(pid_t pid)
{
    std::string stat = run::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
        return 0;
    return stat[paren + 2];
}

// Gone, or a zombie that only its new parent can reap: either way ended.
inline bool process_ended(pid_t pid)
{
    char st = process_state(pid);
    return st == 0 || st == 'Z' || st == 'X';
}

}  // namespace faults

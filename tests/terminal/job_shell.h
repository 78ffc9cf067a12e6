// SPDX-License-Identifier: MIT
// A pseudo-terminal with a small job-control shell as its session leader, and
// the test at the master side as the user at the keyboard.
//
// The shell runs one job as an interactive shell does: the job gets a process
// group of its own and, in the foreground, the terminal; the shell waits for
// it with WUNTRACED, takes the terminal back whenever the job stops or ends,
// and on the test's word continues it as fg does.  What it sees goes to the
// test as lines on a pipe:
//
//   start PID                        the job started
//   stopped SIG FG                   it stopped by SIG; FG was the foreground group then
//   exit CODE SIGNAL FG              it ended (CODE -1 when by SIGNAL); FG as above
//   line TEXT                        what the shell read from the terminal
//   termios SAME                     1 when the settings are as before the job
//
// The test's words are single bytes on another pipe: 'f' continues the job
// in the foreground, 'r' reads one line from the terminal, 't' compares the
// terminal settings, 'q' ends the shell.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "run.h"

namespace job_shell {

enum class placement {
    foreground,   // the shell's foreground job, as a command typed at the prompt
    background,   // started with &: the terminal stays the shell's
    no_terminal,  // a session without a controlling terminal
};

class session {
public:
    // `job` runs in the job's process once it has its group (and the
    // terminal), with every signal at its default; it must not return.
    session(placement where, std::function<void()> job) : where_(where)
    {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) < 0)
            throw std::runtime_error("openpty failed");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        if (const char *name = ttyname(slave))
            slave_name_ = name;
        int events[2], words[2];
        if (pipe2(events, O_CLOEXEC) < 0 || pipe2(words, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe2 failed");
        shell_ = fork();
        if (shell_ < 0)
            throw std::runtime_error("fork failed");
        if (shell_ == 0) {
            close(master_);
            close(events[0]);
            close(words[1]);
            run_shell(slave, events[1], words[0], job);
        }
        close(slave);
        close(events[1]);
        close(words[0]);
        events_ = events[0];
        words_ = words[1];
        std::string start = event();
        if (std::sscanf(start.c_str(), "start %d", &job_) != 1)
            throw std::runtime_error("the shell did not start its job: " + start);
    }

    session(const session &) = delete;

    ~session()
    {
        // Whatever is left of the job and the programs it started in the
        // shell's session, then the shell.
        if (job_ > 0)
            kill(-job_, SIGKILL);
        for (pid_t group : leftovers_)
            kill(-group, SIGKILL);
        for (pid_t pid : members())
            kill(pid, SIGKILL);
        kill(shell_, SIGKILL);
        waitpid(shell_, nullptr, 0);
        close(master_);
        close(events_);
        close(words_);
    }

    // The live processes of the shell's session but the shell (a zombie has
    // ended; whoever inherited it reaps it when it will).
    std::set<pid_t> members() const
    {
        std::set<pid_t> found;
        DIR *proc = opendir("/proc");
        while (struct dirent *e = proc ? readdir(proc) : nullptr) {
            pid_t pid = atoi(e->d_name);
            if (pid > 0 && pid != shell_ && getsid(pid) == shell_ && state(pid) != 'Z')
                found.insert(pid);
        }
        if (proc)
            closedir(proc);
        return found;
    }

    // A process's state letter from /proc (R, S, T, Z ...), '?' when gone.
    static char state(pid_t pid)
    {
        std::string text = run::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    }

    pid_t job() const { return job_; }
    pid_t shell() const { return shell_; }
    // A group the destructor kills too (the program's, once known).
    void forget_not(pid_t group) { leftovers_.push_back(group); }

    // The next line from the shell, "" when none comes within `ms`.  What the
    // terminal shows meanwhile is kept in screen().
    std::string event(int ms = 10000)
    {
        const long long deadline = run::detail::now_ms() + ms;
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            long long left = deadline - run::detail::now_ms();
            if (left <= 0)
                return "";
            struct pollfd fds[2] = {{events_, POLLIN, 0}, {master_, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left)) <= 0)
                continue;
            char buf[4096];
            if (fds[1].revents & POLLIN) {
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0)
                    screen_.append(buf, static_cast<size_t>(n));
            }
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(events_, buf, sizeof buf);
                if (n <= 0)
                    return "";
                pending_.append(buf, static_cast<size_t>(n));
            }
        }
    }

    // Reads what the terminal shows for up to `ms`, until it holds `text`.
    bool screen_shows(const std::string &text, int ms = 10000)
    {
        const long long deadline = run::detail::now_ms() + ms;
        while (screen_.find(text) == std::string::npos) {
            long long left = deadline - run::detail::now_ms();
            struct pollfd p = {master_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                return false;
            screen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    const std::string &screen() const { return screen_; }

    // Keys at the keyboard: the terminal's line discipline turns 0x03 into
    // SIGINT and 0x1a into SIGTSTP for its foreground group.
    void type(const std::string &keys) { (void)!write(master_, keys.data(), keys.size()); }

    void say(char word) { (void)!write(words_, &word, 1); }

    // The terminal's foreground process group.
    pid_t foreground() const
    {
        pid_t group = -1;
        return ioctl(master_, TIOCGPGRP, &group) == 0 ? group : -1;
    }

    // Waits until the foreground group is neither the shell's nor the job's:
    // the job handed the terminal to a program's group, which is returned.
    // Nothing announces the change, so this looks every millisecond (and
    // gives up after `ms`).
    pid_t program_in_foreground(int ms = 10000)
    {
        for (long long end = run::detail::now_ms() + ms; run::detail::now_ms() < end;) {
            pid_t fg = foreground();
            if (fg > 0 && fg != shell_ && fg != job_) {
                forget_not(fg);
                return fg;
            }
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
        return -1;
    }

    // Waits until `pid` is blocked reading its standard input, the terminal,
    // and not stopped: what is typed next reaches it as typed, Ctrl+Z as
    // well.  Looks every millisecond, for up to `ms`.
    static bool reading_terminal(pid_t pid, int ms = 10000)
    {
        const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
        for (long long end = run::detail::now_ms() + ms; run::detail::now_ms() < end;) {
            long nr = -1;
            unsigned long fd = 1;
            if (std::sscanf(run::read_file(file).c_str(), "%ld %lx", &nr, &fd) == 2 && nr == SYS_read && fd == 0 &&
                state(pid) == 'S')
                return true;
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
        return false;
    }

    // Waits until every process but the shell that reads the terminal (has it
    // as standard input) has ended, stopped, or blocks waiting for input:
    // then a line typed goes to whoever the terminal gives it to, not to
    // whoever happens to ask first.  Looks every millisecond, up to `ms`.
    bool readers_settle(int ms = 10000) const
    {
        for (long long end = run::detail::now_ms() + ms; run::detail::now_ms() < end;) {
            bool settled = true;
            DIR *proc = opendir("/proc");
            while (struct dirent *e = proc ? readdir(proc) : nullptr) {
                pid_t pid = atoi(e->d_name);
                if (pid <= 0 || pid == shell_ || pid == getpid())
                    continue;
                char target[256] = {};
                std::string fd0 = "/proc/" + std::to_string(pid) + "/fd/0";
                if (readlink(fd0.c_str(), target, sizeof target - 1) <= 0 || slave_name_ != target)
                    continue;
                char st = state(pid);
                if (st != 'T' && st != 'Z' && st != '?' && !waits_for_input(pid))
                    settled = false;
            }
            if (proc)
                closedir(proc);
            if (settled)
                return true;
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
        return false;
    }

private:
    // Blocked in a read of its standard input or in a wait for descriptors.
    static bool waits_for_input(pid_t pid)
    {
        long nr = -1;
        unsigned long fd = 1;
        std::sscanf(run::read_file("/proc/" + std::to_string(pid) + "/syscall").c_str(), "%ld %lx", &nr, &fd);
        if (nr == SYS_read)
            return fd == 0;
        return nr == SYS_ppoll || nr == SYS_pselect6
#ifdef SYS_poll
               || nr == SYS_poll || nr == SYS_select
#endif
            ;
    }

    [[noreturn]] void run_shell(int slave, int events, int words, const std::function<void()> &job)
    {
        auto emit = [events](const std::string &line) { (void)!write(events, (line + "\n").data(), line.size() + 1); };
        setsid();
        if (where_ != placement::no_terminal)
            ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd)
            dup2(slave, fd);
        // An interactive shell is not stopped or ended by its own terminal.
        for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT})
            signal(sig, SIG_IGN);
        const bool fg = where_ == placement::foreground;
        struct termios before {};
        tcgetattr(0, &before);

        // The job says when it has left the shell's signal state behind, so
        // that nothing the test sees of it is the shell's.
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) < 0)
            _exit(1);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (fg)
                tcsetpgrp(0, getpid());
            run::detail::reset_signals();
            close(ready[0]);
            (void)!write(ready[1], "", 1);
            close(ready[1]);
            job();
            _exit(127);
        }
        close(ready[1]);
        setpgid(pid, pid);
        if (fg)
            tcsetpgrp(0, pid);
        char byte;
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        emit("start " + std::to_string(pid));
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WUNTRACED) < 0)
                _exit(1);
            const pid_t was = tcgetpgrp(0);
            tcsetpgrp(0, getpgrp());
            if (WIFSTOPPED(status)) {
                emit("stopped " + std::to_string(WSTOPSIG(status)) + " " + std::to_string(was));
                char word = 0;
                if (read(words, &word, 1) != 1 || word != 'f')
                    _exit(1);
                tcsetpgrp(0, pid);
                kill(-pid, SIGCONT);
                continue;
            }
            emit("exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
                 std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + " " + std::to_string(was));
            break;
        }
        for (char word; read(words, &word, 1) == 1;) {
            if (word == 'r') {
                char buf[512];
                ssize_t n = read(0, buf, sizeof buf);
                std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                emit("line " + text);
            } else if (word == 't') {
                struct termios now {};
                tcgetattr(0, &now);
                bool same = now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag &&
                            now.c_cflag == before.c_cflag && now.c_lflag == before.c_lflag &&
                            std::memcmp(now.c_cc, before.c_cc, sizeof now.c_cc) == 0;
                emit(std::string("termios ") + (same ? "1" : "0"));
            } else {
                break;
            }
        }
        _exit(0);
    }

    placement where_;
    std::string slave_name_;
    int master_ = -1, events_ = -1, words_ = -1;
    pid_t shell_ = -1, job_ = -1;
    std::vector<pid_t> leftovers_;
    std::string pending_, screen_;
};

}  // namespace job_shell

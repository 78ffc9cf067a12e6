// SPDX-License-Identifier: MIT
// A pseudo-terminal with a small job-control shell as its session leader:
// for what an interactive bash cannot show, a job in a session that has no
// controlling terminal at all, beside the foreground and background jobs of
// one that has.
//
// The shell runs one job as an interactive shell does: the job gets a process
// group of its own and, in the foreground, the terminal; the shell waits for
// it with WUNTRACED.  What it sees goes to the test as lines on a pipe:
//
//   start PID                        the job started
//   stopped SIG FG                   it stopped by SIG; FG was the foreground group then
//   exit CODE SIGNAL FG              it ended (CODE -1 when by SIGNAL); FG as above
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
        int events[2];
        if (pipe2(events, O_CLOEXEC) < 0)
            throw std::runtime_error("pipe2 failed");
        shell_ = fork();
        if (shell_ < 0)
            throw std::runtime_error("fork failed");
        if (shell_ == 0) {
            close(master_);
            close(events[0]);
            run_shell(slave, events[1], job);
        }
        close(slave);
        close(events[1]);
        events_ = events[0];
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
        for (pid_t pid : members())
            kill(pid, SIGKILL);
        kill(shell_, SIGKILL);
        waitpid(shell_, nullptr, 0);
        close(master_);
        close(events_);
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

    // The next line from the shell, "" when none comes within `ms`.  What the
    // terminal shows meanwhile is read and kept, so that nothing blocks on it.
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

private:
    [[noreturn]] void run_shell(int slave, int events, const std::function<void()> &job)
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
        int status = 0;
        if (waitpid(pid, &status, WUNTRACED) < 0)
            _exit(1);
        const pid_t was = tcgetpgrp(0);
        tcsetpgrp(0, getpgrp());
        if (WIFSTOPPED(status))
            emit("stopped " + std::to_string(WSTOPSIG(status)) + " " + std::to_string(was));
        else
            emit("exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
                 std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + " " + std::to_string(was));
        // Until the test is done with the session.
        for (;;)
            pause();
    }

    placement where_;
    int master_ = -1, events_ = -1;
    pid_t shell_ = -1, job_ = -1;
    std::string pending_, screen_;
};

}  // namespace job_shell

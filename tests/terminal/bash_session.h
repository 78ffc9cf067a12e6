// SPDX-License-Identifier: MIT
// A pseudo-terminal with a real interactive bash as its session leader, and
// the test at the master side as the user at the keyboard: what the user
// types goes in as keys, what the terminal shows comes back as the screen.
//
// bash runs with job control, as at a user's prompt, and prompts with
// "@prompt@ ", which no command output holds.  `$G` names the command under
// test inside the shell.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "run.h"
#include "support.h"

namespace bash_terminal {

class session {
public:
    session(const std::string &command, const std::vector<std::pair<std::string, std::string>> &extra_env = {})
        : command_(command)
    {
        int slave = -1;
        struct winsize size = {24, 80, 0, 0};
        if (openpty(&master_, &slave, nullptr, nullptr, &size) < 0)
            throw std::runtime_error("openpty failed");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + home_.path(),
                                        "TERM=dumb",
                                        "LC_ALL=C",
                                        "PS1=@prompt@ ",
                                        "HISTFILE=" + (home_ / "history"),
                                        "INPUTRC=/dev/null",
                                        "SHELL=/bin/bash",
                                        "G=" + command};
        for (const auto &[name, value] : extra_env)
            env.push_back(name + "=" + value);
        std::vector<char *> envp = run::detail::pointers(env);
        shell_ = fork();
        if (shell_ < 0)
            throw std::runtime_error("fork failed");
        if (shell_ == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd)
                dup2(slave, fd);
            if (chdir(home_.path().c_str()) < 0)
                _exit(126);
            run::detail::reset_signals();
            const char *argv[] = {"bash", "--norc", "--noprofile", "-i", nullptr};
            execve("/bin/bash", const_cast<char **>(argv), envp.data());
            _exit(127);
        }
        close(slave);
        if (!prompt())
            throw std::runtime_error("bash gave no prompt: " + screen_);
    }

    session(const session &) = delete;

    ~session()
    {
        // Whatever is left in the shell's session, then the shell.
        for (int round = 0; round < 3; ++round)
            for (pid_t pid : members())
                kill(pid, SIGKILL);
        kill(shell_, SIGKILL);
        waitpid(shell_, nullptr, 0);
        if (master_ >= 0)
            close(master_);
    }

    // The directory bash starts in (its HOME too).
    const run::TempDir &dir() const { return home_; }
    pid_t shell() const { return shell_; }
    const std::string &command() const { return command_; }

    void type(const std::string &keys) { (void)!write(master_, keys.data(), keys.size()); }
    void line(const std::string &text) { type(text + "\n"); }

    // Reads the screen until `text` appears after what an earlier expect
    // already matched, for up to `ms`; the match is then passed over.
    bool expect(const std::string &text, int ms = 10000)
    {
        const long long deadline = run::detail::now_ms() + ms;
        for (;;) {
            size_t at = screen_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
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
    }

    bool prompt(int ms = 10000) { return expect("@prompt@ ", ms); }

    // Runs `command` at the prompt (or nothing) and waits for the next
    // prompt; the exit status bash reports then, -1 when none comes.
    int status_of(const std::string &command = "", int ms = 10000)
    {
        // Typed, the line shows "st""atus"; only bash's answer says status.
        line((command.empty() ? "" : command + "; ") + "echo \"st\"\"atus:$?:\"");
        if (!expect("status:", ms) || !expect(":", ms))
            return -1;
        size_t end = seen_ - 1, begin = screen_.rfind("status:", end) + 7;
        int code = std::atoi(screen_.substr(begin, end - begin).c_str());
        return prompt(ms) ? code : -1;
    }

    // The terminal's settings as stty saves them, read at the prompt.
    std::string settings()
    {
        line("stty -g > .settings");
        return prompt() ? run::read_file(home_ / ".settings") : std::string();
    }

    const std::string &screen() const { return screen_; }
    // What the terminal showed since the last expect.
    std::string unseen() const { return screen_.substr(seen_); }

    // Closes the master side: the terminal hangs up, as when its window is
    // closed.
    void hang_up()
    {
        close(master_);
        master_ = -1;
    }

    pid_t foreground() const
    {
        pid_t group = -1;
        return ioctl(master_, TIOCGPGRP, &group) == 0 ? group : -1;
    }

    // The live processes of the shell's session but the shell.
    std::set<pid_t> members() const
    {
        std::set<pid_t> found;
        for (pid_t pid : all_pids())
            if (pid != shell_ && getsid(pid) == shell_ && state(pid) != 'Z' && state(pid) != '?')
                found.insert(pid);
        return found;
    }

    // Waits up to `ms` for a process of the session whose command line (the
    // arguments joined by spaces, the first without its directory) is
    // `cmdline`; 0, and a failure at the caller's line, when none shows up.
    pid_t find(const std::string &cmdline, int ms = 10000, const char *file = __builtin_FILE(),
               int line = __builtin_LINE()) const
    {
        pid_t found = 0;
        within(
            ms,
            [&] {
                for (pid_t pid : members())
                    if (command_line(pid) == cmdline)
                        return (found = pid) > 0;
                return false;
            },
            "a process running " + cmdline + " in the terminal's session", file, line);
        return found;
    }

    static std::string command_line(pid_t pid)
    {
        std::string text = run::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        for (char &c : text)
            if (c == '\0')
                c = ' ';
        // The program's own name, without the directory it was found in.
        size_t space = text.find(' '), slash = text.rfind('/', space);
        return slash == std::string::npos ? text : text.substr(slash + 1);
    }

    static pid_t parent(pid_t pid)
    {
        std::string text = run::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = text.rfind(')');
        return close == std::string::npos ? 0 : std::atoi(text.c_str() + close + 4);
    }

    // A process's state letter from /proc (R, S, T, Z ...), '?' when gone.
    static char state(pid_t pid)
    {
        std::string text = run::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    }

    // Waits up to `ms` until `ok` holds; when it does not, a failure at the
    // caller's line says what was waited for.
    static bool within(int ms, const std::function<bool()> &ok, std::string_view what,
                       const char *file = __builtin_FILE(), int line = __builtin_LINE())
    {
        return support::eventually(ok, std::chrono::milliseconds(ms), what, file, line);
    }

    static bool reaches_state(pid_t pid, char wanted, int ms = 10000, const char *file = __builtin_FILE(),
                              int line = __builtin_LINE())
    {
        return within(
            ms, [&] { return state(pid) == wanted; },
            "process " + std::to_string(pid) + " to reach state " + wanted, file, line);
    }

    // Whether `pid` has a handler for `sig` (its trap is set).
    static bool catches(pid_t pid, int sig) { return in_signal_set(pid, "SigCgt:", sig); }
    // Whether `pid` ignores `sig`.
    static bool ignores(pid_t pid, int sig) { return in_signal_set(pid, "SigIgn:", sig); }

    // Whether `pid` sleeps in a read of its standard input.
    static bool reading_input(pid_t pid)
    {
        long nr = -1;
        unsigned long fd = 1;
        return std::sscanf(run::read_file("/proc/" + std::to_string(pid) + "/syscall").c_str(), "%ld %lx", &nr,
                           &fd) == 2 &&
               nr == SYS_read && fd == 0 && state(pid) == 'S';
    }

    // The session's processes but the shell, with their states, for a
    // failure's message.
    std::string describe() const
    {
        std::string text;
        for (pid_t pid : members())
            text += std::to_string(pid) + " " + state(pid) + " " + command_line(pid) + "; ";
        return text;
    }

    // Waits until every process of the session but the shell has ended.
    bool empties(int ms = 10000, const char *file = __builtin_FILE(), int line = __builtin_LINE()) const
    {
        return within(
            ms, [&] { return members().empty(); }, "every program of the terminal's session to end", file, line);
    }

private:
    // Whether `sig` is in the signal set `field` of /proc/PID/status.
    static bool in_signal_set(pid_t pid, const char *field, int sig)
    {
        std::string text = run::read_file("/proc/" + std::to_string(pid) + "/status");
        size_t at = text.find(field);
        return at != std::string::npos &&
               (std::strtoull(text.c_str() + at + std::strlen(field), nullptr, 16) >> (sig - 1) & 1) != 0;
    }

    static std::vector<pid_t> all_pids()
    {
        std::vector<pid_t> found;
        DIR *proc = opendir("/proc");
        while (struct dirent *e = proc ? readdir(proc) : nullptr)
            if (pid_t pid = atoi(e->d_name); pid > 0)
                found.push_back(pid);
        if (proc)
            closedir(proc);
        return found;
    }

    std::string command_;
    run::TempDir home_;
    int master_ = -1;
    pid_t shell_ = -1;
    std::string screen_;
    size_t seen_ = 0;
};

}  // namespace bash_terminal

// SPDX-License-Identifier: MIT
// Test support: run a program without a shell and capture what it did, and
// temporary directories that remove themselves.
//
//   run::Options o;
//   o.set_env("LANG", "C");
//   o.stdin_data = "input";
//   run::Result r = run::run(GRELT_BIN_DIR "/grelt", {"/wait", "true"}, o);
//   EXPECT_EQ(r.exit_code, 0) << r.err;
//
// Arguments, environment entries and names are byte strings: whatever bytes
// they hold reach the program unchanged.  For a program that must be signalled
// while it runs, start it with run::spawn and collect it with Child::wait.
//
// A program can also be started under hostile conditions: a standard
// descriptor closed, discarded, on a full device or a broken pipe, resource
// limits, a current directory that is gone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace run {

// Where a standard output descriptor of the program leads, when more than
// capturing or sharing it is wanted.
enum class Stream {
    captured,     // a pipe this process reads (Result::out, Result::err)
    shared,       // this process's own descriptor
    discarded,    // written into nothing
    closed,       // the program starts with the descriptor closed
    full,         // every write fails for want of space (/dev/full)
    broken_pipe,  // a pipe nobody reads: writes fail with EPIPE or SIGPIPE
};

// A resource limit set (soft and hard alike) in the program before exec.
struct Limit {
    decltype(RLIMIT_NOFILE) resource;
    rlim_t value;
};

struct Options {
    // argv[0]; the program path when unset.
    std::optional<std::string> argv0;
    // The whole environment ("NAME=value" entries) when set; otherwise this
    // process's environment with `changes` applied.
    std::optional<std::vector<std::string>> env;
    // NAME -> value, or NAME -> nullopt to remove NAME.
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    // Working directory of the program; this process's when empty.
    std::string cwd;
    // Bytes fed to standard input; /dev/null when unset.
    std::optional<std::string> stdin_data;
    // Standard output and error are captured unless these are false, in
    // which case the program shares this process's.
    bool capture_stdout = true;
    bool capture_stderr = true;
    // When set, these decide instead of the two flags above.
    std::optional<Stream> stdout_to, stderr_to;
    // Standard input closed instead of fed or empty.
    bool close_stdin = false;
    // The directory `cwd` names is removed once the program is in it.
    bool remove_cwd = false;
    // Resource limits the program starts under.
    std::vector<Limit> limits;
    // Signals the program starts with ignored (as a parent may hand them on).
    std::vector<int> ignored_signals;
    // The program is killed (SIGKILL) after this long; 0 waits for ever.
    int timeout_ms = 30000;
    // Output is collected only until the program itself has ended (what it
    // wrote by then is kept): a program it started and left running may
    // hold the pipes open for much longer.
    bool until_exit = false;

    Options &set_env(std::string name, std::string value) {
        changes.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Options &unset_env(std::string name) {
        changes.emplace_back(std::move(name), std::nullopt);
        return *this;
    }
};

struct Result {
    std::string out;
    std::string err;
    int exit_code = -1;     // exit status, -1 when ended by a signal
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool timed_out = false; // killed because the timeout passed
    int spawn_errno = 0;    // exec failed with this errno (exit_code is 127)
    bool exited(int code) const { return signal == 0 && !timed_out && exit_code == code; }
};

namespace detail {

// In a child between fork and exec: no signal blocked and every disposition
// the default, whatever the test runner inherited (a shell starts a
// background job with SIGINT and SIGQUIT ignored), so a program starts with
// exactly the signal state a test names.  Async-signal-safe.
inline void reset_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::signal(sig, SIG_DFL);
}

inline std::vector<std::string> environment(const Options &o) {
    std::vector<std::string> env;
    if (o.env) {
        env = *o.env;
    } else {
        for (char **e = environ; e && *e; ++e)
            env.emplace_back(*e);
    }
    for (const auto &[name, value] : o.changes) {
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string &e) { return e.compare(0, prefix.size(), prefix) == 0; });
        if (value)
            env.push_back(prefix + *value);
    }
    return env;
}

inline std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (auto &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

inline long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

inline Stream stream_of(const std::optional<Stream> &to, bool capture) {
    return to ? *to : capture ? Stream::captured : Stream::shared;
}

// Everything still in a pipe whose writers may live on, without waiting for
// more.
inline void drain(int fd, std::string &into) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            into.append(buf, size_t(got));
}

// A descriptor that becomes readable when process `pid` ends, -1 where the
// kernel has none.
inline int pidfd_of(pid_t pid) {
    return int(syscall(SYS_pidfd_open, pid, 0));
}

struct owned_fd {
    int fd;
    explicit owned_fd(int f) : fd(f) {}
    owned_fd(const owned_fd &) = delete;
    ~owned_fd() {
        if (fd >= 0)
            close(fd);
    }
};

// Whether child `pid` has ended, leaving it to be reaped.
inline bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until child `pid` has ended (through `pidfd` where there is one) or
// `deadline` (0: none) has passed; whether it ended.
inline bool await_end(pid_t pid, int pidfd, long long deadline) {
    for (;;) {
        if (pidfd < 0 && has_ended(pid))
            return true;
        long long left = deadline ? deadline - now_ms() : -1;
        if (deadline && left <= 0)
            return has_ended(pid);
        if (pidfd >= 0) {
            pollfd p = {pidfd, POLLIN, 0};
            int ready = poll(&p, 1, int(left));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                throw std::runtime_error(std::string("poll: ") + strerror(errno));
        } else {
            timespec nap = {0, 2000000};
            nanosleep(&nap, nullptr);
        }
    }
}

// A write to a program's standard input.  A program that has already ended
// or closed its input makes it EPIPE, never the test's death by SIGPIPE:
// the signal is blocked in this thread for the write, and the one the write
// raised is taken before it is unblocked.
inline ssize_t write_without_sigpipe(int fd, const void *data, size_t size)
{
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t w = ::write(fd, data, size);
    const int saved = errno;
    if (w < 0 && saved == EPIPE) {
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

} // namespace detail

// A started program.  wait() feeds its standard input, drains its output and
// reaps it; the destructor kills and reaps a program nobody waited for.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&o) noexcept { *this = std::move(o); }
    Child &operator=(Child &&o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(in_, o.in_);
        std::swap(out_, o.out_);
        std::swap(err_, o.err_);
        std::swap(input_, o.input_);
        std::swap(timeout_ms_, o.timeout_ms_);
        std::swap(spawn_errno_, o.spawn_errno_);
        std::swap(until_exit_, o.until_exit_);
        return *this;
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0)
                close(fd);
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0)
            kill(pid_, sig);
    }

    Result wait() {
        Result r;
        r.spawn_errno = spawn_errno_;
        size_t written = 0;
        if (in_ >= 0 && input_.empty()) {
            close(in_);
            in_ = -1;
        }
        const long long deadline = timeout_ms_ > 0 ? detail::now_ms() + timeout_ms_ : 0;
        // Readable once the program has ended.
        const detail::owned_fd ended{detail::pidfd_of(pid_)};
        bool gone = false;
        while (!gone && (in_ >= 0 || out_ >= 0 || err_ >= 0)) {
            pollfd fds[4];
            int n = 0;
            for (int fd : {in_, out_, err_})
                if (fd >= 0)
                    fds[n++] = {fd, short(fd == in_ ? POLLOUT : POLLIN), 0};
            const bool watch_end = until_exit_ && ended.fd >= 0;
            if (watch_end)
                fds[n++] = {ended.fd, POLLIN, 0};
            int wait_ms = -1;
            if (deadline) {
                long long left = deadline - detail::now_ms();
                if (left <= 0) {
                    r.timed_out = true;
                    break;
                }
                wait_ms = int(left);
            }
            // Without a descriptor for the program's end, look now and then.
            if (until_exit_ && !watch_end)
                wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
            int ready = poll(fds, nfds_t(n), wait_ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                throw std::runtime_error(std::string("poll: ") + strerror(errno));
            if (until_exit_ && (watch_end ? fds[n - 1].revents != 0 : detail::has_ended(pid_))) {
                gone = true;
                break;
            }
            for (int i = 0; i < n; ++i) {
                if (!fds[i].revents)
                    continue;
                if (fds[i].fd == in_) {
                    ssize_t w = detail::write_without_sigpipe(in_, input_.data() + written, input_.size() - written);
                    if (w > 0)
                        written += size_t(w);
                    if (w < 0 && errno != EAGAIN && errno != EINTR)
                        written = input_.size(); // the program closed its input
                    if (written == input_.size()) {
                        close(in_);
                        in_ = -1;
                    }
                    continue;
                }
                char buf[65536];
                ssize_t got = read(fds[i].fd, buf, sizeof buf);
                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                int &fd = fds[i].fd == out_ ? out_ : err_;
                if (got <= 0) {
                    close(fd);
                    fd = -1;
                } else {
                    (&fd == &out_ ? r.out : r.err).append(buf, size_t(got));
                }
            }
        }
        // The program has ended: keep what it wrote, without waiting on any
        // program that inherited its pipes.
        if (gone) {
            if (out_ >= 0)
                detail::drain(out_, r.out);
            if (err_ >= 0)
                detail::drain(err_, r.err);
        }
        for (int *fd : {&in_, &out_, &err_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        // Output closed: the program itself may still run, holding no pipe,
        // until the deadline.
        if (!gone && !r.timed_out && !detail::await_end(pid_, ended.fd, deadline))
            r.timed_out = true;
        if (r.timed_out)
            kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0)
            if (errno != EINTR)
                throw std::runtime_error(std::string("waitpid: ") + strerror(errno));
        pid_ = -1;
        if (WIFEXITED(status)) {
            r.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            r.signal = WTERMSIG(status);
        }
        return r;
    }

private:
    friend Child spawn(const std::string &, const std::vector<std::string> &, const Options &);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string input_;
    int timeout_ms_ = 0;
    int spawn_errno_ = 0;
    bool until_exit_ = false;
};

// Starts `path` (no PATH search, no shell) with the arguments after argv[0].
inline Child spawn(const std::string &path, const std::vector<std::string> &args, const Options &o = {}) {
    std::vector<std::string> argv_s;
    argv_s.push_back(o.argv0 ? *o.argv0 : path);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = detail::environment(o);
    std::vector<char *> argv = detail::pointers(argv_s), envp = detail::pointers(env_s);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2];
    auto check = [](int rc, const char *what) {
        if (rc < 0)
            throw std::runtime_error(std::string(what) + ": " + strerror(errno));
    };
    const Stream out_to = detail::stream_of(o.stdout_to, o.capture_stdout);
    const Stream err_to = detail::stream_of(o.stderr_to, o.capture_stderr);
    const auto piped = [](Stream to) { return to == Stream::captured || to == Stream::broken_pipe; };
    const auto uses = [&](Stream to) { return out_to == to || err_to == to; };
    if (o.stdin_data)
        check(pipe2(in, O_CLOEXEC), "pipe2");
    if (piped(out_to))
        check(pipe2(out, O_CLOEXEC), "pipe2");
    if (piped(err_to))
        check(pipe2(err, O_CLOEXEC), "pipe2");
    // A broken pipe has no reader from the start.
    for (auto [to, p] : {std::pair{out_to, out}, std::pair{err_to, err}})
        if (to == Stream::broken_pipe) {
            close(p[0]);
            p[0] = -1;
        }
    check(pipe2(report, O_CLOEXEC), "pipe2");
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int sink_fd = uses(Stream::discarded) ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const int full_fd = uses(Stream::full) ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;

    pid_t pid = fork();
    check(pid, "fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        detail::reset_signals();
        for (int sig : o.ignored_signals)
            ::signal(sig, SIG_IGN);
        // Makes descriptor `target` what `to` says; an errno on failure.
        const auto place = [&](int target, Stream to, int pipe_end) {
            int from = -1;
            switch (to) {
            case Stream::shared: return 0;
            case Stream::closed: close(target); return 0;
            case Stream::captured:
            case Stream::broken_pipe: from = pipe_end; break;
            case Stream::discarded: from = sink_fd; break;
            case Stream::full: from = full_fd; break;
            }
            return dup2(from, target) < 0 ? errno : 0;
        };
        int fail = 0;
        if (o.close_stdin)
            close(0);
        else if (dup2(o.stdin_data ? in[0] : null_fd, 0) < 0)
            fail = errno;
        if (!fail)
            fail = place(1, out_to, out[1]);
        if (!fail)
            fail = place(2, err_to, err[1]);
        if (!fail && !o.cwd.empty() && chdir(o.cwd.c_str()) < 0)
            fail = errno;
        if (!fail && o.remove_cwd && rmdir(o.cwd.c_str()) < 0)
            fail = errno;
        for (const Limit &l : o.limits) {
            const rlimit rl = {l.value, l.value};
            if (!fail && setrlimit(l.resource, &rl) < 0)
                fail = errno;
        }
        if (!fail) {
            execve(path.c_str(), argv.data(), envp.data());
            fail = errno;
        }
        (void)!::write(report[1], &fail, sizeof fail);
        _exit(127);
    }
    for (int fd : {in[0], out[1], err[1], report[1], null_fd, sink_fd, full_fd})
        if (fd >= 0)
            close(fd);
    Child c;
    c.pid_ = pid;
    c.in_ = in[1];
    c.out_ = out[0];
    c.err_ = err[0];
    if (c.in_ >= 0)
        fcntl(c.in_, F_SETFL, O_NONBLOCK);
    c.input_ = o.stdin_data.value_or("");
    c.timeout_ms_ = o.timeout_ms;
    c.until_exit_ = o.until_exit;
    int fail = 0;
    ssize_t got;
    while ((got = read(report[0], &fail, sizeof fail)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == sizeof fail)
        c.spawn_errno_ = fail;
    return c;
}

inline Result run(const std::string &path, const std::vector<std::string> &args, const Options &o = {}) {
    return spawn(path, args, o).wait();
}

// Whether this process is in the foreground of a controlling terminal.  A
// program with a console of its own is then a process group of our session;
// without a terminal (a test runner's usual case) it is a session of its own.
inline bool terminal_foreground() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool foreground = tcgetpgrp(fd) == getpgrp();
    close(fd);
    return foreground;
}

// Whether this process has a controlling terminal: a program with a console
// of its own then shares our job (session and process group); without one
// it is a session of its own.
inline bool has_controlling_terminal() {
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the object goes.
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/grelt-test-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
        path_ = tmpl;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        nftw(path_.c_str(), [](const char *p, const struct stat *, int, FTW *) {
            remove(p);
            return 0;
        }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    // Writes `content` to `name` (relative to the directory) with `mode`;
    // returns the full path.
    std::string write(const std::string &name, const std::string &content, mode_t mode = 0644) const {
        std::string p = *this / name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0)
            throw std::runtime_error("open " + p + ": " + strerror(errno));
        size_t done = 0;
        while (done < content.size()) {
            ssize_t w = ::write(fd, content.data() + done, content.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                break;
            done += size_t(w);
        }
        close(fd);
        chmod(p.c_str(), mode);
        return p;
    }
    std::string mkdir(const std::string &name, mode_t mode = 0755) const {
        std::string p = *this / name;
        ::mkdir(p.c_str(), mode);
        return p;
    }

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            s.append(buf, size_t(got));
    close(fd);
    return s;
}

} // namespace run

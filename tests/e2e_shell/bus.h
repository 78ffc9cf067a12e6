// SPDX-License-Identifier: MIT
// A private D-Bus session for the shell tests: a real dbus-daemon whose only
// service directory is the test's own, and the test application installed
// on it as a D-Bus activatable desktop application.  Both end with the test,
// by their pids, whatever its outcome.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop.h"

namespace bus {

inline const std::string daemon_path = "/usr/bin/dbus-daemon";
inline const std::string app = GRELT_BUS_APP;
inline const std::string file_manager = GRELT_FILE_MANAGER;

// The daemon, started with a configuration of the test's making; ended and
// reaped when the object goes.  `address` is empty when it did not start.
class SessionBus {
public:
    explicit SessionBus(const desktop::Desktop &d)
    {
        services = d.root().mkdir("services");
        // EXTERNAL authentication and a policy that lets every client talk
        // and own names, as a desktop's session bus does.
        const std::string config = d.root().write(
            "session.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" + (d.root() / "runtime/test-bus") + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>" + services + "</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
        // The daemon hands its environment to the services it starts: the
        // test's desktop, so the application sees what grelt sees.
        run::Options o = d.options();
        std::vector<std::string> env_s = run::detail::environment(o);
        std::vector<std::string> argv_s = {daemon_path, "--config-file=" + config, "--nofork", "--print-address=3"};
        std::vector<char *> argv = run::detail::pointers(argv_s), envp = run::detail::pointers(env_s);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        // What the daemon logs (activations, failures) is kept for a failing
        // test to show, off the test's own output.
        log = d.root() / "bus.log";
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            run::detail::reset_signals();
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(log_fd, 2);
            dup2(out[1], 3);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(null_fd);
        close(log_fd);
        // The address comes as one line once the daemon listens.
        std::string line;
        for (;;) {
            pollfd p = {out[0], POLLIN, 0};
            int ready = poll(&p, 1, 10000);
            if (ready < 0 && errno == EINTR)
                continue;
            char c;
            if (ready <= 0 || read(out[0], &c, 1) != 1)
                break;
            if (c == '\n') {
                address = line;
                break;
            }
            line += c;
        }
        close(out[0]);
    }
    SessionBus(const SessionBus &) = delete;
    SessionBus &operator=(const SessionBus &) = delete;
    ~SessionBus()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The daemon's pid, to stop it; -1 when it did not start.
    pid_t pid() const { return pid_; }

    std::string address;
    std::string services;
    std::string log;

private:
    pid_t pid_ = -1;
};

// A session bus that accepts every connection and never says a word, as a
// stuck proxy does: clients connect, send their credentials and wait.
class SilentBus {
public:
    explicit SilentBus(const desktop::Desktop &d)
    {
        const std::string path = d.root() / "runtime/silent-bus";
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.size() >= sizeof sa.sun_path || pipe2(stop_, O_CLOEXEC) != 0)
            return;
        path.copy(sa.sun_path, path.size());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(listener_, 16) != 0)
            return;
        address = "unix:path=" + path;
        // Accepted connections are held open, unread, until the end.
        acceptor_ = std::thread([this] {
            std::vector<int> held;
            for (;;) {
                pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (poll(p, 2, -1) < 0 && errno != EINTR)
                    break;
                if (p[1].revents)
                    break;
                if (p[0].revents) {
                    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0)
                        held.push_back(fd);
                }
            }
            for (int fd : held)
                close(fd);
        });
    }
    SilentBus(const SilentBus &) = delete;
    SilentBus &operator=(const SilentBus &) = delete;
    ~SilentBus()
    {
        if (acceptor_.joinable()) {
            (void)!write(stop_[1], "", 1);
            acceptor_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }

    std::string address; // empty when it could not listen

private:
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread acceptor_;
};

// The boot-time clock in milliseconds, the clock of the trace's time stamps,
// so a test can set a moment of its own against the command's trace lines.
inline unsigned long long boot_ms()
{
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000 + static_cast<unsigned long long>(ts.tv_nsec) / 1000000;
}

// A way to a real session bus that is slow to answer, as a loaded daemon or
// a proxy is: every connection is taken at once and only `delay` later
// joined to the daemon's socket, after which the bytes go both ways
// unchanged.  The daemon sees this process as the peer (the same user).
class SlowBus {
public:
    SlowBus(const desktop::Desktop &d, const SessionBus &to, std::chrono::milliseconds delay)
    {
        // The daemon's socket, from its address: unix:path=...,guid=...
        const std::string prefix = "unix:path=";
        if (to.address.compare(0, prefix.size(), prefix) != 0)
            return;
        const std::string target = to.address.substr(prefix.size(), to.address.find(',') - prefix.size());
        const std::string path = d.root() / "runtime/slow-bus";
        listener_ = listen_at(path);
        if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0)
            return;
        address = "unix:path=" + path;
        relay_ = std::thread([this, target, delay] { relay(target, delay); });
    }
    SlowBus(const SlowBus &) = delete;
    SlowBus &operator=(const SlowBus &) = delete;
    ~SlowBus()
    {
        if (relay_.joinable()) {
            (void)!write(stop_[1], "", 1);
            relay_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }

    // When the first connection came (boot_ms), 0 before any.
    unsigned long long first_connection_ms() const { return first_connection_ms_.load(); }

    std::string address; // empty when it could not listen

private:
    static sockaddr_un socket_address(const std::string &path)
    {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.size() < sizeof sa.sun_path)
            path.copy(sa.sun_path, path.size());
        return sa;
    }
    static int listen_at(const std::string &path)
    {
        sockaddr_un sa = socket_address(path);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0)) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    static int connect_to(const std::string &path)
    {
        sockaddr_un sa = socket_address(path);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }

    // One thread for everything: the accepting, the held connections and
    // the joined pairs, until the stop pipe is written.
    void relay(const std::string &target, std::chrono::milliseconds delay)
    {
        struct held {
            int client;
            unsigned long long due;
        };
        std::vector<held> waiting;
        std::vector<std::pair<int, int>> joined; // client, daemon
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto &[client, daemon] : joined) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({daemon, POLLIN, 0});
            }
            const size_t polled = joined.size();
            int timeout = -1;
            for (const held &h : waiting) {
                const unsigned long long now = boot_ms();
                const int left = h.due > now ? static_cast<int>(h.due - now) : 0;
                timeout = timeout < 0 || left < timeout ? left : timeout;
            }
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                break;
            if (fds[0].revents)
                break;
            if (fds[1].revents & POLLIN) {
                const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    unsigned long long none = 0;
                    first_connection_ms_.compare_exchange_strong(none, boot_ms());
                    waiting.push_back({client, boot_ms() + static_cast<unsigned long long>(delay.count())});
                }
            }
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (it->due > boot_ms()) {
                    ++it;
                    continue;
                }
                const int daemon = connect_to(target);
                if (daemon >= 0)
                    joined.emplace_back(it->client, daemon);
                else
                    close(it->client);
                it = waiting.erase(it);
            }
            // What either side sent goes to the other; an end on either side
            // ends the pair.
            std::vector<std::pair<int, int>> still;
            for (size_t k = 0; k < polled; ++k) {
                const auto [client, daemon] = joined[k];
                bool open = forward(fds[2 + 2 * k], daemon) && forward(fds[2 + 2 * k + 1], client);
                if (open) {
                    still.emplace_back(client, daemon);
                } else {
                    close(client);
                    close(daemon);
                }
            }
            still.insert(still.end(), joined.begin() + static_cast<std::ptrdiff_t>(polled), joined.end());
            joined = std::move(still);
        }
        for (const held &h : waiting)
            close(h.client);
        for (const auto &[client, daemon] : joined) {
            close(client);
            close(daemon);
        }
    }

    // Copies what `from` has to `to`; false when `from` has ended or `to`
    // takes nothing.
    static bool forward(const pollfd &from, int to)
    {
        if (!from.revents)
            return true;
        char buf[65536];
        ssize_t got;
        while ((got = read(from.fd, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        if (got <= 0)
            return false;
        for (ssize_t sent = 0; sent < got;) {
            ssize_t n = send(to, buf + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<unsigned long long> first_connection_ms_{0};
    std::thread relay_;
};

// The record that the tests' bus services keep (tests/e2e_shell/app/record.h):
// the values of `key`, in order.
inline std::vector<std::string> recorded(const std::string &record, const std::string &key)
{
    std::vector<std::string> out;
    std::istringstream in(run::read_file(record));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            out.push_back(line.substr(key.size() + 1));
    return out;
}

// Ends every instance of `program` that recorded its pid in `record`; a pid
// counts only while it still names that program, not a process that took the
// number after it ended.
inline void end_recorded(const std::string &record, const std::string &program)
{
    for (const auto &v : recorded(record, "pid")) {
        const int pid = std::stoi(v);
        char buf[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, size_t(n)) == desktop::real(program))
            kill(pid, SIGKILL);
    }
}

// How the installed application behaves when the bus starts it.
enum class Mode { works, exits, vanishes, hangs };

// The test application as org.example.<name>: a desktop entry with
// DBusActivatable=true whose Exec line runs the probe (what a launch without
// the bus falls back to), and a service file that starts the application.
// The destructor ends every instance that recorded its pid.
class App {
public:
    App(const desktop::Desktop &d, const SessionBus &b, const std::string &name, Mode mode = Mode::works,
        bool with_service = true)
        : id("org.example." + name), record(d.root() / (name + ".record"))
    {
        d.probe_entry(id, "%U", "DBusActivatable=true\n");
        if (with_service) {
            const char *how = mode == Mode::exits      ? " exit"
                              : mode == Mode::vanishes ? " vanish"
                              : mode == Mode::hangs    ? " hang"
                                                       : "";
            std::ofstream(b.services + "/" + id + ".service")
                << "[D-BUS Service]\nName=" << id << "\nExec=" << app << " " << id << " " << record << how << "\n";
        }
    }
    App(const App &) = delete;
    App &operator=(const App &) = delete;
    ~App() { end_recorded(record, app); }

    // What the application was asked to open, in order.
    std::vector<std::string> opened() const { return values("open"); }
    std::vector<int> pids() const
    {
        std::vector<int> out;
        for (const auto &v : values("pid"))
            out.push_back(std::stoi(v));
        return out;
    }

    const std::string id;
    const std::string record;

private:
    std::vector<std::string> values(const std::string &key) const { return recorded(record, key); }
};

// The desktop's file manager as org.freedesktop.FileManager1, started by
// the bus from a service file: it records what ShowItems was asked to show.
// The destructor ends every instance that recorded its pid.
class FileManager {
public:
    enum class Mode { works, hangs, refuses };

    FileManager(const desktop::Desktop &d, const SessionBus &b, Mode mode = Mode::works)
        : record(d.root() / "file-manager.record")
    {
        const char *how = mode == Mode::hangs ? " hang" : mode == Mode::refuses ? " refuse" : "";
        std::ofstream(b.services + "/org.freedesktop.FileManager1.service")
            << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=" << file_manager << " " << record << how
            << "\n";
    }
    FileManager(const FileManager &) = delete;
    FileManager &operator=(const FileManager &) = delete;
    ~FileManager() { end_recorded(record, file_manager); }

    // The URIs ShowItems was given, in order, and the startup ids.
    std::vector<std::string> shown() const { return values("show"); }
    std::vector<std::string> startup_ids() const { return values("startup"); }

    const std::string record;

private:
    std::vector<std::string> values(const std::string &key) const { return recorded(record, key); }
};

} // namespace bus

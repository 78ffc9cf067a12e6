// SPDX-License-Identifier: MIT
// Small fixtures of the console tests: locale variables set for one test,
// standard output redirected for one test, and a pseudo-terminal in raw mode.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace console_test {

// Clears every locale variable the layer reads, applies `values`, and puts
// the old values back at the end of the scope.
class LocaleEnv {
public:
    using values_t = std::vector<std::pair<const char *, const char *>>;
    LocaleEnv(std::initializer_list<std::pair<const char *, const char *>> values = {}) : LocaleEnv(values_t(values)) {}
    explicit LocaleEnv(const values_t &values)
    {
        for (const char *name : names) {
            const char *v = getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        for (auto &[name, value] : values)
            setenv(name, value, 1);
    }
    ~LocaleEnv()
    {
        for (auto &[name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }
    LocaleEnv(const LocaleEnv &) = delete;
    LocaleEnv &operator=(const LocaleEnv &) = delete;

private:
    static constexpr std::array<const char *, 5> names = {"LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG"};
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

// Descriptor 1 is `fd` for the life of the object.
class StdoutTo {
public:
    explicit StdoutTo(int fd) : saved_(dup(1)) { dup2(fd, 1); }
    ~StdoutTo()
    {
        dup2(saved_, 1);
        close(saved_);
    }
    StdoutTo(const StdoutTo &) = delete;
    StdoutTo &operator=(const StdoutTo &) = delete;

private:
    int saved_;
};

// A pseudo-terminal whose slave side passes bytes unchanged (raw mode, so
// line feeds are not turned into CR LF).
struct Pty {
    int master = -1, slave = -1;
    Pty()
    {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    // Everything the slave side has written so far.
    std::string drain() const
    {
        std::string s;
        char buf[4096];
        pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }
};

// Everything readable from a pipe's read end until the writers are gone.
inline std::string read_all(int fd)
{
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace console_test

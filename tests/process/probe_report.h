// SPDX-License-Identifier: MIT
// The probe's report (see tests/probe/probe.cpp), parsed, and the checks on
// processes that the layer tests and the end-to-end tests share.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

struct probe_report {
    std::vector<std::string> lines;

    explicit probe_report(const std::string &text)
    {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }
    // A report is whole when its last line is "end".
    bool complete() const { return !lines.empty() && lines.back() == "end"; }

    // The rest of the first line that begins with `key` and a space.
    std::string value(const std::string &key) const
    {
        for (const auto &l : lines)
            if (l.compare(0, key.size() + 1, key + " ") == 0)
                return l.substr(key.size() + 1);
        return {};
    }
    // A number that follows `key` anywhere in a line ("pid 12 ppid 10").
    long number(const std::string &key) const
    {
        for (const auto &l : lines) {
            std::istringstream in(l);
            for (std::string word; in >> word;)
                if (word == key) {
                    long n = 0;
                    if (in >> n)
                        return n;
                }
        }
        return -1;
    }

    std::vector<std::string> args() const
    {
        std::vector<std::string> out;
        for (const auto &l : lines) {
            if (l.compare(0, 4, "arg ") != 0)
                continue;
            size_t space = l.find(' ', 4);
            std::string hex = space == std::string::npos ? "" : l.substr(space + 1);
            std::string bytes;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
            out.push_back(bytes);
        }
        return out;
    }

    // Under tools/valgrind-e2e the command runs as valgrind's guest, and
    // valgrind leaves its own log files open across the exec of the program:
    // those are valgrind's, not the layer's, and do not count.
    std::set<int> descriptors() const
    {
        std::set<int> fds;
        const bool under_valgrind = std::getenv("GRELT_UNDER_TEST") != nullptr;
        for (const auto &l : lines)
            if (l.compare(0, 3, "fd ") == 0) {
                int fd = std::atoi(l.c_str() + 3);
                if (under_valgrind && fd_target(fd).find("valgrind-logs") != std::string::npos)
                    continue;
                fds.insert(fd);
            }
        return fds;
    }
    std::string fd_target(int fd) const { return value("fd " + std::to_string(fd)); }

    // The signals of the "ignored" or "blocked" line.
    std::set<int> signals(const std::string &key) const
    {
        std::set<int> s;
        for (const auto &l : lines)
            if (l == key || l.compare(0, key.size() + 1, key + " ") == 0) {
                std::istringstream in(l.substr(key.size()));
                for (int n; in >> n;)
                    s.insert(n);
            }
        return s;
    }
};

namespace process_checks {

inline std::string read_all(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(got));
    close(fd);
    return s;
}

// Waits until the probe has written its report to `path`.
inline probe_report wait_report(const std::string &path, int ms = 5000)
{
    for (int spent = 0; spent < ms; spent += 5) {
        probe_report r(read_all(path));
        if (r.complete())
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return probe_report("");
}

// Whether process `pid` (anybody's) ends within `ms`.
inline bool ends_within(pid_t pid, int ms)
{
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, ms);
    close(fd);
    return rc == 1;
}

// This process's descriptors that a child would inherit.
inline std::set<int> inheritable_descriptors()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(d) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

// The process other than `except` that holds a pidfd of `pid` (the job's
// watchdog), 0 when there is none.
inline pid_t find_pidfd_holder(pid_t pid, pid_t except)
{
    DIR *proc = opendir("/proc");
    pid_t found = 0;
    while (struct dirent *e = readdir(proc)) {
        pid_t candidate = atoi(e->d_name);
        if (candidate <= 0 || candidate == except || candidate == getpid())
            continue;
        std::string fd_dir = "/proc/" + std::string(e->d_name) + "/fdinfo";
        DIR *fds = opendir(fd_dir.c_str());
        if (!fds)
            continue;
        while (struct dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            for (const auto &l : probe_report(read_all(fd_dir + "/" + f->d_name)).lines)
                if (l == "Pid:\t" + std::to_string(pid))
                    found = candidate;
        }
        closedir(fds);
        if (found)
            break;
    }
    closedir(proc);
    return found;
}

// Waits until process `pid` ignores signal `sig`.
inline bool ignores_within(pid_t pid, int sig, int ms)
{
    for (int spent = 0; spent < ms; spent += 2) {
        for (const auto &l : probe_report(read_all("/proc/" + std::to_string(pid) + "/status")).lines)
            if (l.compare(0, 7, "SigIgn:") == 0 && (std::strtoull(l.c_str() + 7, nullptr, 16) >> (sig - 1) & 1))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace process_checks

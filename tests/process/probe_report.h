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
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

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

// Waits until the probe has written its report to `path`; a report that
// does not come within `ms` fails the test at the caller's line, and what
// there is of it is returned.
inline probe_report wait_report(const std::string &path, int ms = 5000, const char *file = __builtin_FILE(),
                                int line = __builtin_LINE())
{
    probe_report r("");
    support::eventually([&] { return (r = probe_report(support::read_file(path))).complete(); },
                        std::chrono::milliseconds(ms), "the probe's report in " + path, file, line);
    return r;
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

// The open descriptors of process `pid` ("self", or a number), each with
// what it names as readlink gives it ("pipe:[inode]", "anon_inode:[pidfd]",
// a path), in no order.
inline std::vector<std::pair<std::string, std::string>> descriptor_links(const std::string &pid)
{
    const std::string base = "/proc/" + pid + "/fd";
    std::vector<std::pair<std::string, std::string>> links;
    DIR *fds = opendir(base.c_str());
    while (struct dirent *f = fds ? readdir(fds) : nullptr) {
        if (f->d_name[0] == '.')
            continue;
        char target[256] = {};
        // A descriptor closed since the directory was read is no longer held.
        if (readlink((base + "/" + f->d_name).c_str(), target, sizeof target - 1) < 0)
            continue;
        links.emplace_back(f->d_name, target);
    }
    if (fds)
        closedir(fds);
    return links;
}

// What the descriptors of process `pid` name, in no order.
inline std::vector<std::string> descriptor_targets(pid_t pid)
{
    std::vector<std::string> targets;
    for (auto &link : descriptor_links(std::to_string(pid)))
        targets.push_back(std::move(link.second));
    return targets;
}

// Whether process `holder` has a pidfd of `pid` open.
inline bool holds_pidfd(pid_t holder, pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(holder) + "/fdinfo";
    DIR *fds = opendir(dir.c_str());
    bool found = false;
    while (struct dirent *f = fds && !found ? readdir(fds) : nullptr)
        if (f->d_name[0] != '.')
            for (const auto &l : probe_report(support::read_file(dir + "/" + f->d_name)).lines)
                found |= l == "Pid:\t" + std::to_string(pid);
    if (fds)
        closedir(fds);
    return found;
}

// The process other than `except` that holds a pidfd of `pid` (the job's
// watchdog), 0 when there is none.
inline pid_t find_pidfd_holder(pid_t pid, pid_t except)
{
    DIR *proc = opendir("/proc");
    pid_t found = 0;
    while (struct dirent *e = found ? nullptr : readdir(proc)) {
        pid_t candidate = atoi(e->d_name);
        if (candidate > 0 && candidate != except && candidate != getpid() && holds_pidfd(candidate, pid))
            found = candidate;
    }
    closedir(proc);
    return found;
}

// The processes (other than this one) whose environment holds the entry
// `entry` ("NAME=value"): what a test started with that entry, and
// everything those started in turn, whatever they run by now.
inline std::vector<pid_t> processes_with_env(const std::string &entry)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        const std::string env = support::read_file("/proc/" + std::to_string(pid) + "/environ");
        for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, entry.size() + 1, entry + '\0') == 0 ||
                (at + entry.size() == env.size() && env.compare(at, entry.size(), entry) == 0)) {
                found.push_back(pid);
                break;
            }
            if (env.find('\0', at) == std::string::npos)
                break;
        }
    }
    if (proc)
        closedir(proc);
    return found;
}

// Waits until process `pid` has signal `sig` in the set `key` of its status
// ("SigIgn:", "SigCgt:"); when it does not within `ms`, the test fails at
// the caller's line.
inline bool in_signal_set_within(pid_t pid, const char *key, int sig, int ms, const char *file, int line)
{
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    const size_t key_len = std::strlen(key);
    return support::eventually(
        [&] {
            for (const auto &l : probe_report(support::read_file(status)).lines)
                if (l.compare(0, key_len, key) == 0 &&
                    (std::strtoull(l.c_str() + key_len, nullptr, 16) >> (sig - 1) & 1))
                    return true;
            return false;
        },
        std::chrono::milliseconds(ms), "process " + std::to_string(pid) + " to have signal " + std::to_string(sig) +
                                           " in " + key,
        file, line);
}

inline bool ignores_within(pid_t pid, int sig, int ms, const char *file = __builtin_FILE(),
                           int line = __builtin_LINE())
{
    return in_signal_set_within(pid, "SigIgn:", sig, ms, file, line);
}

inline bool catches_within(pid_t pid, int sig, int ms, const char *file = __builtin_FILE(),
                           int line = __builtin_LINE())
{
    return in_signal_set_within(pid, "SigCgt:", sig, ms, file, line);
}

}  // namespace process_checks

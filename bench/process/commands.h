// SPDX-License-Identifier: MIT
// What the whole-process benchmarks (bench_pair, bench_parallel) share: the
// commands of their command line, each behind a "--", started quietly, and
// the median of a series.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

// The commands from argv[i] on: each begins at a "--" and runs to the next.
// Fewer than two (a reference and one to compare), or an empty one, is a
// usage error.  Each `argv` is left open for arguments to append; the caller
// ends it with a null.
template <typename Command>
std::vector<Command> read_commands(int argc, char **argv, int i, void (*usage)())
{
    std::vector<Command> commands;
    for (; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--")) {
            commands.emplace_back();
            continue;
        }
        Command &c = commands.back();
        if (!c.text.empty())
            c.text += ' ';
        c.text += argv[i];
        c.argv.push_back(argv[i]);
    }
    if (commands.size() < 2)
        usage();
    for (const auto &c : commands)
        if (c.argv.empty())
            usage();
    return commands;
}

// Starts `argv` with its output and errors going to `null_fd`; a command
// that cannot start ends the benchmark, which would time nothing useful.
inline pid_t start_quietly(const char *tool, char *const *argv, const std::string &text, int null_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "%s: cannot start '%s': %s\n", tool, text.c_str(), std::strerror(err));
        std::exit(2);
    }
    return pid;
}

// /dev/null for the commands' output, or the end of the benchmark.
inline int open_null(const char *tool)
{
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: /dev/null: %s\n", tool, std::strerror(errno));
        std::exit(2);
    }
    return fd;
}

template <typename T>
T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench

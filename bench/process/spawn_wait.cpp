// SPDX-License-Identifier: MIT
// The floor for "start a program and wait": posix_spawnp of the given argv,
// waitpid, and its exit status as ours.  Nothing else happens, so a launcher
// measured against it shows only what it adds to the bare system calls.
//
//   floor_spawn_wait PROGRAM [ARG...]
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: floor_spawn_wait PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    pid_t pid;
    int err = posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
    if (err != 0) {
        std::fprintf(stderr, "floor_spawn_wait: cannot start %s (error %d)\n", argv[1], err);
        return 127;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("floor_spawn_wait: waitpid");
            return 127;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

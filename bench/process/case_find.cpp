// SPDX-License-Identifier: MIT
// The floor for starting a program whose name is written in another case
// than its file's: one pass of readdir over the directory comparing each
// entry with strcasecmp, then posix_spawn of the entry found and waitpid.
// A launcher that finds names without regard to case cannot do with less.
//
//   floor_case_find DIRECTORY NAME [ARG...]
#include <dirent.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: floor_case_find DIRECTORY NAME [ARG...]\n", stderr);
        return 2;
    }
    DIR *dir = opendir(argv[1]);
    if (!dir) {
        std::perror(argv[1]);
        return 127;
    }
    std::string path;
    while (const dirent *e = readdir(dir)) {
        if (!strcasecmp(e->d_name, argv[2])) {
            path = std::string(argv[1]) + "/" + e->d_name;
            break;
        }
    }
    closedir(dir);
    if (path.empty()) {
        std::fprintf(stderr, "floor_case_find: no %s in %s\n", argv[2], argv[1]);
        return 127;
    }
    argv[2] = path.data();
    pid_t pid;
    int err = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv + 2, environ);
    if (err != 0) {
        std::fprintf(stderr, "floor_case_find: cannot start %s (error %d)\n", path.c_str(), err);
        return 127;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("floor_case_find: waitpid");
            return 127;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

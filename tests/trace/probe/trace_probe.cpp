// SPDX-License-Identifier: MIT
// A program that reads the trace settings of its own environment, as the
// command does at its first trace statement.  Every run is a fresh process, so
// each VORNDEBUG value is read exactly once.
//
//   trace_probe query NAME...   for each NAME: "NAME ANSWER BYTE" in hex, the
//                                flags query's answer and the channel's byte
//                                after it ("grelt" is a declared channel)
//   trace_probe log             one err line on grelt from the function
//                                emit_line; on standard output the thread id,
//                                the process id and the tick count before and
//                                after the line
//   trace_probe boottime SECONDS MODE...
//                                runs MODE in a child whose boot-time clock
//                                reads SECONDS (a time namespace); exit 77
//                                when the system offers none
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vorn/debug.h"
#include "vorn/system.h"

VORN_DEFAULT_DEBUG_CHANNEL(grelt);

namespace {

int query(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        __vorn_debug_channel own = {0xff, {}};
        strncpy(own.name, argv[i], sizeof own.name - 1);
        __vorn_debug_channel *channel = strcmp(argv[i], "grelt") == 0 ? &__vorn_dbch_grelt : &own;
        const unsigned answer = __vorn_dbg_get_channel_flags(channel);
        printf("%s %02x %02x\n", argv[i], answer, channel->flags);
    }
    return 0;
}

__attribute__((noinline)) void emit_line()
{
    ERR("line %d\n", 42);
}

int log_line()
{
    const DWORD before = GetTickCount();
    emit_line();
    const DWORD after = GetTickCount();
    printf("%x %x %u %u\n", GetCurrentThreadId(), GetCurrentProcessId(), before, after);
    return 0;
}

int run_mode(int argc, char **argv);

// The offset of a time namespace applies to the processes started in it, so
// the mode runs in a child.
int boottime(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const long seconds = atol(argv[0]);
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    if (unshare(CLONE_NEWTIME) != 0)
        return 77;
    FILE *offsets = fopen("/proc/self/timens_offsets", "w");
    if (!offsets)
        return 77;
    fprintf(offsets, "boottime %ld 0\n", seconds - now.tv_sec);
    if (fclose(offsets) != 0)
        return 77;
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        const int rc = run_mode(argc - 1, argv + 1);
        fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int run_mode(int argc, char **argv)
{
    if (argc < 1)
        return 2;
    if (strcmp(argv[0], "query") == 0)
        return query(argc - 1, argv + 1);
    if (strcmp(argv[0], "log") == 0)
        return log_line();
    if (strcmp(argv[0], "boottime") == 0)
        return boottime(argc - 1, argv + 1);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const int rc = run_mode(argc - 1, argv + 1);
    fflush(stdout);
    return rc;
}

// SPDX-License-Identifier: MIT
// Process start-up: the wide argument vector for wmain.  The environment is
// converted when it is read (GetEnvironmentVariableW), not here: most runs
// read two variables of it, and start-up cost is paid on every launch.
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>

#include "vorn/runtime.h"
#include "vorn/system.h"

namespace {

// Every conversion failure here is an out-of-memory failure before anything
// could be reported in the user's language; say so briefly, under the name
// the program was started by, and stop.
[[noreturn]] void startup_out_of_memory()
{
    static const char msg[] = ": out of memory at start-up\n";
    iovec parts[] = {{program_invocation_short_name, std::strlen(program_invocation_short_name)},
                     {const_cast<char *>(msg), sizeof(msg) - 1}};
    ssize_t ignored = writev(2, parts, 2);
    (void)ignored;
    ExitProcess(1);
}

WCHAR **wide_vector(char **v, int count)
{
    auto **out = static_cast<WCHAR **>(std::malloc((static_cast<size_t>(count) + 1) * sizeof(WCHAR *)));
    if (!out)
        startup_out_of_memory();
    // One block for all of them: a long command line would otherwise be as
    // many allocations as arguments.
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += std::strlen(v[i]) + 1;
    auto *at = static_cast<WCHAR *>(vorn_malloc_filled(total * sizeof(WCHAR)));
    if (!at)
        startup_out_of_memory();
    for (int i = 0; i < count; ++i) {
        out[i] = at;
        at += vorn_wcs_from_bytes(v[i], at) + 1;
    }
    out[count] = nullptr;
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    vorn_startup_record_signals();
    // The polite signals (and SIGINT) wait from here until a program's job
    // takes them over, or the command ends (then they end it as they would
    // have): none ends the command between the start of a program and the
    // moment it is held and they are passed on to it, on either road.
    vorn_process_hold_signals();
    // A closed pipe on standard output must be a failed write, not a death.
    // (sigaction, which the record above has bound already: every C library
    // function's first call costs a lookup by name.)
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // An ignored SIGCHLD (a parent's `trap '' CHLD`) would have the kernel
    // reap the program behind the wait's back and lose its exit code.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &by_default, nullptr);

    WCHAR **wargv = wide_vector(argv, argc);
    ExitProcess(static_cast<UINT>(wmain(argc, wargv)));
}

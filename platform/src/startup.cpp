// Process start-up: the wide argument vector and environment for wmain, and
// the signal state the command inherited, which every child gets back.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vorn/runtime.h"
#include "vorn/system.h"

extern char **environ;

namespace {

// The kernel's own sigaction record: raw system calls keep the restore
// usable between clone and exec, where the C library's wrappers (and a
// sanitizer's interceptors) are best avoided.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

constexpr int tracked_signals[] = {SIGPIPE, SIGINT};

struct inherited_state {
    bool recorded = false;
    void (*disposition[2])(int) = {SIG_DFL, SIG_DFL};
    unsigned long mask = 0;
} inherited;

}  // namespace

void vorn_startup_record_signals()
{
    for (size_t i = 0; i < std::size(tracked_signals); ++i) {
        struct sigaction old;
        if (sigaction(tracked_signals[i], nullptr, &old) == 0)
            inherited.disposition[i] = old.sa_handler == SIG_IGN ? SIG_IGN : SIG_DFL;
    }
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &inherited.mask, sizeof(inherited.mask));
    inherited.recorded = true;
}

void vorn_child_restore_signals()
{
    if (!inherited.recorded)
        return;
    for (size_t i = 0; i < std::size(tracked_signals); ++i) {
        kernel_sigaction act{};
        act.handler = inherited.disposition[i];
        syscall(SYS_rt_sigaction, tracked_signals[i], &act, nullptr, sizeof(act.mask));
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &inherited.mask, nullptr, sizeof(inherited.mask));
}

namespace {

// Every conversion failure here is an out-of-memory failure before anything
// could be reported in the user's language; say so briefly and stop.
[[noreturn]] void startup_out_of_memory()
{
    static const char msg[] = "grelt: out of memory at start-up\n";
    ssize_t ignored = write(2, msg, sizeof(msg) - 1);
    (void)ignored;
    ExitProcess(1);
}

WCHAR **wide_vector(char **v, int count)
{
    auto **out = static_cast<WCHAR **>(std::malloc((static_cast<size_t>(count) + 1) * sizeof(WCHAR *)));
    if (!out)
        startup_out_of_memory();
    for (int i = 0; i < count; ++i) {
        out[i] = vorn_wcsdup_from_bytes(v[i]);
        if (!out[i])
            startup_out_of_memory();
    }
    out[count] = nullptr;
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    vorn_startup_record_signals();
    // A closed pipe on standard output must be a failed write, not a death.
    signal(SIGPIPE, SIG_IGN);

    int envc = 0;
    while (environ && environ[envc])
        ++envc;
    vorn_wide_environ = wide_vector(environ, envc);
    WCHAR **wargv = wide_vector(argv, argc);
    ExitProcess(static_cast<UINT>(wmain(argc, wargv)));
}

// Console control: the command's own Ctrl+C.
#include <signal.h>

#include <cerrno>

#include "vorn/process.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(process);

namespace {

bool sigint_saved = false;
struct sigaction saved_sigint;

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (handler) {
        WARN("handler routines are not supported (%p)\n", reinterpret_cast<void *>(handler));
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (add) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction old;
        if (sigaction(SIGINT, &ignore, &old) < 0) {
            vorn_set_last_errno(errno);
            return FALSE;
        }
        if (!sigint_saved) {
            saved_sigint = old;
            sigint_saved = true;
        }
    } else if (sigint_saved) {
        if (sigaction(SIGINT, &saved_sigint, nullptr) < 0) {
            vorn_set_last_errno(errno);
            return FALSE;
        }
        sigint_saved = false;
    }
    return TRUE;
}


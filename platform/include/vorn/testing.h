// SPDX-License-Identifier: MIT
// The layer's test seams: what only its tests and fuzzers call, to reach one
// rule directly or to run a path this system would not take by itself.  The
// command never includes this; each entry says why the test needs it.  The
// layer's own calls beyond the Vorn interface come with it (extensions.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/extensions.h"
#include "vorn/types.h"

// --- names (file area) -----------------------------------------------------
// The way back, without looking anything up: the Unix path that a full DOS
// name (Z:\..., as GetFullPathNameW gives it, \\?\Z:\... too) stands for.
// False with the last error set for another drive (3) or an invalid name
// (123): a character that no DOS name may hold (a user's ':' or '*'; the
// mapped forms name those), or a component that is not the DOS name of any
// Unix name (one that would come back as "." or "..", one ending in a dot or
// space that the DOS rules trim).
// Only tests and the fullpath fuzzer call it: it stays as the oracle that the
// mapping loses nothing (every Unix name comes back from its DOS name).
bool vorn_unix_path_from_dos(std::u16string_view full, std::string &unix_path);

// --- command lines (runtime area) ------------------------------------------
// The same split of a CreateProcessW command line as UTF-16 strings, which
// CreateProcessW takes as bytes (extensions.h): the tests' and the quoting
// fuzzer's way to see it.  The program's token first, then the split
// arguments behind it; empty for a line of blanks only.
std::vector<std::u16string> vorn_split_process_command_line(const WCHAR *application, const WCHAR *command_line);

// --- processes (process area) ----------------------------------------------
// The start strategies' switches, which only the process and terminal tests
// call: they stay so that the fallback path (the one a system without
// clone3 or pidfds takes) runs under test on a system that has both.
//
// On: the fallback from now on, as if the system had refused the fast path.
// Off: back to the state at start, where the first refusal decides.
void vorn_process_force_fallback(bool on);
// On: the fast clone goes without CLONE_VM, as valgrind runs it.
void vorn_process_emulate_forking_vfork(bool on);
// Whether any part of the fallback is in use.
bool vorn_process_fallback_engaged();

// --- jobs (process area) ---------------------------------------------------
// Kill-on-close falls back to a watchdog process where the kernel refuses to
// hold the process itself; the job tests run that path on a kernel that does
// not refuse.
//
// On: every kill-on-close hold from now on is a watchdog.  Off: the kernel's
// where it can be had.
void vorn_job_force_watchdog(bool on);
// The watchdog forced for as long as it lives.
struct vorn_job_watchdog_forced {
    vorn_job_watchdog_forced() { vorn_job_force_watchdog(true); }
    ~vorn_job_watchdog_forced() { vorn_job_force_watchdog(false); }
    vorn_job_watchdog_forced(const vorn_job_watchdog_forced &) = delete;
    vorn_job_watchdog_forced &operator=(const vorn_job_watchdog_forced &) = delete;
};

// SPDX-License-Identifier: MIT
// Linked into the command to make grelt-fallback: the process area takes its
// fork-style fallback from the first start on, as if the system had refused
// the fast path (valgrind, kernels without pidfds).
void vorn_process_force_fallback(bool on);

namespace {

struct forced {
    forced() { vorn_process_force_fallback(true); }
} forced_fallback;

}  // namespace

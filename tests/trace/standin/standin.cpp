// SPDX-License-Identifier: MIT
// A stand-in for the platform's core module: it exports the four trace entry
// points under their own names and counts the calls, so a test can tell
// whether the trace facility bound to them.  It writes nothing.
#include <string.h>

#include <atomic>
#include <string>

#include "vorn/debug.h"

namespace {
std::atomic<int> calls[4];
thread_local std::string copy;
}  // namespace

extern "C" {

// Calls so far of entry point `which`: 0 flags query, 1 header, 2 output,
// 3 string copy.
__attribute__((visibility("default"))) int standin_calls(int which)
{
    return calls[which].load();
}

__attribute__((visibility("default"))) unsigned char __vorn_dbg_get_channel_flags(__vorn_debug_channel *)
{
    ++calls[0];
    return 0x0f;
}

__attribute__((visibility("default"))) int __vorn_dbg_header(enum __vorn_debug_class cls, __vorn_debug_channel *,
                                                           const char *)
{
    ++calls[1];
    return cls == __VORN_DBCL_TRACE ? -1 : 1000;
}

__attribute__((visibility("default"))) int __vorn_dbg_output(const char *str)
{
    ++calls[2];
    return 2000 + static_cast<int>(strlen(str));
}

// "standin:" and the text; null for a text that starts with "nomem", as a
// service out of memory would answer.
__attribute__((visibility("default"))) const char *__vorn_dbg_strdup(const char *str)
{
    ++calls[3];
    if (strncmp(str, "L\"nomem", 7) == 0 || strncmp(str, "nomem", 5) == 0)
        return nullptr;
    copy = std::string("standin:") + str;
    return copy.c_str();
}
}

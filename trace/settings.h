// SPDX-License-Identifier: MIT
// The settings state behind the fallback flags query and the fallbacks that
// read it, for the settings fuzzer: the settings are read once per process,
// so it puts them back to "not read" before every input and checks the
// table against its invariants.  Nothing else includes this.
#pragma once

#include <atomic>

#include "vorn/debug.h"

namespace vorn_trace {

inline constexpr unsigned char initial_default_flags = (1u << __VORN_DBCL_FIXME) | (1u << __VORN_DBCL_ERR);

// The class names, as arrays of characters rather than pointers: nothing
// for the loader to write at every start.
inline constexpr char debug_classes[4][6] = {"fixme", "err", "warn", "trace"};

// Option channels: with class trace enabled on them, fallback headers carry
// the tick stamp and the process id.
extern __vorn_debug_channel __vorn_dbch_pid;
extern __vorn_debug_channel __vorn_dbch_timestamp;

// The thread whose last output did not end a line; 0 after a newline.
extern std::atomic<unsigned> partial_line_tid;

// The flags of every channel no setting names.
extern unsigned char default_flags;
// The channels the settings name, sorted by name; -1 until they are read.
extern int nb_debug_options;
extern int options_size;
extern __vorn_debug_channel *debug_options;
// 0 not read, 1 being read, 2 read.
extern std::atomic<int> settings_state;

unsigned char fallback__vorn_dbg_get_channel_flags(__vorn_debug_channel *channel);
int fallback__vorn_dbg_header(enum __vorn_debug_class cls, __vorn_debug_channel *channel, const char *function);

}  // namespace vorn_trace

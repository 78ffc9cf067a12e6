// SPDX-License-Identifier: MIT
// The string tables compiled into an executable.
//
// tools/mkstrings turns the readable per-language data files of a program
// into one source file that defines the symbols below; the layer's
// LoadStringW and FormatMessageW read them.  The layer refers to them weakly,
// so a program without string tables still links, LoadStringW fails cleanly
// and FormatMessageW gives its English texts.
#pragma once

#include "vorn/types.h"

struct vorn_string_entry {
    UINT id;
    const WCHAR *text;  // NUL-terminated; `length` code units before the NUL
    UINT length;
};

struct vorn_string_table {
    WORD language;  // language id, e.g. 0x0409
    const vorn_string_entry *entries;  // sorted by id
    UINT count;
};

// The longest text a table may hold, in code units without the terminator.
inline constexpr UINT VORN_STRING_MAX_LENGTH = 2047;

// Sorted by language id.
extern const vorn_string_table vorn_string_tables[];
extern const UINT vorn_string_table_count;

// The translations of the layer's system texts, in the same form: one table
// per language, the entries' ids being error codes.  The layer's own English
// texts stay the last resort, so these only add languages.
extern const vorn_string_table vorn_message_tables[];
extern const UINT vorn_message_table_count;

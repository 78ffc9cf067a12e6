// SPDX-License-Identifier: MIT
// The string tables compiled into an executable.
//
// tools/mkstrings turns the readable per-language data files of a program
// into one source file that defines the symbols below; the layer's
// LoadStringW and FormatMessageW read them.  The layer refers to them weakly,
// so a program without string tables still links, LoadStringW fails cleanly
// and FormatMessageW gives its English texts.
//
// The tables hold indexes and offsets, never addresses: all of it is
// constant data that the loader maps as it stands, without writing a
// relocation into it at every start of the program.
#pragma once

#include "vorn/types.h"

// Every text of the program's tables, each followed by its NUL.  A text that
// several tables share is there once.
extern const WCHAR vorn_string_pool[];

struct vorn_string_entry {
    UINT id;
    UINT offset;  // of the text in vorn_string_pool
    UINT length;  // code units before the NUL

    const WCHAR *text() const { return vorn_string_pool + offset; }
};

// The entries of all tables, each table's sorted by id.
extern const vorn_string_entry vorn_string_entries[];

struct vorn_string_table {
    WORD language;  // language id, e.g. 0x0409
    UINT first;     // index of its first entry in vorn_string_entries
    UINT count;

    const vorn_string_entry *entries() const { return vorn_string_entries + first; }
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

// SPDX-License-Identifier: MIT
// The command's own declarations, for the command's source and for the tests,
// fuzzers and benchmarks that link its object to reach one of its steps
// directly.  Nothing here is an interface of the platform.
#pragma once

#include <array>

#include "programs/grelt/string_ids.h"
#include "vorn/platform.h"

// The command is one program: nothing of it is ever exported.
#pragma GCC visibility push(hidden)

namespace grelt {

// Room for every text of the string tables with its terminator.
inline constexpr int message_buffer_size = 2048;

struct launch_options {
    SHELLEXECUTEINFOW sei;
    WCHAR *title;
    DWORD creation_flags;
    USHORT machine;
    BOOL cp_inherit;
};

// The one launch request: filled by parse_command_line, read by the launch.
extern launch_options opts;

// --- what the user reads
BOOL output(const WCHAR *message);
void load_message(UINT which, std::array<WCHAR, message_buffer_size> &msg, const char *caller);
[[noreturn]] void fatal_string(UINT which);
void gnu_options(int argc, WCHAR **argv);
[[noreturn]] void fatal_error(const WCHAR *msg, DWORD error_code, const WCHAR *filename);
[[noreturn]] void fatal_string_error(UINT which, DWORD error_code, const WCHAR *filename);
[[noreturn]] void usage();
[[noreturn]] void out_of_memory(const WCHAR *filename);

// --- the parameter string
WCHAR *build_command_line(WCHAR **wargv);

// --- finding the target
BOOL is_unix_name(const WCHAR *name);
const WCHAR *root_separator(const WCHAR *name);
BOOL search_path(const WCHAR *firstParam, WCHAR **full_path);

// --- the command line
BOOL is_option(const WCHAR *arg, const WCHAR *opt);
BOOL is_option_with_arg(WCHAR **argv, int *pos, const WCHAR *opt);
WCHAR *parse_title(const WCHAR *arg);
WCHAR *get_dos_filename(const WCHAR *unix_file);
WCHAR *get_parent_dir(const WCHAR *path);
void parse_command_line(int argc, WCHAR **argv);

// --- launching
void create_process();
void shell_execute();
[[noreturn]] void wait_and_exit();

}  // namespace grelt

#pragma GCC visibility pop

int wmain(int argc, WCHAR **argv);

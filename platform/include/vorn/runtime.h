// SPDX-License-Identifier: MIT
// The wide C run-time functions the command uses, on WCHAR (UTF-16), and the
// lossless conversions between Unix bytes and UTF-16.
//
// Unix names, arguments and environment values are byte strings.  Valid UTF-8
// becomes the same characters in UTF-16; every byte that is not part of valid
// UTF-8 becomes a lone low surrogate U+DC80..U+DCFF (0xDC00 + the byte), and
// the conversion back turns exactly those surrogates into the original bytes.
// So every byte string survives the trip bytes -> UTF-16 -> bytes unchanged.
#pragma once

#include <string>
#include <string_view>

#include "vorn/types.h"

size_t wcslen(const WCHAR *s);
WCHAR *wcschr(const WCHAR *s, WCHAR c);
WCHAR *wcsrchr(const WCHAR *s, WCHAR c);
WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept);
int wcscmp(const WCHAR *a, const WCHAR *b);
int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n);
WCHAR *wcscpy(WCHAR *dst, const WCHAR *src);
WCHAR *wcscat(WCHAR *dst, const WCHAR *src);
// malloc'ed copy; null (errno ENOMEM) when memory is exhausted.
WCHAR *_wcsdup(const WCHAR *s);

// Bounded wide formatting: writes at most `count` code units including the
// terminator and always terminates when count > 0.  Conversions: %s (wide
// string, null prints "(null)"), %c (wide character), %d %i %u %x %X %ld %lu
// %lx %p and %%, with flags '-' '0', width and precision as in printf.
// Returns the number of code units written without the terminator, or -1 when
// the text did not fit (the buffer then holds the cut, terminated text).
int swprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...);

// Lossless conversions (see the head of this file).
std::u16string vorn_utf16_from_bytes(std::string_view bytes);
std::string vorn_bytes_from_utf16(std::u16string_view text);
// malloc'ed forms; null when memory is exhausted.
WCHAR *vorn_wcsdup_from_bytes(const char *bytes);
// The same into `out`, which has room for as many units as `bytes` has
// bytes, and a terminator; the number of units written before it.
size_t vorn_wcs_from_bytes(const char *bytes, WCHAR *out);
// A block of at least `bytes` from the C run-time heap (free() frees it,
// realloc() resizes it) that its caller fills in one go: a block of
// megabytes (a long command line) asks the kernel for huge pages where the
// system gives them on request, so it faults in a few times instead of once
// for every page.  HeapAlloc's blocks that need not be zeroed come from
// here.
void *vorn_malloc_filled(size_t bytes);
// Only tests and a fuzzer call the second: the way back, their oracle that
// the first loses no byte.
char *vorn_strdup_from_utf16(const WCHAR *text);

// Start-up state.  main() records the signal state the command inherited
// before the layer changes it (SIGPIPE ignored and SIGCHLD by default for the
// whole run, SIGINT ignored or passed on during a wait); a child restores
// it.  Safe to call between fork or
// clone and exec: it makes only system calls.
void vorn_startup_record_signals();
void vorn_child_restore_signals();
// Holds back the polite signals and SIGINT from now on, until a job takes a
// program over or the command ends (main(), before anything else; the shell
// road again before its application starts).
void vorn_process_hold_signals();

// The entry point: main() calls it with the wide argument vector.
int wmain(int argc, WCHAR **argv);

// SPDX-License-Identifier: MIT
// Strings and messages: string tables, system message texts, comparison.
#pragma once

#include <cstdarg>

#include "vorn/types.h"

// Loads string `id` of the executable's tables in the user's language
// (GetUserDefaultUILanguage), falling back to the table of the same written
// language (Chinese of Hong Kong and Macao reads Traditional Chinese, of
// Singapore Simplified Chinese, Nynorsk reads Bokmal), the language's
// neutral table, then US English, then neutral English.  Copies at most size - 1 code units
// and always terminates; returns the number copied.  size 0: stores a
// pointer to the read-only text in *(const WCHAR **)buffer.  0 with the last
// error set when the id or the tables are missing.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

// The user's language: the first of LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES and LANG that is set and names a language, judged from the
// text so that the locale need not be installed; US English otherwise.
WORD GetUserDefaultUILanguage();

// The language id of a locale name ("de_DE.UTF-8" 0x0407, "pt" 0x0416, "C"
// and "POSIX" 0x0409; a well-formed name of an unknown language 0x0409).
// 0 when the text names no language at all.
WORD vorn_language_from_locale(const char *locale);

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer,
                     DWORD size, va_list *args);
HLOCAL LocalFree(HLOCAL mem);

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr DWORD NORM_IGNORECASE = 0x00000001;
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

int CompareStringW(LCID locale, DWORD flags, LPCWSTR a, int a_len, LPCWSTR b, int b_len);

// SPDX-License-Identifier: MIT
// The process environment as the Vorn interface shows it.
#pragma once

#include "vorn/types.h"

// Size rules of the interface: with a buffer large enough, copies the value
// and returns its length without the terminator; otherwise returns the size
// needed including the terminator and copies nothing.  0 with
// ERROR_ENVVAR_NOT_FOUND when the variable is not set (an empty value gives 0
// with the last error cleared to ERROR_SUCCESS).
// PATH is shown in DOS form (/usr/bin:/bin -> Z:\usr\bin;Z:\bin) unless its
// value already holds ';' or '\'.  An empty entry (and an empty PATH) means
// the current directory to a Unix shell and is shown as "."; a relative
// entry stays relative with backslashes; an entry that no DOS name can hold
// (a '\', '"', '*', '?', '<', '>', '|' or control character) is left out,
// since nothing could be found through it.  Without PATHEXT in the process environment
// the value is ";.COM;.EXE;.BAT;.CMD".
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

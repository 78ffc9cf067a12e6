// SPDX-License-Identifier: MIT
// Modules: the executable itself and the platform's core module.
#pragma once

#include "vorn/types.h"

// Null gives the executable.  Any other name: not found.
HMODULE GetModuleHandleW(LPCWSTR name);
// "ntdll.dll" is the platform's core module, libvorn-core.so, and only when it
// is already loaded (dlopen with RTLD_NOLOAD; this never loads a module).
HMODULE GetModuleHandleA(LPCSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

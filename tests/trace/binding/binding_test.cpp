// SPDX-License-Identifier: MIT
// Binding of the four trace entry points.  Each case runs in a child forked
// from a parent that has never traced, so it starts with nothing bound; the
// child reports what it found on standard error and exits 1 on a fault.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/module.h"

VORN_DEFAULT_DEBUG_CHANNEL(binding);

namespace {

int faults = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAULT: %s\n", what);
        ++faults;
    }
}

using calls_func = int (*)(int);

calls_func standin_counter(void *library)
{
    return reinterpret_cast<calls_func>(dlsym(library, "standin_calls"));
}

int without_core_module()
{
    unsetenv("VORNDEBUG");
    check(dlopen("libvorn-core.so", RTLD_NOW | RTLD_NOLOAD) == nullptr, "no core module before the test");

    // Each entry point binds on its first call; the module lookup fails,
    // which sets an error of its own, and the caller's value must survive.
    SetLastError(4242);
    __vorn_debug_channel channel = {0xff, "fresh"};
    check(__vorn_dbg_get_channel_flags(&channel) == 3, "fallback flags query gives the defaults");
    check(channel.flags == 3, "fallback flags query caches the defaults");
    check(GetLastError() == 4242, "last error kept by the flags query's binding");

    SetLastError(4343);
    const char *copy = __vorn_dbg_strdup("copy");
    check(copy && strcmp(copy, "copy") == 0, "fallback string copy");
    check(GetLastError() == 4343, "last error kept by the string copy's binding");

    SetLastError(4444);
    // The header and the output write to standard error, where the parent
    // finds them.
    check(__vorn_dbg_header(__VORN_DBCL_ERR, &channel, "probe_fn") > 0, "fallback header written");
    check(GetLastError() == 4444, "last error kept by the header's binding");
    SetLastError(4545);
    check(__vorn_dbg_output("fallback output\n") == 16, "fallback output written");
    check(GetLastError() == 4545, "last error kept by the output's binding");

    // Bound once: a core module that appears later is not used.
    void *library = dlopen(STANDIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    check(library != nullptr, "stand-in loads");
    if (library) {
        ERR("after the stand-in\n");
        (void)debugstr_w(u"x");
        calls_func calls = standin_counter(library);
        for (int i = 0; i < 4; ++i)
            check(calls && calls(i) == 0, "no call reaches a module loaded after the binding");
    }
    return faults ? 1 : 0;
}

int with_core_module()
{
    void *library = dlopen(STANDIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    check(library != nullptr, "stand-in loads");
    if (!library)
        return 1;
    calls_func calls = standin_counter(library);
    check(calls != nullptr, "stand-in counter");
    if (!calls)
        return 1;

    SetLastError(4242);
    // The stand-in's header answers 1000 and its output 2000 plus the length;
    // neither writes anything.
    check(vorn_dbg_log(__VORN_DBCL_ERR, __vorn_dbch___default, "fn", "abc\n") == 3004, "log through the module");
    check(GetLastError() == 4242, "last error kept while binding to the module");
    check(calls(1) == 1 && calls(2) == 1, "header and output are the module's");
    // The module's header refuses class trace: no message is formatted.
    check(vorn_dbg_log(__VORN_DBCL_TRACE, __vorn_dbch___default, "fn", "abc\n") == -1, "disabled by the module");
    check(calls(1) == 2 && calls(2) == 1, "no output after a refused header");

    check(__vorn_dbg_get_channel_flags(__vorn_dbch___default) == 0x0f, "flags query is the module's");
    check(calls(0) == 1, "one flags query");
    check(__vorn_dbch___default->flags == 0xff, "the module's query leaves the byte alone");

    const char *shown = debugstr_w(u"ok");
    check(shown && strcmp(shown, "standin:L\"ok\"") == 0, "string copy is the module's");
    check(calls(3) == 1, "one string copy");
    // A module out of memory hands back null; what reaches a format is a
    // constant instead.
    shown = debugstr_w(u"nomem");
    check(shown && strcmp(shown, "(null)") == 0, "null copy shown as (null)");
    shown = vorn_dbg_sprintf("nomem %d", 1);
    check(shown && strcmp(shown, "(null)") == 0, "null formatted copy shown as (null)");
    check(calls(3) == 3, "every copy through the module");

    // The core module answers to its name in any case, with or without the
    // extension, and to no other.
    for (const char *name : {"ntdll.dll", "NTDLL.DLL", "ntdll", "NtDll.Dll"})
        check(GetModuleHandleA(name) != nullptr, name);
    for (const char *name : {"ntdll.dl", "ntdll.dllx", "ntdl", "kernel32.dll", "", ".dll"})
        check(GetModuleHandleA(name) == nullptr && GetLastError() == ERROR_MOD_NOT_FOUND, name);
    return faults ? 1 : 0;
}

TEST(TraceBinding, WithoutCoreModuleEveryEntryPointBindsItsFallback)
{
    EXPECT_EXIT(_exit(without_core_module()), testing::ExitedWithCode(0),
                "^[0-9a-f]{4,}:err:fresh:probe_fn fallback output\n[0-9a-f]{4,}:err:binding:without_core_module "
                "after the stand-in\n$");
}

TEST(TraceBinding, WithStandInCoreModuleTheFourCallsGoToItsExports)
{
    EXPECT_EXIT(_exit(with_core_module()), testing::ExitedWithCode(0), "^$");
}

}  // namespace

// SPDX-License-Identifier: MIT
// Modules: the executable itself and the platform's core module.
#include <dlfcn.h>

#include <string_view>

#include "internal.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/module.h"

struct vorn_module {
    void *dl;  // dlopen handle
};

namespace {
vorn_module executable_module{nullptr};

// Whether `name` is `module` or `module` with ".dll", in any case of ASCII.
bool names_core_module(std::string_view name)
{
    constexpr std::string_view module = "ntdll", suffix = ".dll";
    if (name.size() > module.size() && vorn_ascii_iequal(name.substr(module.size()), suffix))
        name.remove_suffix(suffix.size());
    return vorn_ascii_iequal(name, module);
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR name)
{
    if (!name)
        return &executable_module;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE GetModuleHandleA(LPCSTR name)
{
    if (!name)
        return &executable_module;
    if (!names_core_module(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Only a core module that is already in the process counts: this call
    // must never load one.  The trace facility finds it for its binding, the
    // first thing a program asks, so the lookup lives there.
    void *dl = vorn_trace_core_module();
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    static vorn_module core_module{nullptr};
    core_module.dl = dl;
    return &core_module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    if (!module || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *sym = dlsym(module->dl ? module->dl : RTLD_DEFAULT, name);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

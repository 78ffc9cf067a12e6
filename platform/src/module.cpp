// Modules: the executable itself and the platform's core module.
#include <dlfcn.h>
#include <strings.h>

#include "vorn/errors.h"
#include "vorn/module.h"

struct vorn_module {
    void *dl;  // dlopen handle
};

namespace {
vorn_module executable_module{nullptr};
constexpr const char core_module_library[] = "libvorn-core.so";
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
    if (strcasecmp(name, "ntdll.dll") != 0 && strcasecmp(name, "ntdll") != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Only a core module that is already in the process counts: this call
    // must never load one.  The reference dlopen takes is kept for the life
    // of the process, like the module itself.
    void *dl = dlopen(core_module_library, RTLD_LAZY | RTLD_NOLOAD);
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

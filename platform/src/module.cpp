// SPDX-License-Identifier: MIT
// Modules: the executable itself and the platform's core module.
#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <cstring>

#include "vorn/errors.h"
#include "vorn/module.h"

struct vorn_module {
    void *dl;  // dlopen handle
};

namespace {
vorn_module executable_module{nullptr};
constexpr const char core_module_library[] = "libvorn-core.so";
struct object_search {
    const char *base_name;
    const char *found;
};

// The path of an object already mapped into the process whose file name is
// `base_name`, or null.
const char *find_loaded_object(const char *base_name)
{
    object_search search{base_name, nullptr};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            auto *s = static_cast<object_search *>(data);
            const char *path = info->dlpi_name;
            if (!path || !*path)
                return 0;
            const char *slash = std::strrchr(path, '/');
            if (std::strcmp(slash ? slash + 1 : path, s->base_name) != 0)
                return 0;
            s->found = path;
            return 1;
        },
        &search);
    return search.found;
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
    if (strcasecmp(name, "ntdll.dll") != 0 && strcasecmp(name, "ntdll") != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Only a core module that is already in the process counts: this call
    // must never load one.  dlopen with RTLD_NOLOAD alone would still search
    // every library directory for the file before it finds nothing, on every
    // start of the command; the loaded objects are few, so look there first
    // and ask dlopen only for the one found.  The reference it takes is kept
    // for the life of the process, like the module itself.
    const char *loaded = find_loaded_object(core_module_library);
    void *dl = loaded ? dlopen(loaded, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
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

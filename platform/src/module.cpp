// SPDX-License-Identifier: MIT
// Modules: the executable itself and the platform's core module.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string_view>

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
// `base_name`, or null.  The first trace statement of every program asks
// this, so it calls no C library function of its own but the one walk.
const char *find_loaded_object(const char *base_name)
{
    object_search search{base_name, nullptr};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            auto *s = static_cast<object_search *>(data);
            if (!info->dlpi_name)
                return 0;
            std::string_view path = info->dlpi_name;
            if (path.empty() || path.substr(path.rfind('/') + 1) != s->base_name)
                return 0;
            s->found = info->dlpi_name;
            return 1;
        },
        &search);
    return search.found;
}

// Whether `name` is `module` or `module` with ".dll", in any case of ASCII.
bool names_core_module(std::string_view name)
{
    constexpr std::string_view module = "ntdll", suffix = ".dll";
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + ('a' - 'A')) : a[i];
            if (c != b[i])
                return false;
        }
        return true;
    };
    if (name.size() > module.size() && same(name.substr(module.size()), suffix))
        name.remove_suffix(suffix.size());
    return same(name, module);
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

// SPDX-License-Identifier: MIT
// The name mapping's rules as the tests and fuzz targets state them, written
// out on their own rather than taken from the layer, so that they check it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/runtime.h"

namespace mapping_rules {

// Whether a Unix name has a DOS name: not when a component holds the mapped
// form of a character that a DOS name cannot hold, nor when U+F02E or U+F020
// ends a component or stands just before the dots and spaces that end it
// (the way back would read each as part of the run of dots and spaces that
// the mapping writes there).
inline bool has_dos_name(const std::string &unix_path)
{
    const std::u16string u = vorn_utf16_from_bytes(unix_path);
    const std::u16string_view never = u"\\:*?\"<>|";
    for (size_t i = 0; i < u.size(); ++i) {
        const char16_t c = u[i];
        if (c > 0xF000 && c < 0xF080 &&
            (c < 0xF020 || never.find(static_cast<char16_t>(c - 0xF000)) != std::u16string_view::npos))
            return false;
        if (c != 0xF02E && c != 0xF020)
            continue;
        size_t j = i + 1;
        while (j < u.size() && (u[j] == u'.' || u[j] == u' '))
            ++j;
        if (j == u.size() || u[j] == u'/')
            return false;
    }
    return true;
}

// The components of a path behind its root, each separator starting one.
inline std::vector<std::u16string> components(std::u16string_view path, char16_t sep)
{
    std::vector<std::u16string> out;
    for (size_t i = path.find(sep); i != std::u16string_view::npos;) {
        size_t j = path.find(sep, i + 1);
        out.emplace_back(path.substr(i + 1, j == std::u16string_view::npos ? j : j - i - 1));
        i = j;
    }
    return out;
}

}  // namespace mapping_rules

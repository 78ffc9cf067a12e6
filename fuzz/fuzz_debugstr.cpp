// SPDX-License-Identifier: MIT
// Fuzz target: the printable form of wide strings for trace lines,
// vorn_dbgstr_wn and debugstr_w.
//
// Input: one mode byte, then raw UTF-16 code units (two bytes each, little
// end first).  The mode picks the length asked for: up to the terminator
// (-1 or another negative value), or an explicit count, which may cover
// units past an embedded zero.  With an explicit count the units live in a
// heap block of exactly that size and no terminator, so a read past the
// count is a sanitizer report.  Every result is compared with the form the
// rules give, character for character.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorn/debug.h"

namespace {

std::string expected_form(const WCHAR *str, int n)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "L\"";
    int i = 0;
    for (; i < n && out.size() <= 290; ++i) {
        const WCHAR c = str[i];
        switch (c) {
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'\t': out += "\\t"; break;
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        default:
            if (c >= 0x20 && c <= 0x7e) {
                out += static_cast<char>(c);
            } else {
                out += '\\';
                out += hex[(c >> 12) & 0xf];
                out += hex[(c >> 8) & 0xf];
                out += hex[(c >> 4) & 0xf];
                out += hex[c & 0xf];
            }
        }
    }
    out += '"';
    if (i < n)
        out += "...";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    const size_t units = (size - 1) / 2;
    // The count is an int: a larger one would turn negative and stand for
    // "up to the terminator" in a block that has none.
    if (units > static_cast<size_t>(INT_MAX))
        return 0;
    // One spare unit for the terminator of the NUL-terminated modes.
    auto *buf = static_cast<WCHAR *>(std::malloc((units + 1) * sizeof(WCHAR)));
    if (!buf)
        return 0;
    for (size_t i = 0; i < units; ++i)
        buf[i] = static_cast<WCHAR>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));

    if (mode < 0x80) {
        // Up to the terminator: the first zero unit, or the spare one.
        buf[units] = 0;
        size_t len = 0;
        while (buf[len])
            ++len;
        const int n = mode < 0x40 ? -1 : -static_cast<int>(mode);
        const std::string want = expected_form(buf, static_cast<int>(len));
        const char *got = mode & 1 ? debugstr_w(buf) : vorn_dbgstr_wn(buf, n);
        FUZZ_CHECK(got != nullptr);
        FUZZ_CHECK(want == got);
        FUZZ_CHECK(strlen(got) < 300);
        std::free(buf);
    } else {
        // An explicit count into a block of exactly that many units.
        const int n = static_cast<int>(units);
        auto *exact = static_cast<WCHAR *>(std::malloc(units ? units * sizeof(WCHAR) : 1));
        if (units)
            std::memcpy(exact, buf, units * sizeof(WCHAR));
        std::free(buf);
        const char *got = vorn_dbgstr_wn(exact, n);
        FUZZ_CHECK(got != nullptr);
        FUZZ_CHECK(expected_form(exact, n) == got);
        FUZZ_CHECK(strlen(got) < 300);
        std::free(exact);
    }

    // Small values are never read: they print as a number.
    const auto small = static_cast<std::uintptr_t>(mode) << 8 | (size & 0xff);
    char num[8];
    snprintf(num, sizeof num, "#%04x", static_cast<unsigned>(small));
    const char *got = debugstr_w(reinterpret_cast<const WCHAR *>(small));
    FUZZ_CHECK(strcmp(got, small ? num : "(null)") == 0);
    return 0;
}

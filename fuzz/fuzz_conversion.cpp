// SPDX-License-Identifier: MIT
// Fuzz target: the text conversions and the bounded formatting the command's
// launch and output paths use.
//
// Input: one selector byte, one byte of size or code page, then the text.
//  - Every byte string survives bytes -> UTF-16 -> bytes unchanged (the
//    lossless rule for names, arguments and environment values), in both the
//    std::string and the malloc'ed forms.
//  - WideCharToMultiByte as output() calls it: the size query, then the
//    conversion into a block of exactly that size, in several code pages;
//    in UTF-8 the bytes are those of the lossless conversion.
//  - swprintf with the creation road's format ("%s" %s) into a heap block of
//    a fuzzed size: never a unit past it, always terminated, the text cut
//    exactly where the rules say, -1 only when it did not fit.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vorn/console.h"
#include "vorn/runtime.h"

namespace {

constexpr UINT code_pages[] = {CP_UTF8, 437, 850, 866, 1252, 1251, 932, 936, 949, 950, 20127, 28591};

void check_round_trip(const std::string &bytes)
{
    const std::u16string wide = vorn_utf16_from_bytes(bytes);
    FUZZ_CHECK(vorn_bytes_from_utf16(wide) == bytes);
    if (bytes.find('\0') != std::string::npos)
        return;
    WCHAR *w = vorn_wcsdup_from_bytes(bytes.c_str());
    FUZZ_CHECK(w != nullptr);
    FUZZ_CHECK(std::u16string(w) == wide);
    char *b = vorn_strdup_from_utf16(w);
    FUZZ_CHECK(b != nullptr && bytes == b);
    std::free(b);
    std::free(w);
}

void check_multibyte(UINT cp, const std::u16string &text)
{
    const int wlen = static_cast<int>(text.size());
    if (!wlen)
        return;
    const int len = WideCharToMultiByte(cp, 0, text.data(), wlen, nullptr, 0, nullptr, nullptr);
    FUZZ_CHECK(len >= 0);
    if (len == 0)
        return;
    char *out = static_cast<char *>(std::malloc(static_cast<size_t>(len)));
    const int got = WideCharToMultiByte(cp, 0, text.data(), wlen, out, len, nullptr, nullptr);
    FUZZ_CHECK(got == len);
    if (cp == CP_UTF8)
        FUZZ_CHECK(std::string(out, static_cast<size_t>(got)) == vorn_bytes_from_utf16(text));
    // One byte short: no write past the end, and no success.
    if (len > 1) {
        char *small = static_cast<char *>(std::malloc(static_cast<size_t>(len - 1)));
        FUZZ_CHECK(WideCharToMultiByte(cp, 0, text.data(), wlen, small, len - 1, nullptr, nullptr) == 0);
        std::free(small);
    }
    std::free(out);
}

void check_format(size_t count, const std::u16string &file, const std::u16string &params)
{
    const std::u16string full = u"\"" + file + u"\" " + params;
    auto *buf = static_cast<WCHAR *>(std::malloc((count ? count : 1) * sizeof(WCHAR)));
    const int ret = swprintf(buf, count, u"\"%s\" %s", file.c_str(), params.c_str());
    if (count == 0) {
        FUZZ_CHECK(ret == -1);
    } else if (full.size() < count) {
        FUZZ_CHECK(ret == static_cast<int>(full.size()));
        FUZZ_CHECK(std::u16string(buf) == full);
    } else {
        FUZZ_CHECK(ret == -1);
        FUZZ_CHECK(buf[count - 1] == 0);
        FUZZ_CHECK(std::u16string(buf) == full.substr(0, count - 1));
    }
    std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t which = data[0] % 3;
    const std::uint8_t arg = data[1];
    const std::string bytes(reinterpret_cast<const char *>(data + 2), size - 2);
    switch (which) {
    case 0:
        check_round_trip(bytes);
        break;
    case 1:
        check_multibyte(code_pages[arg % (sizeof code_pages / sizeof code_pages[0])],
                        vorn_utf16_from_bytes(bytes.substr(0, bytes.find('\0'))));
        break;
    default: {
        // The file and the parameters: the text up to a NUL, and after it.
        const size_t nul = bytes.find('\0');
        const std::u16string file = vorn_utf16_from_bytes(bytes.substr(0, nul));
        std::string rest = nul == std::string::npos ? std::string() : bytes.substr(nul + 1);
        rest = rest.substr(0, rest.find('\0'));
        check_format(arg, file, vorn_utf16_from_bytes(rest));
        const size_t exact = file.size() + vorn_utf16_from_bytes(rest).size() + 4;
        check_format(exact, file, vorn_utf16_from_bytes(rest));
        check_format(exact - 1, file, vorn_utf16_from_bytes(rest));
        break;
    }
    }
    return 0;
}

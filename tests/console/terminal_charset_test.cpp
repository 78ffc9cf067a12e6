// SPDX-License-Identifier: MIT
// Nothing that reaches a terminal is a byte the terminal obeys instead of
// showing, whatever the charset: every UTF-16 code unit, written through
// WriteConsoleW to a pseudo-terminal under each charset the layer can write,
// comes back without a C0 control (tab and line feed aside), DEL or C1
// control.  A character can be harmless as text and still encode to one
// (U+203A is 0x9B, CSI, in CP1252 and CP1251), so the bytes are what counts.
#include <sys/wait.h>

#include <iconv.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_support.h"
#include "vorn/console.h"

using namespace console_test;

namespace {

enum class kind {
    single_byte,  // one byte a character: no byte 0x80..0x9F at all
    multi_byte,   // lead and trail bytes may lie in 0x80..0x9F, a character of its own may not
    utf8,         // no C1 code point
};

struct charset {
    const char *name;  // as a locale names its codeset
    kind type;
    UINT code_pages[2];  // the layer's code pages with this charset, 0 for none
};

constexpr kind SB = kind::single_byte, MB = kind::multi_byte;

constexpr charset charsets[] = {
    // The layer's code pages.
    {"CP437", SB, {437}},         {"CP720", SB, {720}},        {"CP737", SB, {737}},
    {"CP775", SB, {775}},         {"CP850", SB, {850}},        {"CP852", SB, {852}},
    {"CP855", SB, {855}},         {"CP857", SB, {857}},        {"CP858", SB, {858}},
    {"CP860", SB, {860}},         {"CP861", SB, {861}},        {"CP862", SB, {862}},
    {"CP863", SB, {863}},         {"CP864", SB, {864}},        {"CP865", SB, {865}},
    {"CP866", SB, {866}},         {"CP869", SB, {869}},        {"CP874", SB, {874}},
    {"CP932", MB, {932}},         {"CP936", MB, {936}},        {"CP949", MB, {949}},
    {"CP950", MB, {950}},         {"CP1250", SB, {1250}},      {"CP1251", SB, {1251}},
    {"CP1252", SB, {1252}},       {"CP1253", SB, {1253}},      {"CP1254", SB, {1254}},
    {"CP1255", SB, {1255}},       {"CP1256", SB, {1256}},      {"CP1257", SB, {1257}},
    {"CP1258", SB, {1258}},       {"ASCII", SB, {20127}},      {"KOI8-R", SB, {20866}},
    {"KOI8-U", SB, {21866}},      {"EUC-JP", MB, {20932, 51932}}, {"ISO-8859-1", SB, {28591}},
    {"ISO-8859-2", SB, {28592}},  {"ISO-8859-3", SB, {28593}}, {"ISO-8859-4", SB, {28594}},
    {"ISO-8859-5", SB, {28595}},  {"ISO-8859-6", SB, {28596}}, {"ISO-8859-7", SB, {28597}},
    {"ISO-8859-8", SB, {28598}},  {"ISO-8859-9", SB, {28599}}, {"ISO-8859-13", SB, {28603}},
    {"ISO-8859-15", SB, {28605}}, {"EUC-KR", MB, {51949}},     {"GB18030", MB, {54936}},
    {"UTF-7", SB, {65000}},       {"UTF-8", kind::utf8, {65001}},
    // The other codesets of the system's locales, and common spellings.
    {"ARMSCII-8", SB, {}},  {"BIG5", MB, {}},       {"BIG5-HKSCS", MB, {}},   {"EUC-TW", MB, {}},
    {"GB2312", MB, {}},     {"GBK", MB, {}},        {"GEORGIAN-PS", SB, {}},  {"ISO-8859-10", SB, {}},
    {"ISO-8859-14", SB, {}}, {"KOI8-T", SB, {}},    {"PT154", SB, {}},        {"RK1048", SB, {}},
    {"TIS-620", SB, {}},    {"SJIS", MB, {}},       {"eucJP", MB, {}},        {"eucKR", MB, {}},
    {"ANSI_X3.4-1968", SB, {}},
};

// Test names and messages print the charset's name.
void PrintTo(const charset &cs, std::ostream *os)
{
    *os << cs.name;
}

bool is_control(char32_t c)
{
    return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

std::string hex_around(const std::string &bytes, size_t at)
{
    std::string s;
    char buf[8];
    for (size_t i = at < 6 ? 0 : at - 6; i < bytes.size() && i < at + 6; ++i) {
        std::snprintf(buf, sizeof buf, i == at ? "[%02x]" : " %02x", static_cast<unsigned char>(bytes[i]));
        s += buf;
    }
    return s;
}

// The code points of `bytes` in the charset of `cd`, decoded from the
// initial state, or none when they do not form one whole character.
std::u32string decode(iconv_t cd, std::string_view bytes)
{
    char32_t out[4];
    auto *src = const_cast<char *>(bytes.data());
    auto *dst = reinterpret_cast<char *>(out);
    size_t src_left = bytes.size(), dst_left = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left)
        return {};
    iconv(cd, nullptr, nullptr, &dst, &dst_left);  // a character held back for combining
    return std::u32string(out, (sizeof out - dst_left) / sizeof(char32_t));
}

// The length of the well-formed UTF-8 sequence at `i` of `bytes`, with its
// code point in `c`; 1 and nothing for a byte that starts none.
size_t utf8_sequence(const std::string &bytes, size_t i, std::u32string &c)
{
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > bytes.size())
        return 1;
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        auto t = static_cast<unsigned char>(bytes[i + k]);
        if ((t & 0xC0) != 0x80)
            return 1;
        cp = (cp << 6) | (t & 0x3F);
    }
    c = {cp};
    return n;
}

// Where `bytes`, in `type` (decoded by `cd` for multi-byte charsets), would
// control the terminal; empty when nowhere.
std::vector<std::string> controls_in(const std::string &bytes, kind type, iconv_t cd)
{
    std::vector<std::string> found;
    auto report = [&](size_t at, const char *what) {
        if (found.size() < 8)
            found.push_back(std::string(what) + " at byte " + std::to_string(at) + ":" + hex_around(bytes, at));
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F)
            report(i, "C0 control or DEL");
        else if (type == kind::single_byte && b >= 0x80 && b <= 0x9F)
            report(i, "C1 control");
    }
    if (type == kind::single_byte)
        return found;
    // Character by character: a C1 code point, or a byte of 0x80..0x9F that
    // stands alone, is a C1 control.
    for (size_t i = 0; i < bytes.size();) {
        std::u32string c;
        size_t n = type == kind::utf8 ? utf8_sequence(bytes, i, c) : 0;
        for (size_t k = 1; type != kind::utf8 && k <= 4 && i + k <= bytes.size() && c.empty(); ++k)
            if (!(c = decode(cd, std::string_view(bytes).substr(i, k))).empty())
                n = k;
        if (c.empty())
            n = 1;  // a byte that decodes to nothing: judged alone
        auto b = static_cast<unsigned char>(bytes[i]);
        if (n == 1 && b >= 0x80 && b <= 0x9F)
            report(i, "C1 control byte");
        for (char32_t cp : c)
            if ((cp >= 0x80 && cp <= 0x9F) || (n > 1 && is_control(cp)))
                report(i, "control character");
        i += n;
    }
    return found;
}

// What the terminal receives when a program under LC_ALL with `codeset`
// writes `text` to it through the console.
std::string terminal_receives(const std::string &codeset, const std::u16string &text)
{
    Pty pty;
    if (pty.slave < 0)
        return "<no pseudo-terminal>";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pty.slave, 1);
        setenv("LC_ALL", ("en_US." + codeset).c_str(), 1);
        DWORD written = 0;
        BOOL ok = WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                                &written, nullptr);
        _exit(ok && written == text.size() ? 0 : 1);
    }
    close(pty.slave);
    pty.slave = -1;
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(pty.master, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;  // EIO once the writer is gone and everything is read
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the console write failed";
    return got;
}

class TerminalCharset : public testing::TestWithParam<charset> {};

TEST_P(TerminalCharset, NoCharacterReachesTheTerminalAsAControl)
{
    const charset &cs = GetParam();
    std::u16string every(0x10000, u'\0');
    for (size_t c = 0; c < every.size(); ++c)
        every[c] = static_cast<char16_t>(c);
    const std::string bytes = terminal_receives(cs.name, every);
    ASSERT_GT(bytes.size(), every.size() / 2) << "the text arrived";

    // A charset the system's iconv lacks is written as UTF-8.
    iconv_t cd = iconv_open("UTF-32LE", cs.name);
    kind type = cs.type;
    if (cd == reinterpret_cast<iconv_t>(-1))
        type = kind::utf8;
    for (const std::string &where : controls_in(bytes, type, cd))
        ADD_FAILURE() << where;
    if (cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd);

    // Tab and line feed are the two controls that pass.
    EXPECT_NE(bytes.find('\t'), std::string::npos);
    EXPECT_NE(bytes.find('\n'), std::string::npos);
}

std::string charset_name(const testing::TestParamInfo<charset> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryCharset, TerminalCharset, testing::ValuesIn(charsets), charset_name);

// The list above holds every code page the layer converts to, so a code
// page added to the layer is tested here too.
TEST(TerminalCharsets, EveryCodePageOfTheLayerIsTested)
{
    for (UINT cp = 2; cp < 0x10000; ++cp) {
        if (cp == CP_THREAD_ACP)
            continue;
        char out[8];
        if (WideCharToMultiByte(cp, 0, u"A", 1, out, sizeof out, nullptr, nullptr) <= 0)
            continue;
        bool listed = false;
        for (const auto &cs : charsets)
            listed = listed || cs.code_pages[0] == cp || cs.code_pages[1] == cp;
        EXPECT_TRUE(listed) << "code page " << cp;
    }
}

// The case that shows it: on a Western or Cyrillic 8-bit terminal a name
// holding U+203A must not clear the screen.
TEST(TerminalCharsets, SingleRightAngleQuoteIsNoControlSequenceIntroducer)
{
    for (const char *codeset : {"CP1252", "CP1251"}) {
        SCOPED_TRACE(codeset);
        const std::string bytes = terminal_receives(codeset, u"\u203a[2J.txt\n");
        EXPECT_EQ(bytes.find('\x9b'), std::string::npos);
        EXPECT_EQ(bytes, ">[2J.txt\n") << "shown as its plain look-alike";
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Trace lines as the fallbacks write them to standard error, the printable
// form of wide strings and the string ring, in this process with the default
// settings (err and fixme on, the option channels off).
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "vorn/debug.h"
#include "vorn/system.h"

VORN_DEFAULT_DEBUG_CHANNEL(grelt);
VORN_DECLARE_DEBUG_CHANNEL(fresh);
VORN_DECLARE_DEBUG_CHANNEL(lines);

namespace {

// The settings are read once per process, at the first query; these tests
// expect the defaults, whatever the environment of the test run holds.
const bool settings_are_defaults = [] {
    unsetenv("VORNDEBUG");
    return true;
}();

// Everything written to descriptor 2 while it lives, read through a pipe by a
// thread of its own so that no write can block on a full pipe.
class StderrCapture {
public:
    StderrCapture()
    {
        int fds[2];
        if (pipe(fds) != 0)
            abort();
        saved_ = dup(2);
        dup2(fds[1], 2);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t got;
            while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
                if (got > 0)
                    text_.append(buf, size_t(got));
            close(fd);
        });
    }
    ~StderrCapture() { finish(); }
    const std::string &finish()
    {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            reader_.join();
        }
        return text_;
    }

private:
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

std::string hex_id(DWORD id)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%04x:", id);
    return buf;
}

std::string tid()
{
    return hex_id(GetCurrentThreadId());
}

int evaluations = 0;
const char *counted(const char *s)
{
    ++evaluations;
    return s;
}

TEST(TraceStatement, DefaultsCachedAfterTheFirstQueryAndArgumentsOnlyEvaluatedWhenEnabled)
{
    ASSERT_TRUE(settings_are_defaults);
    ASSERT_EQ(__vorn_dbch_fresh.flags, 0xff);
    StderrCapture capture;
    // The byte is not yet initialised: the first statement reaches the log
    // entry (so its arguments are evaluated), but the class is off.
    evaluations = 0;
    TRACE_(fresh)("%s\n", counted("first"));
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(__vorn_dbch_fresh.flags, 3);
    // From now on warn and trace stop at the byte.
    TRACE_(fresh)("%s\n", counted("second"));
    WARN_(fresh)("%s\n", counted("third"));
    EXPECT_EQ(evaluations, 1);
    EXPECT_FALSE(TRACE_ON(fresh));
    EXPECT_TRUE(ERR_ON(fresh));
    ERR_(fresh)("%s\n", counted("err"));
    FIXME_(fresh)("%s\n", counted("fixme"));
    EXPECT_EQ(evaluations, 3);
    EXPECT_EQ(vorn_dbg_log(__VORN_DBCL_WARN, &__vorn_dbch_fresh, "fn", "never %s\n", "shown"), -1);
    // The default-channel forms use the file's own channel.
    ERR("on %s\n", "grelt");
    TRACE("off %s\n", "grelt");
    EXPECT_EQ(capture.finish(),
              tid() + "err:fresh:TestBody err\n" + tid() + "fixme:fresh:TestBody fixme\n" + tid() +
                  "err:grelt:TestBody on grelt\n");
    EXPECT_EQ(__vorn_dbch_grelt.flags, 3);
}

TEST(TraceLine, HeaderPrefixCutsAndResults)
{
    const std::string long_function(300, 'f');
    const std::string long_message(1500, 'm');
    StderrCapture capture;
    const std::string header = tid() + "err:lines:emit ";
    // Header and message, the count of both.
    EXPECT_EQ(vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, "emit", "value %d\n", 7),
              int(header.size() + 8));
    // 0x01 drops the class, channel and function; it is never written.
    EXPECT_EQ(vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, "emit", "\001bare\n"), int(tid().size() + 5));
    // No function: the same short header.
    vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, nullptr, "anonymous\n");
    // An empty message writes its header only.
    EXPECT_EQ(vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, "emit", "%s", ""), int(header.size()));
    vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, nullptr, "\n");
    // A header longer than 199 characters is cut there.
    EXPECT_EQ(vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, long_function.c_str(), "\n"), 199 + 1);
    // A message is cut to 1023 bytes; here that drops its newline, so the
    // next statement of this thread continues the line without a header.
    EXPECT_EQ(vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, "emit", "%s\n", long_message.c_str()),
              int(header.size() + 1023));
    EXPECT_EQ(vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, "emit", "|end\n"), 5);

    const std::string long_header = (tid() + "err:lines:" + long_function).substr(0, 199);
    EXPECT_EQ(capture.finish(), header + "value 7\n" + tid() + "bare\n" + tid() + "anonymous\n" + header + tid() +
                                    "\n" + long_header + "\n" + header + std::string(1023, 'm') + "|end\n");
}

// Runs `fn` on a thread of its own and waits for it.
template <typename Fn>
void on_other_thread(Fn fn)
{
    std::thread(fn).join();
}

TEST(TraceLine, PartialLinesKeepTheirOwnerAcrossThreads)
{
    std::string other1, other2;
    StderrCapture capture;
    auto log = [](const char *format) { vorn_dbg_log(__VORN_DBCL_ERR, &__vorn_dbch_lines, "fn", "%s", format); };
    log("a1 ");  // this thread now owns an unfinished line
    log("a2 ");  // continues it: no header
    on_other_thread([&] {
        other1 = tid();
        log("");  // an empty message: header only, the owner stays
    });
    log("a3\n");  // still no header; the newline ends the ownership
    log("a4 ");
    on_other_thread([&] {
        other2 = tid();
        log("b1\n");  // another thread gets its header...
    });
    log("a5\n");  // ...and ended the line, so this one gets one too
    const std::string h = "err:lines:fn ";
    EXPECT_EQ(capture.finish(),
              tid() + h + "a1 a2 " + other1 + h + "a3\n" + tid() + h + "a4 " + other2 + h + "b1\n" + tid() + h + "a5\n");
}

// A page that cannot be read, with a readable page before it.
class GuardedPage {
public:
    GuardedPage()
    {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        base_ = static_cast<char *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED)
            abort();
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedPage() { munmap(base_, 2 * page_); }
    WCHAR *unreadable() const { return reinterpret_cast<WCHAR *>(base_ + page_); }
    // `units` code units ending right at the unreadable page, no terminator.
    WCHAR *units_before_guard(size_t units, WCHAR value) const
    {
        WCHAR *s = unreadable() - units;
        for (size_t i = 0; i < units; ++i)
            s[i] = value;
        return s;
    }

private:
    size_t page_;
    char *base_;
};

TEST(DebugstrW, FormsAndLimits)
{
    const GuardedPage guard;
    const std::u16string printable289(289, u'x'), printable290(290, u'x');
    const std::u16string wide58(58, u'\x00e9'), wide59(59, u'\x00e9');
    // 288 printable units and two wide ones: the longest text that can be
    // written, 299 bytes and the NUL.
    const std::u16string fullest = std::u16string(288, u'y') + u"\x1234\x1234";
    const char16_t embedded[] = u"ab\0cd";
    struct Case {
        const char *what;
        const WCHAR *str;
        int n;
        std::string expected;
    } cases[] = {
        {"null", nullptr, -1, "(null)"},
        {"small pointer value", reinterpret_cast<const WCHAR *>(0x41), -1, "#0041"},
        {"largest small value", reinterpret_cast<const WCHAR *>(0xffff), -1, "#ffff"},
        {"unreadable", guard.unreadable(), -1, "(invalid)"},
        {"no terminator before an unreadable page", guard.units_before_guard(4, u'z'), -1, "(invalid)"},
        {"explicit n within readable memory", guard.units_before_guard(4, u'z'), 4, "L\"zzzz\""},
        {"explicit n reaching an unreadable page", guard.units_before_guard(4, u'z'), 5, "(invalid)"},
        {"empty", u"", -1, "L\"\""},
        {"tab and a unit above 0x7e", u"a\t\x00e9", -1, "L\"a\\t\\00e9\""},
        {"quote and backslash", u"q\"b\\", -1, "L\"q\\\"b\\\\\""},
        {"line feed, carriage return, controls, 0x7f",
         u"\n\r\x01\x1f\x7f ~", -1, "L\"\\n\\r\\0001\\001f\\007f ~\""},
        {"surrogate pair, each half alone", u"\xd83d\xde00", -1, "L\"\\d83d\\de00\""},
        {"289 printable units", printable289.c_str(), -1, "L\"" + std::string(289, 'x') + "\""},
        {"290 printable units", printable290.c_str(), -1, "L\"" + std::string(289, 'x') + "\"..."},
        {"58 wide units", wide58.c_str(), -1, "L\"" + [] {
             std::string s;
             for (int i = 0; i < 58; ++i)
                 s += "\\00e9";
             return s;
         }() + "\""},
        {"59 wide units", wide59.c_str(), -1, "L\"" + [] {
             std::string s;
             for (int i = 0; i < 58; ++i)
                 s += "\\00e9";
             return s;
         }() + "\"..."},
        {"fullest buffer", fullest.c_str(), -1, "L\"" + std::string(288, 'y') + "\\1234\"..."},
        {"explicit n with an embedded zero", embedded, 5, "L\"ab\\0000cd\""},
        {"explicit n shorter than the string", u"abcdef", 3, "L\"abc\""},
        {"explicit n of 0", u"abc", 0, "L\"\""},
        {"other negative n: up to the terminator", u"abc", -7, "L\"abc\""},
    };
    for (const Case &c : cases) {
        const char *shown = vorn_dbgstr_wn(c.str, c.n);
        ASSERT_NE(shown, nullptr) << c.what;
        EXPECT_EQ(shown, c.expected) << c.what;
    }
    EXPECT_STREQ(debugstr_w(u"a\"b"), "L\"a\\\"b\"");
    EXPECT_STREQ(vorn_dbgstr_w(nullptr), "(null)");
}

TEST(DebugstrA, EveryByteOutsidePrintableAsciiIsEscaped)
{
    const std::string long_text(300, 'x');
    struct Case {
        const char *what;
        const char *str;
        int n;
        std::string expected;
    } cases[] = {
        {"null", nullptr, -1, "(null)"},
        {"small pointer value", reinterpret_cast<const char *>(0x41), -1, "#0041"},
        {"empty", "", -1, "\"\""},
        {"escape sequence and forged line", "p\x1b[2J\nerr:x", -1, "\"p\\x1b[2J\\nerr:x\""},
        {"CR, BS, BEL, DEL", "\r\b\a\x7f", -1, "\"\\r\\x08\\x07\\x7f\""},
        {"UTF-8 and an invalid byte", "\xc3\xa9\xff", -1, "\"\\xc3\\xa9\\xff\""},
        {"quote, backslash, tab", "q\"b\\\t", -1, "\"q\\\"b\\\\\\t\""},
        {"explicit n past an embedded zero", "ab\0cd", 5, "\"ab\\x00cd\""},
        {"cut", long_text.c_str(), -1, std::string("\"").append(291, 'x').append("\"...")},
    };
    for (const Case &c : cases) {
        const char *shown = vorn_dbgstr_an(c.str, c.n);
        ASSERT_NE(shown, nullptr) << c.what;
        EXPECT_EQ(shown, c.expected) << c.what;
        EXPECT_LT(std::string(shown).size(), 300u) << c.what;
    }
    EXPECT_STREQ(debugstr_a("a\x01"), "\"a\\x01\"");
}

TEST(TraceFormat, SprintfCutsAt199Bytes)
{
    const std::string long_text(500, 's');
    EXPECT_EQ(vorn_dbg_sprintf("%s", long_text.c_str()), std::string(199, 's'));
    EXPECT_STREQ(vorn_dbg_sprintf("%d-%s", 12, "ab"), "12-ab");
}

// Whether the memory of a string returned by the ring has been released.
// Under the address sanitizer freed memory is poisoned; otherwise the copy is
// big enough to be a mapping of its own, which free() returns at once.
bool released(const char *copy, const struct mallinfo2 &before)
{
#if defined(__SANITIZE_ADDRESS__)
    (void)before;
    return __asan_address_is_poisoned(copy);
#else
    (void)copy;
    return mallinfo2().hblks < before.hblks;
#endif
}

TEST(StringRing, CopyLivesForThirtyOneFurtherCopiesAndTheNextFreesIt)
{
    // A fixed threshold: the first copy is a mapping of its own.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    const std::string big(256 * 1024, 'b');
    const char *first = __vorn_dbg_strdup(big.c_str());
    ASSERT_NE(first, nullptr);
    const struct mallinfo2 with_first = mallinfo2();

    std::vector<const char *> copies;
    for (int i = 2; i <= 32; ++i)
        copies.push_back(__vorn_dbg_strdup(std::to_string(i).c_str()));
    EXPECT_FALSE(released(first, with_first));
    EXPECT_EQ(strlen(first), big.size());

    const char *thirty_third = __vorn_dbg_strdup("33");
    EXPECT_TRUE(released(first, with_first));
    // The 32nd call's copy, and every other one made after the first, is
    // still there (the sanitizer would stop on a freed one).
    for (int i = 2; i <= 32; ++i)
        EXPECT_STREQ(copies[size_t(i - 2)], std::to_string(i).c_str());
    EXPECT_STREQ(thirty_third, "33");
}

}  // namespace

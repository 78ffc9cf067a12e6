// SPDX-License-Identifier: MIT
// Standard handles, file writes, terminal writes and the user's code pages.
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "console_support.h"
#include "run.h"
#include "vorn/console.h"
#include "vorn/errors.h"
#include "vorn/file.h"
#include "vorn/runtime.h"
#include "vorn/system.h"

using namespace console_test;
using namespace std::string_literals;

namespace {

std::string utf8(const char *s)
{
    return s;
}

TEST(StdHandles, DistinctValidHandlesAndAnInvalidRequest)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
           err = GetStdHandle(STD_ERROR_HANDLE);
    EXPECT_NE(in, out);
    EXPECT_NE(out, err);
    EXPECT_NE(in, err);
    for (HANDLE h : {in, out, err}) {
        EXPECT_NE(h, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out) << "the same handle on every call";
    SetLastError(0);
    EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Closing a standard handle must neither crash nor free descriptor 1, which
// the next open would then reuse for a file.
TEST(StdHandles, CloseIsSafeAndKeepsTheDescriptor)
{
    EXPECT_EXIT(
        {
            HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
            bool ok = CloseHandle(out);
            ok = ok && fcntl(1, F_GETFD) != -1;
            DWORD written = 7;
            ok = ok && !WriteFile(out, "x", 1, &written, nullptr) && GetLastError() == ERROR_INVALID_HANDLE;
            ok = ok && written == 0;
            ok = ok && !CloseHandle(out);  // a second close is refused
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(WriteFile, WritesEverythingToAPipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        StdoutTo redirect(p[1]);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "hello\n", 6, &written, nullptr));
        EXPECT_EQ(written, 6u);
        EXPECT_TRUE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr));
        EXPECT_EQ(written, 0u);
    }
    close(p[1]);
    EXPECT_EQ(read_all(p[0]), "hello\n");
    close(p[0]);
}

// A large write through a small non-blocking pipe comes back in pieces
// (partial writes and EAGAIN); a blocking one is interrupted by a signal
// without SA_RESTART (EINTR or a short count).  Every byte must arrive, in
// order, either way.
TEST(WriteFile, GoesOnAfterPartialWritesAndInterruptions)
{
    for (bool nonblocking : {true, false}) {
        SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "interrupted blocking pipe");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[1], F_SETPIPE_SZ, 4096);
        if (nonblocking)
            fcntl(p[1], F_SETFL, O_NONBLOCK);
        std::string data(1 << 20, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + (i * 7) % 26);

        struct sigaction sa = {}, old_sa;
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, &old_sa);  // no SA_RESTART
        itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {};
        if (!nonblocking)
            setitimer(ITIMER_REAL, &every_ms, nullptr);

        std::string got;
        std::thread reader([&] {
            char buf[1024];
            ssize_t n;
            while ((n = read(p[0], buf, sizeof buf)) != 0) {
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
                usleep(20);
            }
        });
        BOOL ok;
        DWORD written = 0;
        {
            StdoutTo redirect(p[1]);
            ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data.data(), static_cast<DWORD>(data.size()), &written,
                           nullptr);
        }
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_sa, nullptr);
        close(p[1]);
        reader.join();
        close(p[0]);
        EXPECT_TRUE(ok) << GetLastError();
        EXPECT_EQ(written, data.size());
        EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
    }
}

TEST(WriteFile, WritesToAFileThatCreateFileOpened)
{
    run::TempDir tmp;
    const std::string path = tmp / "out.txt";
    const std::u16string name = u"\\\\?\\unix" + vorn_utf16_from_bytes(path);
    HANDLE f = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(f, "caf\xc3\xa9\n", 6, &written, nullptr));
    EXPECT_EQ(written, 6u);
    EXPECT_TRUE(CloseHandle(f));
    EXPECT_EQ(run::read_file(path), "caf\xc3\xa9\n");
}

TEST(WriteFile, ClosedPipeIsAFailedWriteNotADeath)
{
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);  // as the command's start-up does
            int p[2];
            if (pipe(p) != 0)
                _exit(3);
            close(p[0]);
            dup2(p[1], 1);
            DWORD written = 9;
            BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "lost", 4, &written, nullptr);
            _exit(!ok && GetLastError() == ERROR_NO_DATA && written == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(WriteConsole, FailsOnAnythingButATerminal)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        StdoutTo redirect(p[1]);
        DWORD written = 5;
        SetLastError(0);
        EXPECT_FALSE(WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), u"text", 4, &written, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(written, 0u);
        EXPECT_FALSE(WriteConsoleW(reinterpret_cast<HANDLE>(&written), u"text", 4, &written, nullptr))
            << "a pointer that is no handle of the layer";
    }
    close(p[1]);
    EXPECT_EQ(read_all(p[0]), "") << "nothing may reach a pipe";
    close(p[0]);
}

struct terminal_case {
    const char *locale;
    std::u16string text;
    std::string bytes;
};

// What reaches the terminal: the text in the terminal's encoding, with
// controls that could start an escape sequence shown as visible symbols.
TEST(WriteConsole, WritesSafeTextInTheTerminalsEncoding)
{
    const terminal_case cases[] = {
        {"C.UTF-8", u"caf\u00e9 \u20ac \U0001F600\n", utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n")},
        // ESC, NUL, DEL and a C1 CSI turn into visible symbols, and so do
        // CR, BS and BEL, which would rewrite the line; tab and LF pass.
        {"C.UTF-8", u"a\x1b[31mb\x00" u"c\x7f\x9b" u"d\t\r\n\b\a"s,
         "a\xe2\x90\x9b[31mb\xe2\x90\x80" "c\xe2\x90\xa1\xef\xbf\xbd" "d\t\xe2\x90\x8d\n\xe2\x90\x88\xe2\x90\x87"s},
        // The bidirectional embeddings, overrides and isolates, which would
        // reorder what the user reads, at both ends of their ranges; their
        // neighbours (LRM, U+2029, U+206A) are ordinary text.
        {"C.UTF-8", u"\u202a\u202e\u2066\u2069|\u200e\u2029\u206a",
         utf8("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xe2\x80\x8e\xe2\x80\xa9\xe2\x81\xaa")},
        // A name byte that is not UTF-8 goes out as that byte; one in the C1
        // range does not.
        {"C.UTF-8", u"x\xdcff\xdc9by", utf8("x\xff\xef\xbf\xbdy")},
        // A symbol the charset lacks becomes '?', so no ESC arrives raw.
        {"de_DE.ISO-8859-1", u"caf\u00e9 \u20ac\x1b", utf8("caf\xe9 ??")},
        {"C", u"caf\u00e9\n", "caf?\n"},
        // A character that encodes to a control byte is shown as its plain
        // look-alike (U+203A is CSI in CP1252), else as '?'; in a charset
        // that does not even keep ASCII, every character whose bytes hold a
        // control is the replacement character.
        {"en_US.CP1252", u"\u203a[2J \u201eq\u201c \u20ac \u00e9\n", "\x3e[2J \"q\" ? \xe9\n"},
        {"C.UTF-16LE", u"ab", "\xfd\xff\xfd\xff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        LocaleEnv env({{"LC_ALL", c.locale}});
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        DWORD written = 0;
        BOOL ok;
        {
            StdoutTo redirect(pty.slave);
            ok = WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), c.text.data(), static_cast<DWORD>(c.text.size()),
                               &written, nullptr);
        }
        ASSERT_TRUE(ok) << GetLastError();
        EXPECT_EQ(written, c.text.size()) << "counted in code units of the text";
        EXPECT_EQ(pty.drain(), c.bytes);
    }
}

struct code_page_case {
    std::vector<std::pair<const char *, const char *>> env;
    UINT oem, ansi;
};

TEST(CodePages, FollowTheLocaleText)
{
    const code_page_case cases[] = {
        {{}, 437, 1252},
        {{{"LANG", "C"}}, 437, 1252},
        {{{"LANG", "POSIX"}}, 437, 1252},
        {{{"LANG", "C.UTF-8"}}, 65001, 65001},
        {{{"LANG", "en_US.UTF-8"}}, 65001, 65001},
        {{{"LANG", "de_DE.utf8@euro"}}, 65001, 65001},
        {{{"LANG", "en_US"}}, 437, 1252},
        // A codeset named is the code page of both: what every other program
        // of the locale reads and writes.
        {{{"LANG", "en_GB.ISO-8859-1"}}, 28591, 28591},
        {{{"LANG", "de_DE.ISO-8859-1"}}, 28591, 28591},
        {{{"LANG", "de_DE.iso88591"}}, 28591, 28591},
        {{{"LANG", "de_DE.ISO8859-15@euro"}}, 28605, 28605},
        {{{"LANG", "ru_RU.ISO-8859-5"}}, 28595, 28595},
        {{{"LANG", "ru_RU.CP1251"}}, 1251, 1251},
        {{{"LANG", "be_BY.windows-1251"}}, 1251, 1251},
        {{{"LANG", "uk_UA.KOI8-U"}}, 21866, 21866},
        {{{"LANG", "zh_CN.GB18030"}}, 54936, 54936},
        {{{"LANG", "zh_CN.GBK"}}, 936, 936},
        {{{"LANG", "ja_JP.SJIS"}}, 932, 932},
        {{{"LANG", "th_TH.TIS-620"}}, 874, 874},
        {{{"LANG", "en_US.ANSI_X3.4-1968"}}, 20127, 20127},
        // A codeset without a code page here falls back to the language's.
        {{{"LANG", "de_DE.FOO-9"}}, 850, 1252},
        {{{"LANG", "ru_RU.ISO-8859-99"}}, 866, 1251},
        {{{"LANG", "ru_RU.CP99999"}}, 866, 1251},
        {{{"LANG", "pl_PL.cp"}}, 852, 1250},
        {{{"LANG", "de_DE."}}, 850, 1252},
        {{{"LANG", "de_DE.-_-"}}, 850, 1252},
        {{{"LANG", "de_DE"}}, 850, 1252},
        {{{"LANG", "fr_FR@euro"}}, 850, 1252},
        {{{"LANG", "pt_BR"}}, 850, 1252},
        {{{"LANG", "pl_PL.ISO-8859-2"}}, 28592, 28592},
        {{{"LANG", "cs_CZ"}}, 852, 1250},
        {{{"LANG", "ru_RU.KOI8-R"}}, 20866, 20866},
        {{{"LANG", "uk_UA"}}, 866, 1251},
        {{{"LANG", "tr_TR"}}, 857, 1254},
        {{{"LANG", "el_GR"}}, 737, 1253},
        {{{"LANG", "lt_LT"}}, 775, 1257},
        {{{"LANG", "he_IL"}}, 862, 1255},
        {{{"LANG", "ar_EG"}}, 720, 1256},
        {{{"LANG", "ja_JP.eucJP"}}, 20932, 20932},
        {{{"LANG", "ja_JP"}}, 932, 932},
        {{{"LANG", "zh_CN.GB2312"}}, 936, 936},
        {{{"LANG", "zh_TW.Big5"}}, 950, 950},
        {{{"LANG", "ko_KR.eucKR"}}, 51949, 51949},
        {{{"LANG", "ko_KR"}}, 949, 949},
        {{{"LANG", "xx_YY"}}, 437, 1252},
        {{{"LANG", "ka_GE"}}, 65001, 65001},  // no code page has the script
        // LC_ALL, then LC_CTYPE, then LANG; an empty value counts as unset;
        // LC_MESSAGES and LANGUAGE have no say in the code page.
        {{{"LC_ALL", "ru_RU"}, {"LC_CTYPE", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}}, 866, 1251},
        {{{"LC_CTYPE", "fr_FR.utf8"}, {"LANG", "ja_JP"}}, 65001, 65001},
        {{{"LC_ALL", ""}, {"LANG", "pl_PL"}}, 852, 1250},
        {{{"LC_MESSAGES", "ru_RU"}, {"LANGUAGE", "tr"}, {"LANG", "de_DE"}}, 850, 1252},
    };
    for (const auto &c : cases) {
        std::string label;
        for (auto &[n, v] : c.env)
            label += std::string(n) + "=" + v + " ";
        SCOPED_TRACE(label);
        LocaleEnv env(c.env);
        EXPECT_EQ(GetOEMCP(), c.oem);
        EXPECT_EQ(GetACP(), c.ansi);
    }
}

}  // namespace

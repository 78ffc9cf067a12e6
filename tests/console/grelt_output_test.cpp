// SPDX-License-Identifier: MIT
// What the user reads from grelt: the command's own routines (reached by
// compiling the command into this program, the one unit here that does so)
// and the built binary on a pipe, a file, a closed pipe and a terminal.
#include <spawn.h>
#include <sys/wait.h>

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "console_support.h"
#include "programs/grelt/grelt.h"
#include "run.h"
#include "support.h"
#include "tests/messages/english_texts.h"
#include "vorn/resource.h"

using namespace grelt;

using namespace console_test;

namespace {

const std::string grelt_bin = support::grelt_path();
using support::utf8;

std::u16string table_text(WORD language, UINT id)
{
    for (UINT i = 0; i < vorn_string_table_count; ++i)
        if (vorn_string_tables[i].language == language)
            for (UINT k = 0; k < vorn_string_tables[i].count; ++k)
                if (vorn_string_tables[i].entries()[k].id == id)
                    return vorn_string_tables[i].entries()[k].text();
    return u"<no such table text>";
}

// The text in a code page, converted by iconv itself rather than the layer
// (typographic quotes become plain ones, as the layer's best fit does).
std::string in_charset(const char *charset, std::u16string text)
{
    for (auto &c : text) {
        if (c == u'\u201e' || c == u'\u201c' || c == u'\u201d')
            c = u'"';
        else if (c == u'\u201a' || c == u'\u2018' || c == u'\u2019')
            c = u'\'';
        else if (c == u'\u2013' || c == u'\u2014')
            c = u'-';
    }
    iconv_t cd = iconv_open(charset, "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return "<no converter>";
    std::string out(text.size() * 4, '\0');
    auto *src = const_cast<char *>(reinterpret_cast<const char *>(text.data()));
    size_t src_left = text.size() * 2, dst_left = out.size();
    char *dst = out.data();
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1))
        return "<not convertible>";
    out.resize(out.size() - dst_left);
    return out;
}

// Runs one of the command's fatal routines in a child with standard output
// sent to a file; returns what reached the file.  The child's exit code and
// standard error are checked by the caller's EXPECT_EXIT.
class FatalRoutine : public testing::Test {
protected:
    run::TempDir tmp;
    std::string out_path = tmp / "stdout";

    void redirect_stdout() const
    {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    std::string written() const { return run::read_file(out_path); }
};

TEST_F(FatalRoutine, UsageIsTheUsageTextAndExitCodeOne)
{
    LocaleEnv env({{"LANG", "C"}});
    EXPECT_EXIT((redirect_stdout(), usage()), testing::ExitedWithCode(1), "");
    EXPECT_EQ(written(), utf8(english::usage_us));
}

TEST_F(FatalRoutine, UnixNameTextEndsWithoutLineFeed)
{
    LocaleEnv env({{"LANG", "C"}});
    EXPECT_EXIT((redirect_stdout(), fatal_string(IDS_UNIX_PATH_FAILED)), testing::ExitedWithCode(1), "");
    EXPECT_EQ(written(), utf8(english::unix_path_failed));
}

TEST_F(FatalRoutine, LaunchFailureShowsTheFileNameInTheSystemText)
{
    LocaleEnv env({{"LANG", "C"}});
    EXPECT_EXIT((redirect_stdout(), fatal_string_error(IDS_LAUNCH_FAILED, ERROR_BAD_EXE_FORMAT, u"Z:\\tmp\\tool.bin")),
                testing::ExitedWithCode(1), "");
    EXPECT_EQ(written(), utf8(english::launch_failed) +
                             ": Z:\\tmp\\tool.bin is not a valid application for this system.\n");
}

TEST_F(FatalRoutine, CodeWithoutTextEndsAfterTheColon)
{
    LocaleEnv env({{"LANG", "C"}});
    unsetenv("VORNDEBUG");
    EXPECT_EXIT((redirect_stdout(), fatal_error(u"It failed", 0xDEAD, u"x")), testing::ExitedWithCode(1),
                "err:grelt:fatal_error FormatMessage failed");
    EXPECT_EQ(written(), "It failed: ");
}

TEST_F(FatalRoutine, TextThatDoesNotLoadPrintsNothing)
{
    LocaleEnv env({{"LANG", "C"}});
    unsetenv("VORNDEBUG");
    EXPECT_EXIT((redirect_stdout(), fatal_string(999)), testing::ExitedWithCode(1),
                "err:grelt:fatal_string LoadString failed, error 1814");
    EXPECT_EQ(written(), "");
}

// output of an empty string makes no call at all: with standard output
// closed, any call would fail and change the last error.
TEST(Output, EmptyStringMakesNoCall)
{
    EXPECT_EXIT(
        {
            CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
            SetLastError(4711);
            output(u"");
            bool untouched = GetLastError() == 4711;
            output(u"x");
            _exit(untouched && GetLastError() == ERROR_INVALID_HANDLE ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A file name with an escape sequence: raw bytes to a pipe (the bytes of the
// name), visible symbols on a terminal, written through the console.
TEST(Output, TerminalGetsWideSafeTextPipeGetsTheBytes)
{
    LocaleEnv env({{"LC_ALL", "C.UTF-8"}});
    const WCHAR text[] = u"name\x1b]0;owned\x07\x1b[2J.txt\n";
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    {
        StdoutTo redirect(pty.slave);
        output(text);
    }
    EXPECT_EQ(pty.drain(), "name\xe2\x90\x9b]0;owned\xe2\x90\x87\xe2\x90\x9b[2J.txt\n");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        StdoutTo redirect(p[1]);
        output(text);
    }
    close(p[1]);
    EXPECT_EQ(read_all(p[0]), "name\x1b]0;owned\a\x1b[2J.txt\n");
    close(p[0]);
}

// --- the built command ------------------------------------------------------

// Starts grelt with `args`, descriptor 1 set to `out_fd`, standard error to
// /dev/null, the locale variables given; returns the wait status.
int run_grelt(int out_fd, const std::vector<std::string> &args, const std::vector<std::string> &env,
              const std::string &via = "")
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_s;
    if (!via.empty()) {
        argv_s = {"strace", "-f", "-qq", "-e", "trace=write", "-o", via};
    }
    argv_s.push_back(grelt_bin);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = env;
    env_s.push_back("PATH=/usr/bin:/bin");
    auto argv = run::detail::pointers(argv_s), envp = run::detail::pointers(env_s);
    pid_t pid;
    int rc = via.empty() ? posix_spawn(&pid, grelt_bin.c_str(), &fa, nullptr, argv.data(), envp.data())
                         : posix_spawnp(&pid, "strace", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void expect_code_page_text(const std::string &out, const std::string &expected)
{
    EXPECT_EQ(out, expected);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 27);
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_NE(out.rfind("\xef\xbb\xbf", 0), 0u) << "no byte-order mark";
    EXPECT_EQ(out.back(), '\n');
}

struct usage_case {
    const char *lang;
    WORD table;
    const char *charset;
};

TEST(GreltBinary, UsageToAPipeOrFileIsCodePageBytes)
{
    const usage_case cases[] = {
        {"LANG=C", 0x0409, "ASCII"},
        {"LANG=de_DE", 0x0007, "CP850"},          // no codeset: the OEM code page of German
        {"LANG=ja_JP.UTF-8", 0x0011, "UTF-8"},                // a UTF-8 locale
        {"LANG=pl_PL.ISO-8859-2", 0x0015, "ISO-8859-2"}, // the locale's own codeset
        {"LANG=de_DE.ISO-8859-1", 0x0007, "ISO-8859-1"},
        {"LANG=de_DE.NO-SUCH-SET", 0x0007, "CP850"},   // unknown: as with none
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lang);
        const std::string expected = in_charset(c.charset, table_text(c.table, 101));
        // A pipe.
        run::Options o;
        o.env = std::vector<std::string>{c.lang, "PATH=/usr/bin:/bin"};
        run::Result r = run::run(grelt_bin, {"/?"}, o);
        EXPECT_TRUE(r.exited(1)) << r.exit_code << " signal " << r.signal;
        expect_code_page_text(r.out, expected);
        // A file.
        run::TempDir tmp;
        std::string path = tmp / "out.txt";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int status = run_grelt(fd, {"/?"}, {c.lang});
        close(fd);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        expect_code_page_text(run::read_file(path), expected);
    }
}

TEST(GreltBinary, ClosedPipeDoesNotKillTheCommand)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    // The command's parent may leave SIGPIPE at its default; the command
    // must ignore it itself.
    struct sigaction dfl = {}, old;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    int status = run_grelt(p[1], {"/?"}, {"LANG=C"});
    sigaction(SIGPIPE, &old, nullptr);
    close(p[1]);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(GreltBinary, LaunchFailureNamesTheTarget)
{
    run::Options o;
    o.env = std::vector<std::string>{"LANG=C", "PATH=/usr/bin:/bin"};
    run::Result r = run::run(grelt_bin, {"no-such-program-4711"}, o);
    EXPECT_TRUE(r.exited(1)) << r.exit_code;
    const std::string head = utf8(english::launch_failed) + ": ";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("no-such-program-4711", head.size()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(GreltBinary, UnixNameThatCannotBeTranslated)
{
    run::Options o;
    o.env = std::vector<std::string>{"LANG=C", "PATH=/usr/bin:/bin"};
    run::Result r = run::run(grelt_bin, {"/unix", "/no/such/dir/file.txt"}, o);
    EXPECT_TRUE(r.exited(1)) << r.exit_code;
    EXPECT_EQ(r.out, utf8(english::unix_path_failed));
}

// --help and --version are answers, not failures: standard output, exit
// code 0, and only as the whole command line.
TEST(GreltBinary, HelpAndVersionAsTheOnlyArgument)
{
    struct answer {
        std::vector<std::string> args;
        const char *lang;
        std::string out;
    };
    const answer answers[] = {
        {{"--help"}, "LANG=C", utf8(table_text(0x0409, 101))},
        {{"--help"}, "LANG=de_DE.UTF-8", utf8(table_text(0x0007, 101))},
        {{"--help"}, "LANG=ja_JP.UTF-8", utf8(table_text(0x0011, 101))},
        {{"--version"}, "LANG=C", "grelt " GRELT_VERSION "\n"},
        {{"--version"}, "LANG=de_DE.UTF-8", "grelt " GRELT_VERSION "\n"},
    };
    for (const auto &a : answers) {
        SCOPED_TRACE(a.args[0] + " " + a.lang);
        run::Options o;
        o.env = std::vector<std::string>{a.lang, "PATH=/usr/bin:/bin"};
        run::Result r = run::run(grelt_bin, a.args, o);
        EXPECT_TRUE(r.exited(0)) << r.exit_code << " signal " << r.signal;
        EXPECT_EQ(r.out, a.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(std::string(GRELT_VERSION), "unknown") << "the version comes from the project";

    // An answer that cannot be written is no answer: exit code 1.
    for (const char *arg : {"--help", "--version"}) {
        SCOPED_TRACE(arg);
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        int status = run_grelt(full, {arg}, {"LANG=C"});
        close(full);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }

    // Anything more, or another spelling, names a file as before.
    const std::vector<std::string> targets[] = {
        {"--help", "x"}, {"./--help"}, {"--version", "--help"}, {"--HELP"}, {"-help"}, {"--versio"},
    };
    for (const auto &args : targets) {
        SCOPED_TRACE(args[0]);
        run::Options o;
        o.env = std::vector<std::string>{"LANG=C", "PATH=/usr/bin:/bin"};
        run::Result r = run::run(grelt_bin, args, o);
        EXPECT_TRUE(r.exited(1)) << r.exit_code;
        EXPECT_EQ(r.out.rfind(utf8(english::launch_failed) + ": ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(args[0].substr(args[0].find_first_not_of("./"))), std::string::npos) << r.out;
    }
}

// The system text of `code` in the messages table of `language`, if the
// command carries one.
const WCHAR *message_table_text(WORD language, DWORD code)
{
    for (UINT i = 0; i < vorn_message_table_count; ++i)
        if (vorn_message_tables[i].language == language)
            for (UINT k = 0; k < vorn_message_tables[i].count; ++k)
                if (vorn_message_tables[i].entries()[k].id == code)
                    return vorn_message_tables[i].entries()[k].text();
    return nullptr;
}

std::string with_insert(const std::u16string &text, const std::string &insert)
{
    std::string s = utf8(text);
    size_t at = s.find("%1");
    if (at != std::string::npos)
        s.replace(at, 2, insert);
    return s;
}

// The languages whose tables translate the launch-failed text, with a
// locale of each, and two that translate only the Unix-name text.
struct language_locale {
    WORD table;
    const char *locale;
};
constexpr language_locale launch_languages[] = {
    {0x0001, "ar_EG"}, {0x0003, "ca_ES"}, {0x0005, "cs_CZ"}, {0x0006, "da_DK"}, {0x0007, "de_DE"},
    {0x000a, "es_ES"}, {0x000b, "fi_FI"}, {0x000c, "fr_FR"}, {0x000e, "hu_HU"}, {0x0010, "it_IT"},
    {0x0011, "ja_JP"}, {0x0012, "ko_KR"}, {0x0013, "nl_NL"}, {0x0015, "pl_PL"}, {0x0018, "ro_RO"},
    {0x0019, "ru_RU"}, {0x001a, "hr_HR"}, {0x001d, "sv_SE"}, {0x001f, "tr_TR"}, {0x0022, "uk_UA"},
    {0x0024, "sl_SI"}, {0x0027, "lt_LT"}, {0x0404, "zh_TW"}, {0x0414, "nb_NO"}, {0x0416, "pt_BR"},
    {0x0804, "zh_CN"}, {0x0816, "pt_PT"},
};

// "grelt lsx" is one message wholly in the user's language: the two lines
// of the launch-failed text and, behind its colon, the system text from that
// language's messages file, which every language translating the first part
// carries.  The languages that keep the English launch-failed text read the
// English system text.
TEST(GreltBinary, LaunchFailureIsWhollyInTheUsersLanguage)
{
    const std::string english_text = "The file lsx cannot be found.";
    struct language_case {
        WORD table;
        std::string locale;
        bool translated;
    };
    std::vector<language_case> cases;
    for (const auto &l : launch_languages)
        cases.push_back({l.table, l.locale, true});
    cases.push_back({0x0037, "ka_GE", false});
    cases.push_back({0x8018, "ast_ES", false});
    cases.push_back({0x0409, "en_US", false});
    cases.push_back({0x0009, "en_GB", false});
    cases.push_back({0x000D, "he_IL", false});
    for (UINT i = 0; i < vorn_message_table_count; ++i) {
        WORD language = vorn_message_tables[i].language;
        bool known = language == 0x0409 || std::any_of(std::begin(launch_languages), std::end(launch_languages),
                                                       [&](const language_locale &l) { return l.table == language; });
        EXPECT_TRUE(known) << "a messages file for 0x" << std::hex << language
                           << ", a language whose launch-failed text is English";
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        const WCHAR *translation = c.translated ? message_table_text(c.table, ERROR_FILE_NOT_FOUND) : nullptr;
        if (c.translated && !translation) {
            ADD_FAILURE() << "the command carries no system texts of this language";
            continue;
        }
        const std::string error_text = translation ? with_insert(translation, "lsx") : english_text;
        if (translation) {
            EXPECT_NE(error_text, english_text) << "a translation, not the English text";
        }
        run::Options o;
        o.env = std::vector<std::string>{"LANG=" + c.locale + ".UTF-8", "PATH=/usr/bin:/bin"};
        run::Result r = run::run(grelt_bin, {"lsx"}, o);
        EXPECT_TRUE(r.exited(1)) << r.exit_code;
        EXPECT_EQ(r.out, utf8(table_text(c.table, 103)) + ": " + error_text + "\n");
    }
}

// On a pipe a failure comes in the bytes of the locale's own codeset, which
// every other program of that locale reads, not in a DOS code page.
TEST(GreltBinary, LaunchFailureInTheLocalesCodeset)
{
    const struct {
        const char *locale;
        WORD table;
        const char *charset;
    } cases[] = {
        {"ru_RU.KOI8-R", 0x0019, "KOI8-R"},
        {"de_DE.ISO-8859-1", 0x0007, "ISO-8859-1"},
        {"ru_RU.CP1251", 0x0019, "CP1251"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        const WCHAR *system_text = message_table_text(c.table, ERROR_FILE_NOT_FOUND);
        ASSERT_NE(system_text, nullptr);
        std::u16string text = system_text;
        text.replace(text.find(u"%1"), 2, u"nosuch");
        run::Options o;
        o.env = std::vector<std::string>{std::string("LANG=") + c.locale, "PATH=/usr/bin:/bin"};
        run::Result r = run::run(grelt_bin, {"/wait", "nosuch"}, o);
        EXPECT_TRUE(r.exited(1)) << r.exit_code;
        EXPECT_EQ(r.out, in_charset(c.charset, table_text(c.table, 103) + u": " + text + u"\n"));
    }
}

// A regional variant without a table of its own reads what the variant of
// the same written language reads: the whole failure, system text included,
// on a pipe and on a terminal.
TEST(GreltBinary, RegionalVariantsReadTheirWrittenLanguage)
{
    const std::pair<const char *, const char *> variants[] = {
        {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_SG", "zh_CN"}, {"nn_NO", "nb_NO"}};
    auto failure = [](const std::string &locale, bool terminal) {
        const std::string lang = "LANG=" + locale + ".UTF-8";
        if (!terminal) {
            run::Options o;
            o.env = std::vector<std::string>{lang, "PATH=/usr/bin:/bin"};
            run::Result r = run::run(grelt_bin, {"nosuchprogram"}, o);
            EXPECT_TRUE(r.exited(1)) << r.exit_code;
            return r.out;
        }
        Pty pty;
        if (pty.slave < 0)
            return std::string("<no terminal>");
        int status = run_grelt(pty.slave, {"nosuchprogram"}, {lang});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        return pty.drain();
    };
    for (const auto &[variant, written] : variants) {
        SCOPED_TRACE(variant);
        for (bool terminal : {false, true}) {
            const std::string expected = failure(written, terminal);
            EXPECT_NE(expected.rfind(utf8(english::launch_failed), 0), 0u) << "not English: " << expected;
            EXPECT_NE(expected.find("nosuchprogram"), std::string::npos) << expected;
            EXPECT_EQ(failure(variant, terminal), expected) << (terminal ? "on a terminal" : "on a pipe");
        }
    }
}

// The directory of /d is what error 267 speaks of, never the program.
TEST(GreltBinary, MissingStartDirectoryNamesNoProgramAsDirectory)
{
    run::TempDir tmp;
    run::Options o;
    o.env = std::vector<std::string>{"LANG=C", "PATH=/usr/bin:/bin"};
    run::Result r = run::run(grelt_bin, {"/d", tmp / "missing", "/wait", "ls"}, o);
    EXPECT_TRUE(r.exited(1)) << r.exit_code;
    EXPECT_EQ(r.out, utf8(english::launch_failed) + ": The directory to start in does not exist or is not a "
                                                    "directory.\n");
}

// A hostile file name on a terminal: every control that could move the
// cursor, rewrite the line or reverse it comes out as a visible symbol, so
// the terminal shows exactly the bytes written, in the order written.
TEST(GreltBinary, HostileNameOnATerminalIsShownNotObeyed)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    const std::string name = "x\rOK\bX\a\x1b[2J\xc2\x9b" "6n\xe2\x80\xae" "txt.exe";
    int status = run_grelt(pty.slave, {name}, {"LANG=C.UTF-8"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string out = pty.drain();
    const std::string shown = "x\xe2\x90\x8dOK\xe2\x90\x88X\xe2\x90\x87\xe2\x90\x9b[2J\xef\xbf\xbd" "6n\xef\xbf\xbd"
                              "txt.exe";
    EXPECT_NE(out.find(shown), std::string::npos) << out;
    EXPECT_EQ(out.rfind(utf8(english::launch_failed) + ": ", 0), 0u) << out;
    for (unsigned char c : out)
        EXPECT_TRUE(c >= 0x20 || c == '\n') << "control byte " << static_cast<int>(c);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << "no C1 control";
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << "no right-to-left override";
    EXPECT_EQ(out.back(), '\n');
}

// On a terminal of an 8-bit charset a character that is harmless as text
// can encode to a control byte: U+203A is 0x9B, CSI, in CP1252 and CP1251,
// and "›[2J" would clear the screen.  Whether the name arrives as UTF-8
// or as the charset's own byte, the terminal receives no C1 byte.
TEST(GreltBinary, NameOnAnEightBitTerminalSendsNoControlByte)
{
    const char *locales[] = {"LANG=en_US.CP1252", "LANG=ru_RU.CP1251"};
    for (const char *lang : locales) {
        for (const std::string name : {"\xe2\x80\xba[2J.txt", "\x9b[2J.txt"}) {
            SCOPED_TRACE(std::string(lang) + (name[0] == '\x9b' ? ", the byte 0x9B" : ", UTF-8"));
            Pty pty;
            ASSERT_GE(pty.slave, 0);
            int status = run_grelt(pty.slave, {name}, {lang});
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            const std::string out = pty.drain();
            EXPECT_NE(out.find("[2J.txt"), std::string::npos) << out;
            for (unsigned char c : out)
                EXPECT_TRUE((c >= 0x20 && (c < 0x7F || c > 0x9F)) || c == '\n')
                    << "control byte " << static_cast<int>(c);
        }
    }
}

// Every trace line, the layer's included, shows what comes from outside
// through the trace escaping: with every channel on, a hostile name, path,
// prog ID, directory or URI brings no control byte but the lines' own line
// feeds to standard error, and every line is a real trace line with its
// header, so none can be forged.
TEST(GreltBinary, TraceLinesCarryNoRawControlsFromOutside)
{
    run::TempDir tmp;
    const std::string hostile = "\x1b[2J\rerr:forged\b\a\x7f\xc2\x9b\xe2\x80\xae";
    const std::string document = tmp.write("note" + hostile + ".txt", "text\n");
    const std::vector<std::string> requests[] = {
        {"no-such" + hostile},
        {"/d", tmp / ("dir" + hostile), "no-such" + hostile},
        {"/unix", document},
        {"/unix", tmp / ("missing" + hostile)},
        {"/progIDOpen", "prog" + hostile + "\nerr:forged", document},
        {"https://example.invalid/" + hostile},
    };
    const std::regex header(R"(^ *[0-9]+\.[0-9]{3}:[0-9a-f]{4,}:[0-9a-f]{4,}:(fixme|err|warn|trace):[a-z]+:[A-Za-z_]+ )");
    for (const auto &args : requests) {
        SCOPED_TRACE(args[0]);
        run::Options o;
        o.env = std::vector<std::string>{"LANG=C.UTF-8", "PATH=/usr/bin:/bin", "VORNDEBUG=trace+all",
                                         "HOME=" + tmp.path(), "XDG_DATA_HOME=" + tmp / "data",
                                         "XDG_DATA_DIRS=" + tmp / "data", "XDG_CONFIG_HOME=" + tmp / "config",
                                         "XDG_CONFIG_DIRS=" + tmp / "config"};
        run::Result r = run::run(grelt_bin, args, o);
        EXPECT_TRUE(r.exited(1)) << r.exit_code;
        ASSERT_FALSE(r.err.empty()) << "trace lines were written";
        for (unsigned char c : r.err)
            ASSERT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n') << "byte " << static_cast<int>(c) << " in\n" << r.err;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(std::regex_search(line, header)) << line;
    }
}

bool strace_works()
{
    return system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

// On a terminal the usage text goes out as wide text through the console, in
// one write.
TEST(GreltBinary, UsageOnATerminalIsOneWrite)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    run::TempDir tmp;
    const bool traced = strace_works();
    const std::string trace = traced ? tmp / "trace" : "";
    int status = run_grelt(pty.slave, {"/?"}, {"LANG=C.UTF-8"}, trace);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(pty.drain(), utf8(english::usage_us));
    if (!traced)
        GTEST_SKIP() << "strace cannot trace here: the number of writes is not checked";
    std::istringstream lines(run::read_file(trace));
    int writes = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find("write(1,") != std::string::npos)
            ++writes;
    EXPECT_EQ(writes, 1) << run::read_file(trace);
}

}  // namespace

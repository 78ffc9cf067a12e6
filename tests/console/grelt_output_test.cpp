// What the user reads from grelt: the command's own routines (reached by
// compiling the command into this program, the one unit here that does so)
// and the built binary on a pipe, a file, a closed pipe and a terminal.
#include <spawn.h>
#include <sys/wait.h>

#include <iconv.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "console_support.h"
#include "run.h"
#include "tests/messages/english_texts.h"
#include "vorn/resource.h"

#include "programs/grelt/grelt.cpp"

using namespace console_test;

namespace {

const std::string grelt_bin = GRELT_BIN_DIR "/grelt";

std::string utf8(const std::u16string &s)
{
    return vorn_bytes_from_utf16(s);
}

std::u16string table_text(WORD language, UINT id)
{
    for (UINT i = 0; i < vorn_string_table_count; ++i)
        if (vorn_string_tables[i].language == language)
            for (UINT k = 0; k < vorn_string_tables[i].count; ++k)
                if (vorn_string_tables[i].entries[k].id == id)
                    return vorn_string_tables[i].entries[k].text;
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
    EXPECT_EQ(pty.drain(), "name\xe2\x90\x9b]0;owned\a\xe2\x90\x9b[2J.txt\n");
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
        {"LANG=de_DE", 0x0007, "CP850"},          // OEM code page of German
        {"LANG=ja_JP.UTF-8", 0x0011, "UTF-8"},                // a UTF-8 locale
        {"LANG=pl_PL.ISO-8859-2", 0x0015, "CP852"}, // the codeset is not the OEM code page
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

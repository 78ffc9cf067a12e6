// SPDX-License-Identifier: MIT
// Reading the command line into the launch request, and the exit code the
// command ends with after its wait, through the command's own object
// (programs/grelt/grelt.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "programs/grelt/grelt.h"
#include "support.h"
#include "tests/files/helpers.h"

using namespace grelt;

namespace {

using testing::HasSubstr;

// A null pointer becomes the visible text <null>, because building a std::u16string from null is
// undefined. It also keeps an unset field distinct from an empty string, a difference many
// expectations below depend on.
std::u16string u16(const WCHAR *s)
{
    return s ? std::u16string(s) : std::u16string(u"<null>");
}

// Runs parse_command_line on a fresh request; `args` follow the command's
// own name.  The vector keeps the argument strings alive, since the request
// points into them.
void parse(std::vector<std::u16string> &args)
{
    // Static like the name below, so the array outlives the call and the tests can read the
    // request after parse returns. The next call overwrites it, so look at one result before
    // parsing again.
    static std::vector<WCHAR *> argv;
    argv.clear();
    static std::u16string self = u"grelt";
    argv.push_back(self.data());
    for (auto &a : args)
        argv.push_back(a.data());
    // The closing null follows the C convention for argv and is not counted: {"/b", "prog"} gives
    // four entries here but an argument count of 3.
    argv.push_back(nullptr);
    // The request is a global of the included command. Without this reset, a flag, title or
    // directory from one case would leak into the next one in the same process.
    opts = {};
    parse_command_line(static_cast<int>(args.size() + 1), argv.data());
}

// One row of the option table: the arguments and the request they must produce. The trailing
// members have defaults, so a short row still asserts that directory, title and class are unset,
// rather than skipping them.
struct parse_case {
    const char *name;
    std::vector<std::u16string> args;
    // A plain launch gives 0x500. Waiting adds 0x40 for 0x540, a class adds 1 for 0x501, and /exec
    // replaces the whole value with 0x8440.
    ULONG mask;
    // Options are OR-ed together: /low (0x40) and /high (0x80) on top of the new-console bit 0x10
    // give 0xD0. /b takes only the 0x10 away, while /exec sets everything back to 0.
    DWORD flags;
    int show;
    std::u16string file;
    // Arguments after the file, joined by single blanks; one that contains a blank is quoted
    // again, so `a b` comes back as "a b" in quotes. With no arguments this is empty, not null.
    std::u16string params;
    std::u16string directory = u"<null>";
    std::u16string title = u"<null>";
    std::u16string klass = u"<null>";
    USHORT machine = 0;
    BOOL inherit = FALSE;
};

class Parse : public testing::Test {
protected:
    void SetUp() override
    {
        // Nothing the search could find: every name stays as written.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        setenv("PATH", dir.c_str(), 1);
        // No empty extension either, which would find directories.
        setenv("PATHEXT", ".COM;.EXE", 1);
    }
    // Removed with what the tests made in it when the test ends.
    run::TempDir tmp;
    // Must stay below tmp: members are initialised in order of declaration, and this one reads the
    // path of the finished temporary directory.
    std::string dir = tmp.path();
};

TEST_F(Parse, OptionTable)
{
    const parse_case cases[] = {
        {"no arguments launches cmd.exe", {}, 0x500, 0x10, 1, u"cmd.exe", u""},
        {"last of /min and /max wins", {u"/min", u"/max", u"prog"}, 0x500, 0x10, 3, u"prog", u""},
        {"options ignore case", {u"/MIN", u"prog"}, 0x500, 0x10, 2, u"prog", u""},
        {"/d glued", {u"/dC:\\work", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"C:\\work"},
        {"/d separate", {u"/d", u"C:\\work", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"C:\\work"},
        {"/d takes any value", {u"/d", u"/min", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"/min"},
        {"/dir is /d with ir", {u"/dir", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"ir"},
        {"later /d wins", {u"/da", u"/Db", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"b"},
        {"/i and its look-alikes are ignored", {u"/install", u"/I", u"prog"}, 0x500, 0x10, 1, u"prog", u""},
        // A bare name not found may still be run by the shell service:
        // no new console there either.
        {"/b drops the new console", {u"/b", u"prog"}, 0x8500, 0x0, 1, u"prog", u""},
        {"priorities accumulate", {u"/low", u"/high", u"prog"}, 0x500, 0xD0, 1, u"prog", u""},
        {"every priority", {u"/normal", u"/realtime", u"/abovenormal", u"/belownormal", u"prog"}, 0x500, 0xC130, 1, u"prog", u""},
        {"VDM options", {u"/separate", u"/shared", u"prog"}, 0x500, 0x1810, 1, u"prog", u""},
        {"/w", {u"/w", u"prog"}, 0x540, 0x10, 1, u"prog", u""},
        {"/wait", {u"/WAIT", u"prog"}, 0x540, 0x10, 1, u"prog", u""},
        {"/node and /affinity take a value", {u"/node", u"1", u"/affinity", u"0x3", u"prog"}, 0x500, 0x10, 1, u"prog", u""},
        {"/machine arm64", {u"/machine", u"ARM64", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"<null>", u"<null>", u"<null>", 0xAA64},
        {"/machine arm", {u"/machine", u"arm", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"<null>", u"<null>", u"<null>", 0x01C4},
        {"/machine x86 then amd64", {u"/machine", u"x86", u"/machine", u"amd64", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"<null>", u"<null>", u"<null>", 0x8664},
        {"/exec alone", {u"/exec"}, 0x8440, 0x0, 1, u"cmd.exe", u"", u"<null>", u"<null>", u"<null>", 0, TRUE},
        {"/exec clears earlier flags", {u"/b", u"/high", u"/exec", u"prog"}, 0x8440, 0x0, 1, u"prog", u"", u"<null>", u"<null>", u"<null>", 0, TRUE},
        {"/exec keeps window state and directory", {u"/max", u"/dX", u"/exec", u"/prog", u"/min"}, 0x8440, 0x0, 3, u"/prog", u"/min", u"X", u"<null>", u"<null>", 0, TRUE},
        {"title among options", {u"/min", u"\"my \"big\" title\"", u"prog"}, 0x500, 0x10, 2, u"prog", u"", u"<null>", u"my big title"},
        {"a lone quote is an empty title", {u"\"", u"prog"}, 0x500, 0x10, 1, u"prog", u"", u"<null>", u""},
        {"second quoted argument is the file", {u"\"t\"", u"\"x y\"", u"a"}, 0x500, 0x10, 1, u"\"x y\"", u"a", u"<null>", u"t"},
        // The quotes of `grelt "" prog` were the Unix shell's: the empty
        // argument is the empty title while none is set, the file after.
        {"empty argument among the options is the empty title", {u"", u"/wait", u"a", u"x"}, 0x540, 0x10, 1, u"a", u"x", u"<null>", u""},
        {"empty argument after a title is the file", {u"\"t\"", u"", u"a"}, 0x500, 0x10, 1, u"", u"a", u"<null>", u"t"},
        {"a second empty argument is the file", {u"", u"", u"a"}, 0x500, 0x10, 1, u"", u"a", u"<null>", u""},
        {"options behind the file are its arguments", {u"prog", u"/min", u"x"}, 0x500, 0x10, 1, u"prog", u"/min x"},
        {"/unix with a relative name searches", {u"/unix", u"prog.exe", u"a b"}, 0x500, 0x10, 1, u"prog.exe", u"\"a b\""},
        {"/progIDOpen with a relative name searches", {u"/progIDOpen", u"text/plain", u"a.txt"}, 0x501, 0x10, 1, u"a.txt", u"", u"<null>", u"<null>", u"text/plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        parse(args);
        EXPECT_EQ(opts.sei.cbSize, sizeof(SHELLEXECUTEINFOW));
        EXPECT_EQ(u16(opts.sei.lpVerb), u"open");
        EXPECT_EQ(opts.sei.fMask, c.mask);
        EXPECT_EQ(opts.creation_flags, c.flags);
        EXPECT_EQ(opts.sei.nShow, c.show);
        EXPECT_EQ(u16(opts.sei.lpFile), c.file);
        EXPECT_EQ(u16(opts.sei.lpParameters), c.params);
        EXPECT_EQ(u16(opts.sei.lpDirectory), c.directory);
        EXPECT_EQ(u16(opts.title), c.title);
        EXPECT_EQ(u16(opts.sei.lpClass), c.klass);
        EXPECT_EQ(opts.machine, c.machine);
        EXPECT_EQ(opts.cp_inherit, c.inherit);
    }
}

// An absolute Unix name after /unix or /progIDOpen is translated, in contrast to the relative
// names in the option table, which stay as written and get no directory.
TEST_F(Parse, UnixRoadTranslatesTheNameAndTakesItsDirectory)
{
    // The file has to exist, since a name that cannot be opened ends the command. The blank in it
    // shows that the translated name is stored without added quotes.
    std::string file = dir + "/Report File.txt";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::u16string dos_dir = support::dos(dir);

    std::vector<std::u16string> args = {u"/unix", vorn_utf16_from_bytes(file), u"x"};
    parse(args);
    EXPECT_EQ(u16(opts.sei.lpFile), dos_dir + u"\\Report File.txt");
    EXPECT_EQ(u16(opts.sei.lpDirectory), dos_dir);
    EXPECT_EQ(opts.sei.fMask, 0x100u);  // SEE_MASK_FLAG_NO_UI cleared
    EXPECT_EQ(u16(opts.sei.lpParameters), u"x");

    // A directory given before keeps its place.
    args = {u"/d", u"C:\\keep", u"/progIDOpen", u"org.example.Viewer", vorn_utf16_from_bytes(file)};
    parse(args);
    EXPECT_EQ(u16(opts.sei.lpDirectory), u"C:\\keep");
    EXPECT_EQ(u16(opts.sei.lpClass), u"org.example.Viewer");
    // The same 0x100 as above plus the 1 for the class. The relative /progIDOpen row of the option
    // table has 0x501, so translation again removes 0x400.
    EXPECT_EQ(opts.sei.fMask, 0x101u);

    // The root and a file in it: their directory is the root, never the
    // drive alone (which names the drive's current directory).
    args = {u"/unix", u"/"};
    parse(args);
    EXPECT_EQ(u16(opts.sei.lpFile), u"Z:\\");
    EXPECT_EQ(u16(opts.sei.lpDirectory), u"Z:\\");
    args = {u"/unix", u"/tmp"};
    parse(args);
    EXPECT_EQ(u16(opts.sei.lpFile), u"Z:\\tmp");
    EXPECT_EQ(u16(opts.sei.lpDirectory), u"Z:\\");

    // A name without a DOS name keeps its \\?\unix form, and so does its
    // directory.
    const std::string own = dir + "/p\xef\x80\xbaq";
    fd = open(own.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    args = {u"/unix", vorn_utf16_from_bytes(own)};
    parse(args);
    // Behind the prefix the Unix path keeps its forward slashes, so the directory is found by
    // cutting at the last slash, not at a backslash.
    EXPECT_EQ(u16(opts.sei.lpFile), u"\\\\?\\unix" + vorn_utf16_from_bytes(own));
    EXPECT_EQ(u16(opts.sei.lpDirectory), u"\\\\?\\unix" + vorn_utf16_from_bytes(dir));

    // Names a DOS name cannot hold as they are: the mapped DOS name, and its
    // directory, which the last backslash still marks.
    for (std::string name : {"q\"x.txt", "run-10:00/bs\\", "dir./a\"b\\", "t\tab /*?<>|. "}) {
        SCOPED_TRACE(name);
        std::string path = dir + "/" + name;
        // Creates the directories inside the name. The search starts just past the slash that
        // joins dir and name, so "run-10:00/bs\" makes run-10:00, while a name without a slash
        // makes nothing. A failed mkdir shows up in the open below.
        for (size_t slash = path.find('/', dir.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        args = {u"/unix", vorn_utf16_from_bytes(path)};
        parse(args);
        const std::u16string m = files_test::mapped(path);
        EXPECT_EQ(u16(opts.sei.lpFile), m);
        // Holds only because a backslash belonging to the Unix name, as at the end of "bs\", does
        // not appear as a backslash in the mapped form.
        EXPECT_EQ(u16(opts.sei.lpDirectory), m.substr(0, m.rfind(u'\\')));
    }
}

TEST_F(Parse, UnixNameThatCannotBeOpened)
{
    // The parser exits instead of returning. EXPECT_EXIT runs it in a child process, so the test
    // program survives, and the empty pattern accepts whatever was printed.
    std::vector<std::u16string> args = {u"/unix", u"/nonexistent/grelt/file"};
    EXPECT_EXIT(parse(args), testing::ExitedWithCode(1), "");
}

TEST_F(Parse, WrongCommandLinesEndInTheUsageText)
{
    struct usage_case {
        std::vector<std::u16string> args;
        const char *err;  // the err line on standard error, or "" for none
    };
    // Each text is a pattern searched for anywhere in standard error, so some rows give only the
    // end of the line. Messages about a missing argument use the command's own spelling: /NODE is
    // reported as /node and /progidopen as /progIDOpen.
    const usage_case cases[] = {
        {{u"/?"}, ""},
        {{u"/minimized", u"prog"}, "err:grelt:parse_command_line Unknown option 'L\"/minimized\"'"},
        {{u"/"}, "Unknown option 'L\"/\"'"},
        {{u"/d"}, "err:grelt:parse_command_line you must specify a directory path for the /d option"},
        {{u"/NODE"}, "err:grelt:is_option_with_arg missing argument for L\"/node\""},
        {{u"/affinity"}, "missing argument for L\"/affinity\""},
        {{u"/machine"}, "missing argument for L\"/machine\""},
        {{u"/unix"}, "missing argument for L\"/unix\""},
        {{u"/progidopen"}, "missing argument for L\"/progIDOpen\""},
        {{u"/machine", u"ia64", u"prog"}, ""},
        {{u"/progIDOpen", u"text/plain"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        auto args = c.args;
        EXPECT_EXIT(parse(args), testing::ExitedWithCode(1), c.err);
    }
}

TEST(ParentDir, CutsAtTheLastSeparatorAndKeepsTheRoot)
{
    const std::pair<const WCHAR *, const WCHAR *> cases[] = {
        {u"C:\\tools\\app.exe", u"C:\\tools"},
        {u"C:\\app.exe", u"C:\\"},
        {u"Z:\\", u"Z:\\"},
        {u"\\\\?\\Z:\\zz", u"\\\\?\\Z:\\"},
        {u"app.exe", u""},
        {u"\\\\server\\share\\a", u"\\\\server\\share"},
        {u"\\\\?\\unix/a/b", u"\\\\?\\unix/a"},
        {u"\\\\?\\unix/a\\b", u"\\\\?\\unix/"},
        {u"\\\\?\\unix/", u"\\\\?\\unix/"},
    };
    for (const auto &[path, parent] : cases)
        EXPECT_EQ(u16(get_parent_dir(path)), std::u16string(parent));
}

TEST(Title, DropsEveryQuote)
{
    // Inner quotes vanish as well as the outer pair, while the blanks between them stay. Titles
    // made of quotes alone give an empty string; a null result would read <null> here and fail.
    EXPECT_EQ(u16(parse_title(u"\"a \"b\" c\"")), u"a b c");
    EXPECT_EQ(u16(parse_title(u"\"")), u"");
    EXPECT_EQ(u16(parse_title(u"\"\"\"\"")), u"");
}

// Starts a program, takes its status behind the layer's back, and leaves
// the rest to the command's wait.
void wait_for_a_program_reaped_elsewhere()
{
    std::u16string program = support::dos("/bin/true"), line = u"true";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        _exit(3);
    waitpid(static_cast<pid_t>(pi.dwProcessId), nullptr, 0);
    opts.sei.hProcess = pi.hProcess;
    wait_and_exit();
}

// The program ended, and its exit code cannot be had (its status went to
// another wait): the command's own exit is a failure, never a success it
// cannot know.
TEST(WaitAndExit, AnExitCodeThatCannotBeHadIsNoSuccess)
{
    EXPECT_EXIT(wait_for_a_program_reaped_elsewhere(), testing::ExitedWithCode(1), "");
}

}  // namespace

// SPDX-License-Identifier: MIT
// Start lines in the shapes public batch files use (titles, /d, quoted
// paths with spaces and parentheses, URLs, folders, cmd /c, /wait for the
// exit code), run by the built command on a private desktop: each checks
// which program ran, with which arguments, in which directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop.h"
#include "handlers.h"
#include "support.h"

using desktop::Desktop;
using desktop::grelt;
using desktop::probe;

namespace {

using support::PrintTo;

using strings = std::vector<std::string>;

struct StartLine {
    const char *name;
    strings args;  // after grelt; {w} is the work directory, {W} its DOS name
    strings ran;   // the program's argv; "probe" is the desktop's application
    std::string cwd; // below the work directory
    int code;      // every program exits with 7
};

std::string expand(std::string s, const std::string &work)
{
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"{w}", work}, {"{W}", support::dos_bytes(work)}})
        for (size_t at; (at = s.find(key)) != std::string::npos;)
            s.replace(at, key.size(), value);
    return s;
}

class StartLines : public testing::TestWithParam<StartLine> {};

TEST_P(StartLines, RunAsTheirAuthorsMeant)
{
    const StartLine &c = GetParam();
    Desktop d;
    handlers::install(d);
    handlers::probe_copy(d, "work/app");
    d.root().mkdir("work/tools");
    handlers::probe_copy(d, "work/tools/build");
    d.root().mkdir("work/Program Files (x86)");
    d.root().mkdir("work/Program Files (x86)/App");
    handlers::probe_copy(d, "work/Program Files (x86)/App/tool");
    d.root().mkdir("work/sub dir");
    d.root().write("work/sub dir/note.txt", "text\n");

    run::Options o = d.options();
    o.set_env("PROBE_EXIT", "7").set_env("SHELL", "/bin/sh");
    strings args;
    for (const auto &a : c.args)
        args.push_back(expand(a, d.work));
    run::Result r = run::run(grelt, args, o);
    EXPECT_TRUE(r.exited(c.code)) << "exit " << r.exit_code << "\n" << r.out << r.err;
    auto report = d.await_report();
    ASSERT_TRUE(report) << r.out << r.err;
    strings ran;
    for (const auto &a : c.ran)
        ran.push_back(a == "probe" ? probe : expand(a, d.work));
    EXPECT_EQ(report->args, ran);
    EXPECT_EQ(report->cwd, desktop::real(d.work + c.cwd));
}

INSTANTIATE_TEST_SUITE_P(
    PublicScripts, StartLines,
    testing::Values(
        // start "" /wait app a
        StartLine{"empty_title", {"", "/wait", "app", "a"}, {"{w}/app", "a"}, "", 7},
        StartLine{"empty_title_quoted", {"\"\"", "/wait", "app", "a"}, {"{w}/app", "a"}, "", 7},
        StartLine{"named_title", {"\"Nightly build\"", "/wait", "app"}, {"{w}/app"}, "", 7},
        // start "Server" /min /belownormal /wait app ...
        StartLine{"options_after_title", {"\"Server\"", "/min", "/belownormal", "/wait", "app", "x y"},
                  {"{w}/app", "x y"}, "", 7},
        StartLine{"title_after_options", {"/b", "/wait", "\"Server\"", "app"}, {"{w}/app"}, "", 7},
        StartLine{"ignored_options", {"", "/affinity", "0x3", "/node", "1", "/high", "/wait", "app"}, {"{w}/app"}, "",
                  7},
        // start "" /d "%~dp0tools\" build all: the program exists only there
        StartLine{"dir_trailing_backslash", {"", "/d", "{W}\\tools\\", "/wait", "build", "all"},
                  {"{w}/tools/build", "all"}, "/tools", 7},
        StartLine{"dir_joined", {"/d{W}\\tools", "/wait", "build"}, {"{w}/tools/build"}, "/tools", 7},
        StartLine{"dir_relative", {"/D", "tools", "/wait", ".\\build"}, {"{w}/tools/build"}, "/tools", 7},
        StartLine{"dir_spaces_parentheses", {"", "/d", "{W}\\Program Files (x86)\\App", "/wait", "tool", "--flag"},
                  {"{w}/Program Files (x86)/App/tool", "--flag"}, "/Program Files (x86)/App", 7},
        // start "" "C:\Program Files (x86)\App\tool.exe" --flag "a b"
        StartLine{"program_spaces_parentheses",
                  {"", "/wait", "{W}\\Program Files (x86)\\App\\tool", "--flag", "a b"},
                  {"{w}/Program Files (x86)/App/tool", "--flag", "a b"}, "", 7},
        StartLine{"program_relative_unix", {"", "/wait", "Program Files (x86)/App/tool"},
                  {"{w}/Program Files (x86)/App/tool"}, "", 7},
        StartLine{"no_wait", {"", "app", "x"}, {"{w}/app", "x"}, "", 0},
        // start "" https://...; start .; start "" "%dir%"
        StartLine{"url", {"", "/wait", "https://example.org/run?a=1&b=2"},
                  {"probe", "web", "https://example.org/run?a=1&b=2"}, "", 7},
        StartLine{"folder_dot", {"/wait", "."}, {"probe", "folder", "{w}"}, "", 7},
        StartLine{"folder_quoted", {"", "/wait", "{W}\\sub dir"}, {"probe", "folder", "{w}/sub dir"}, "", 7},
        StartLine{"document", {"", "/wait", "sub dir\\note.txt"}, {"probe", "text", "{w}/sub dir/note.txt"}, "", 7},
        StartLine{"document_in_dir", {"", "/d", "sub dir", "/wait", "note.txt"},
                  {"probe", "text", "{w}/sub dir/note.txt"}, "/sub dir", 7},
        // start "%NAME%" /BELOWNORMAL cmd /c %*; start "" /d tools cmd /c ...
        StartLine{"cmd_rest", {"\"Dev\"", "/belownormal", "/wait", "cmd", "/c", "./app", "run", "dev server"},
                  {"./app", "run", "dev server"}, "", 7},
        StartLine{"cmd_in_dir", {"", "/d", "tools", "/b", "/wait", "cmd", "/c", "./build && exit 9"},
                  {"./build"}, "/tools", 7},
        // start "" cmd.exe /d /s /c ""app" run "dev server"": the line
        // Node's exec builds
        StartLine{"cmd_node_exec", {"", "/wait", "cmd.exe", "/d", "/s", "/c", "\"\"./app\" run \"dev server\"\""},
                  {"./app", "run", "dev server"}, "", 7},
        // start "" %COMSPEC% /c ...
        StartLine{"cmd_comspec", {"", "/wait", "C:\\WINDOWS\\system32\\cmd.exe", "/c", "./app x"}, {"./app", "x"}, "",
                  7},
        // start /b cmd /c build ^&^& exit 9, the operator a word of its own
        StartLine{"cmd_words_operator", {"", "/d", "tools", "/b", "/wait", "cmd", "/c", "./build", "&&", "exit", "9"},
                  {"./build"}, "/tools", 7},
        StartLine{"explorer_folder", {"", "/wait", "explorer", "{W}\\sub dir"}, {"probe", "folder", "{w}/sub dir"}, "",
                  7},
        // start explorer /select,"%file%", with no file manager on this
        // desktop: the folder that holds the file
        StartLine{"explorer_select", {"", "/wait", "explorer", "/select,\"sub dir\\note.txt\""},
                  {"probe", "folder", "{w}/sub dir"}, "", 7}),
    support::case_name);

} // namespace

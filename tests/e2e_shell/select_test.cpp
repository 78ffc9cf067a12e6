// SPDX-License-Identifier: MIT
// explorer /select,NAME end to end: the desktop's file manager on a private
// session bus (a real dbus-daemon, which starts the tests' own file manager
// service) is asked to show NAME; without one, the folder that holds NAME
// opens in the folder handler of the private desktop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "handlers.h"
#include "support.h"

using bus::FileManager;
using bus::SessionBus;
using desktop::Desktop;
using desktop::grelt;
using desktop::probe;

namespace {

using support::PrintTo;

using strings = std::vector<std::string>;

// The URI of a path of safe characters and blanks, the only ones the
// fixture's names hold.
std::string uri_of(const std::string &path)
{
    std::string uri = "file://";
    for (char c : path)
        uri += c == ' ' ? std::string("%20") : std::string(1, c);
    return uri;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Select : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(bus::daemon_path.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no dbus-daemon on this machine";
        ASSERT_FALSE(session.address.empty()) << "the private bus did not start";
        handlers::install(d);
        d.root().mkdir("work/sub dir");
        note = d.root().write("work/note.txt", "text\n");
        report = d.root().write("work/sub dir/report 1.txt", "text\n");
    }
    run::Options options() const
    {
        run::Options o = d.options();
        o.set_env("DBUS_SESSION_BUS_ADDRESS", session.address).set_env("VORNDEBUG", "+shell").set_env("PROBE_EXIT", "7");
        o.timeout_ms = 90000;
        return o;
    }

    Desktop d;
    SessionBus session{d};
    std::string note, report;
};

struct SelectCase {
    const char *name;
    strings args;  // after grelt; {w} is the work directory
    bool in_sub;   // the file is report 1.txt in sub dir, else note.txt
};

class SelectForms : public Select, public testing::WithParamInterface<SelectCase> {
protected:
    strings args() const
    {
        strings out;
        for (std::string a : GetParam().args) {
            if (size_t at = a.find("{w}"); at != std::string::npos)
                a.replace(at, 3, d.work);
            out.push_back(a);
        }
        return out;
    }
};

// ShowItems gets exactly the file's URI and a startup id, and the open
// succeeds without a process: /wait has nothing to wait for.
TEST_P(SelectForms, TheFileManagerShowsTheFile)
{
    FileManager manager(d, session);
    run::Result r = run::run(grelt, args(), options());
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(manager.shown(), strings{uri_of(GetParam().in_sub ? report : note)}) << r.err;
    ASSERT_EQ(manager.startup_ids().size(), 1u);
    EXPECT_FALSE(manager.startup_ids()[0].empty());
    EXPECT_FALSE(d.report()) << "the folder opened as well";
}

// Without a file manager on the bus, the folder that holds the file opens.
TEST_P(SelectForms, WithoutAFileManagerTheFolderOpens)
{
    run::Result r = run::run(grelt, args(), options());
    EXPECT_TRUE(r.exited(7)) << r.out << r.err;
    auto got = d.report();
    ASSERT_TRUE(got) << r.err;
    EXPECT_EQ(got->args, (strings{probe, "folder", GetParam().in_sub ? d.work + "/sub dir" : d.work}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SelectForms,
    testing::Values(
        SelectCase{"relative", {"/wait", "explorer", "/select,note.txt"}, false},
        SelectCase{"absolute_exe_upper", {"/wait", "EXPLORER.EXE", "/SELECT,{w}/note.txt"}, false},
        // explorer /select,"%file%", with the quotes reaching the command
        SelectCase{"quoted_name", {"/wait", "explorer", "/select,\"{w}/sub dir/report 1.txt\""}, true},
        // explorer.exe /select, "%file%"
        SelectCase{"name_as_next_word", {"/wait", "explorer.exe", "/select,", "sub dir\\report 1.txt"}, true},
        SelectCase{"with_n", {"/wait", "explorer", "/n,/select,note.txt"}, false},
        SelectCase{"in_d", {"/d", "sub dir", "/wait", "explorer", "/select,report 1.txt"}, true}),
    support::case_name);

// A file manager that refuses is no file manager: the folder opens.
TEST_F(Select, ARefusingFileManagerOpensTheFolder)
{
    FileManager manager(d, session, FileManager::Mode::refuses);
    run::Result r = run::run(grelt, {"/wait", "explorer", "/select,note.txt"}, options());
    EXPECT_TRUE(r.exited(7)) << r.out << r.err;
    EXPECT_EQ(manager.shown(), strings{uri_of(note)});
    auto got = d.report();
    ASSERT_TRUE(got) << r.err;
    EXPECT_EQ(got->args, (strings{probe, "folder", d.work}));
}

// Without any session bus the folder opens too.
TEST_F(Select, WithoutABusTheFolderOpens)
{
    run::Options o = d.options();
    o.set_env("PROBE_EXIT", "7");
    run::Result r = run::run(grelt, {"/wait", "explorer", "/select,note.txt"}, o);
    EXPECT_TRUE(r.exited(7)) << r.out << r.err;
    auto got = d.report();
    ASSERT_TRUE(got) << r.err;
    EXPECT_EQ(got->args, (strings{probe, "folder", d.work}));
}

// A file manager that never answers: the open fails within its bound
// (1460), once, although the launch retries the alias's name with the
// extensions of PATHEXT (explorer.EXE is explorer too), and nothing opens
// instead.
TEST_F(Select, AFileManagerThatNeverAnswersFailsOnce)
{
    FileManager manager(d, session, FileManager::Mode::hangs);
    support::Stopwatch timer;
    run::Result r = run::run(grelt, {"/wait", "explorer", "/select,note.txt"}, options());
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_LT(timer.elapsed().count(), 60000);
    EXPECT_NE(r.out.find("The operation timed out."), std::string::npos) << r.out;
    EXPECT_EQ(count(r.err, "the file manager did not answer"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "explorer: The operation timed out."), 1u) << r.err;
    EXPECT_FALSE(d.report());
}

// A session bus that never answers: the same bound and error, once.
TEST_F(Select, ABusThatNeverAnswersFailsOnce)
{
    bus::SilentBus silent(d);
    ASSERT_FALSE(silent.address.empty());
    run::Options o = options();
    o.set_env("DBUS_SESSION_BUS_ADDRESS", silent.address);
    support::Stopwatch timer;
    run::Result r = run::run(grelt, {"/wait", "explorer", "/select,note.txt"}, o);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_LT(timer.elapsed().count(), 60000);
    EXPECT_NE(r.out.find("The operation timed out."), std::string::npos) << r.out;
    EXPECT_EQ(count(r.err, "the session bus did not answer"), 1u) << r.err;
    EXPECT_FALSE(d.report());
}

struct BadCase {
    const char *name;
    strings args;      // after grelt
    const char *names; // what explorer's report names, or null
};

class SelectBadInput : public Select, public testing::WithParamInterface<BadCase> {};

// A clear failure, nothing shown or opened, and explorer's own report
// names the target, not the alias.
TEST_P(SelectBadInput, FailsWithoutShowingOrOpening)
{
    FileManager manager(d, session);
    run::Result r = run::run(grelt, GetParam().args, options());
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    if (GetParam().names)
        EXPECT_NE(r.err.find(std::string("explorer: The file ") + GetParam().names + " cannot be found."),
                  std::string::npos)
            << r.err;
    else
        EXPECT_NE(r.out.find("A parameter is not valid."), std::string::npos) << r.out;
    EXPECT_TRUE(manager.shown().empty());
    EXPECT_FALSE(d.report());
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, SelectBadInput,
    testing::Values(BadCase{"missing", {"/wait", "explorer", "/select,missing.txt"}, "missing.txt"},
                    BadCase{"missing_folder", {"/wait", "explorer", "nosuchdir"}, "nosuchdir"},
                    BadCase{"nothing_after", {"/wait", "explorer", "/select,"}, nullptr},
                    BadCase{"root_nothing_after", {"/wait", "explorer", "/e,/root,"}, nullptr},
                    BadCase{"quote_left_open", {"/wait", "explorer", "/select,\"note.txt"}, nullptr},
                    BadCase{"target_quote_left_open", {"/wait", "explorer", "\"sub dir"}, nullptr}),
    support::case_name);

} // namespace

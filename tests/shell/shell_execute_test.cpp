// SPDX-License-Identifier: MIT
// ShellExecuteExW called directly: what it runs itself, what it hands to the
// service library, the handle and instance it gives back, and its errors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e_shell/desktop.h"
#include "unprivileged.h"
#include "vorn/errors.h"
#include "vorn/process.h"
#include "vorn/runtime.h"
#include "vorn/shell.h"
#include "vorn/system.h"

using desktop::Desktop;

namespace {

using support::PrintTo;

std::u16string wide(const std::string &s)
{
    return vorn_utf16_from_bytes(s);
}

bool service_loaded()
{
    return run::read_file("/proc/self/maps").find("libvorn-shell.so") != std::string::npos;
}

// GIO reads the desktop once per process, so each test needs a process of
// its own (ctest runs every test case alone); the environment set here is the
// one the service library sees when it is loaded.
class ShellExecute : public testing::Test {
protected:
    void SetUp() override
    {
        if (service_loaded())
            GTEST_SKIP() << "an earlier test of this process loaded the desktop; run each test alone";
        run::Options o = d.options();
        for (const auto &[name, value] : o.changes) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        ASSERT_EQ(chdir(d.work.c_str()), 0);
    }

    // Opens `file` and, when a process came back, waits for it.
    BOOL open(const std::u16string &file, DWORD mask = SEE_MASK_NOCLOSEPROCESS, const char16_t *params = u"",
              const char16_t *directory = nullptr, const char16_t *verb = u"open", const char16_t *cls = nullptr)
    {
        info = {};
        info.cbSize = sizeof(info);
        info.fMask = mask | (cls ? SEE_MASK_CLASSNAME : 0);
        info.lpVerb = verb;
        info.lpFile = file.c_str();
        info.lpParameters = params;
        info.lpDirectory = directory;
        info.lpClass = cls;
        info.nShow = SW_SHOWNORMAL;
        BOOL ok = ShellExecuteExW(&info);
        error = GetLastError();
        exit_code = 0xdeadbeef;
        if (ok && info.hProcess) {
            EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
            GetExitCodeProcess(info.hProcess, &exit_code);
            CloseHandle(info.hProcess);
        }
        return ok;
    }
    ULONG_PTR instance() const { return reinterpret_cast<ULONG_PTR>(info.hInstApp); }

    Desktop d;
    SHELLEXECUTEINFOW info{};
    DWORD error = 0;
    DWORD exit_code = 0;
};

TEST_F(ShellExecute, ScriptRunsDirectlyWithAWaitableHandleAndNoService)
{
    std::string script = d.root().write("work/script", "#!/bin/sh\nexit 6\n", 0755);
    ASSERT_TRUE(open(wide(script)));
    EXPECT_NE(info.hProcess, nullptr);
    EXPECT_EQ(exit_code, 6u);
    EXPECT_GT(instance(), 32u);

    // Without SEE_MASK_NOCLOSEPROCESS the handle is closed, not handed over.
    ASSERT_TRUE(open(wide(script), 0));
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_FALSE(service_loaded());
}

// Only an executable ELF image or #! script runs directly; the same text
// without execute permission, or an executable file of another kind, is a
// document.
TEST_F(ShellExecute, OnlyExecutableImagesAndScriptsRunDirectly)
{
    d.probe_entry("org.example.Text", "document %f");
    d.defaults({{"text/plain", "org.example.Text"}, {"application/x-shellscript", "org.example.Text"}});
    struct {
        const char *name;
        const char *content;
        mode_t mode;
        bool direct;
    } cases[] = {
        {"runs.sh", "#!/bin/sh\nexec " GRELT_BIN_DIR "/probe direct\n", 0755, true},
        {"plain.sh", "#!/bin/sh\nexec " GRELT_BIN_DIR "/probe direct\n", 0644, false},
        {"notes.txt", "just text, marked executable\n", 0755, false},
    };
    for (const auto &c : cases) {
        d.clear_report();
        std::string path = d.root().write(std::string("work/") + c.name, c.content, c.mode);
        ASSERT_TRUE(open(wide(path))) << c.name << " error " << error;
        auto report = d.report();
        ASSERT_TRUE(report) << c.name;
        EXPECT_EQ(report->args.at(1), c.direct ? "direct" : "document") << c.name;
    }
}

TEST_F(ShellExecute, BareNamesFindAliasesThenTheUnixPath)
{
    setenv("PATH", GRELT_BIN_DIR, 1);
    setenv("SHELL", "/bin/sh", 1);
    ASSERT_TRUE(open(u"probe", SEE_MASK_NOCLOSEPROCESS, u"one \"two three\""));
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args, (std::vector<std::string>{desktop::probe, "one", "two three"}));

    // The interpreter's own switch for one command line is the shell's -c.
    struct {
        const char16_t *name, *parameters;
        DWORD code;
    } aliases[] = {
        {u"Cmd.Exe", u"-c \"exit 9\"", 9},
        {u"cmd", u"/c \"exit 4\"", 4},
        {u"CMD.EXE", u"  /C \"exit 5\"", 5},
        {u"C:\\Windows\\system32\\cmd.exe", u"/d /s /c \"exit 3\"", 3},
    };
    for (const auto &a : aliases) {
        ASSERT_TRUE(open(a.name, SEE_MASK_NOCLOSEPROCESS, a.parameters));
        EXPECT_EQ(exit_code, a.code) << vorn_bytes_from_utf16(a.parameters);
    }
    EXPECT_FALSE(service_loaded());
}

// The launch retries a failed name with extensions appended: explorer.EXE
// after explorer is the same program, which answers as it did without
// asking the file manager or the bus again.  Any other request asks again.
TEST_F(ShellExecute, ExplorerAnswersItsOwnRetryWithoutAskingAgain)
{
    d.probe_entry("org.example.Files", "folder %f");
    d.defaults({{"inode/directory", "org.example.Files"}});
    EXPECT_FALSE(open(u"explorer", SEE_MASK_NOCLOSEPROCESS, u"later"));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    d.root().mkdir("work/later");
    EXPECT_FALSE(open(u"explorer.EXE", SEE_MASK_NOCLOSEPROCESS, u"later"));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(d.report());

    ASSERT_TRUE(open(u"explorer", SEE_MASK_NOCLOSEPROCESS, u"later")) << error;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args.at(1), "folder");
    EXPECT_EQ(desktop::real(report->args.at(2)), desktop::real(d.work + "/later"));
}

TEST_F(ShellExecute, NewSessionUnlessNoConsole)
{
    setenv("PATH", GRELT_BIN_DIR, 1);
    for (DWORD mask : {DWORD(0), SEE_MASK_NO_CONSOLE}) {
        d.clear_report();
        ASSERT_TRUE(open(u"probe", SEE_MASK_NOCLOSEPROCESS | mask));
        auto report = d.report();
        ASSERT_TRUE(report);
        if (mask || run::terminal_foreground())
            EXPECT_EQ(report->sid, getsid(0));
        else
            EXPECT_EQ(report->sid, report->pid);
    }
}

// A relative name is looked for in lpDirectory first, and the application
// runs there.
TEST_F(ShellExecute, DocumentInTheGivenDirectoryWithParametersPassedLiterally)
{
    d.probe_entry("org.example.Text");
    d.defaults({{"text/plain", "org.example.Text"}});
    std::string dir = d.root().mkdir("elsewhere");
    std::string note = d.root().write("elsewhere/note.txt", "text\n");
    ASSERT_TRUE(open(u"note.txt", SEE_MASK_NOCLOSEPROCESS, u"100% \"$HOME `x`\" back\\slash \"quote\\\"d\"",
                     wide(dir).c_str()))
        << error;
    EXPECT_TRUE(service_loaded());
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args,
              (std::vector<std::string>{desktop::probe, note, "100%", "$HOME `x`", "back\\slash", "quote\"d"}));
    EXPECT_EQ(report->cwd, desktop::real(dir));

    // Bytes that are no UTF-8 cannot be written into a desktop entry.
    EXPECT_FALSE(open(u"note.txt", SEE_MASK_NOCLOSEPROCESS, u"\xdcff", wide(dir).c_str()));
    EXPECT_EQ(error, ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(ShellExecute, DocumentWithoutWaitGivesNoHandle)
{
    d.probe_entry("org.example.Text");
    d.defaults({{"text/plain", "org.example.Text"}});
    d.root().write("work/note.txt", "text\n");
    ASSERT_TRUE(open(u"note.txt", 0));
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_GT(instance(), 32u);
    EXPECT_TRUE(d.await_report());
}

// GIO watches the application directories so that a program that lives on
// sees the associations change; ending such an instance makes the kernel
// wait a grace period, which a caller that ends after the open (it says so
// with SEE_MASK_NOASYNC, as the command does) would wait for at its end.
// Its watches are ended during the open; a caller that lives on keeps its
// own, and an instance of the caller's own is never touched.
struct WatchCase {
    const char *name;
    DWORD mask;
    bool gio_watches; // GIO's instance still watches after the open
};

class DirectoryWatches : public ShellExecute, public testing::WithParamInterface<WatchCase> {};

TEST_P(DirectoryWatches, StayOnlyForACallerThatLivesOn)
{
    const WatchCase &c = GetParam();
    d.probe_entry("org.example.Text");
    d.defaults({{"text/plain", "org.example.Text"}});
    d.root().write("work/note.txt", "text\n");
    const int own = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_GE(inotify_add_watch(own, d.work.c_str(), IN_CREATE), 0);

    ASSERT_TRUE(open(u"note.txt", SEE_MASK_NOCLOSEPROCESS | c.mask)) << error;
    std::map<int, int> instances = desktop::inotify_watches(getpid());
    EXPECT_EQ(instances[own], 1) << "the caller's own watch";
    instances.erase(own);
    ASSERT_EQ(instances.size(), 1u) << "GIO's instance";
    if (c.gio_watches)
        EXPECT_GT(instances.begin()->second, 0);
    else
        EXPECT_EQ(instances.begin()->second, 0);
    close(own);
}

INSTANTIATE_TEST_SUITE_P(Callers, DirectoryWatches,
                         testing::Values(WatchCase{"LivesOn", 0, true},
                                         WatchCase{"EndsAfter", SEE_MASK_NOASYNC, false}),
                         support::case_name);

TEST_F(ShellExecute, UriSchemesAndDrives)
{
    d.probe_entry("org.example.Mail", "%u");
    d.defaults({{"x-scheme-handler/mailto", "org.example.Mail"}, {"x-scheme-handler/a1", "org.example.Mail"}});
    for (const char16_t *uri : {u"mailto:someone@example.invalid", u"MAILTO:x", u"a1:x"}) {
        d.clear_report();
        ASSERT_TRUE(open(uri)) << vorn_bytes_from_utf16(uri);
        auto report = d.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->args.at(1), vorn_bytes_from_utf16(uri));
    }
    // One letter and a colon is a drive, and only Z: exists.
    EXPECT_FALSE(open(u"C:\\x.txt"));
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

struct FailureCase {
    const char *name;
    const char16_t *file;
    const char16_t *verb;
    const char16_t *directory;
    const char16_t *cls;
    DWORD error;
};

TEST_F(ShellExecute, Failures)
{
    d.probe_entry("org.example.Text");
    d.defaults({{"text/plain", "org.example.Text"}});
    d.root().write("work/note.txt", "text\n");
    d.root().write("work/data.unknownext", std::string("\x01\x02\x00\xff", 4));
    const FailureCase cases[] = {
        {"missing file", u"absent.txt", u"open", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
        {"missing directory", u"no-dir\\absent.txt", u"open", nullptr, nullptr, ERROR_PATH_NOT_FOUND},
        {"bare name found nowhere", u"no-such-program-anywhere", u"open", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
        {"no application", u"data.unknownext", u"open", nullptr, nullptr, ERROR_NO_ASSOCIATION},
        {"no handler for the scheme", u"x-none:thing", u"open", nullptr, nullptr, ERROR_NO_ASSOCIATION},
        {"unknown prog ID", u"note.txt", u"open", nullptr, u"org.example.Absent", ERROR_NO_ASSOCIATION},
        {"unknown MIME prog ID", u"note.txt", u"open", nullptr, u"text/x-nothing", ERROR_NO_ASSOCIATION},
        {"other verb", u"note.txt", u"print", nullptr, nullptr, ERROR_NO_ASSOCIATION},
        {"missing working directory", u"note.txt", u"open", u"Z:\\no\\such\\dir", nullptr, ERROR_DIRECTORY},
        {"empty name", u"", u"open", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(open(c.file, SEE_MASK_NOCLOSEPROCESS, u"", c.directory, c.verb, c.cls)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_LE(instance(), 32u) << c.name;
        EXPECT_EQ(info.hProcess, nullptr) << c.name;
    }
    EXPECT_FALSE(d.report()) << "nothing may have run";
}

TEST_F(ShellExecute, UnreadableDocumentIsAccessDenied)
{
    d.probe_entry("org.example.Text");
    d.defaults({{"text/plain", "org.example.Text"}});
    d.root().write("work/secret.txt", "text\n", 0);
    // Root reads every file: as root the open is made by nobody, who owns
    // the desktop and still may not read the document.
    unprivileged::Verdict v = unprivileged::in_child([&] {
        if (geteuid() == 0) {
            std::string why = unprivileged::become_nobody({d.root().path()}, {GRELT_SHELL_DIR "/libvorn-shell.so"});
            if (!why.empty())
                return unprivileged::Verdict::cannot_check(why);
        }
        if (open(u"secret.txt"))
            return unprivileged::Verdict::fail("the unreadable document was opened");
        if (error != ERROR_ACCESS_DENIED)
            return unprivileged::Verdict::fail("error " + std::to_string(error) + ", not ERROR_ACCESS_DENIED");
        return unprivileged::Verdict{};
    });
    if (v.kind == unprivileged::Verdict::cannot)
        GTEST_SKIP() << v.text;
    EXPECT_EQ(v.kind, unprivileged::Verdict::passed) << v.text;
}

} // namespace

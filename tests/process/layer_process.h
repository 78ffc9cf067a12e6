// SPDX-License-Identifier: MIT
// What the layer tests of the process area share: the probe, environment
// settings for the children of one test, a process started through
// CreateProcessW that ends with the test, and the ways the layer may start
// a process, for tests that run on each.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "vorn/errors.h"
#include "vorn/process.h"
#include "vorn/runtime.h"
#include "vorn/system.h"
#include "vorn/testing.h"

namespace layer_process {

inline const std::string probe = GRELT_BIN_DIR "/probe";

// Sets environment variables for the children of one test and restores them.
class scoped_env {
public:
    scoped_env &set(const char *name, const std::string &value)
    {
        const char *old = getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        setenv(name, value.c_str(), 1);
        return *this;
    }
    ~scoped_env()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A process started through CreateProcessW; a test that does not wait for it
// leaves it ended, reaped and its handles closed.
struct started_process {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION pi{};

    started_process() = default;
    started_process(const started_process &) = delete;
    ~started_process()
    {
        if (ok) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
            // The exit code is collected when asked for: closing the handle
            // alone would leave a zombie to the tests that follow.
            DWORD code;
            GetExitCodeProcess(pi.hProcess, &code);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
    pid_t pid() const { return static_cast<pid_t>(pi.dwProcessId); }
    DWORD wait_exit_code() const
    {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        DWORD code = 0xdeadbeef;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        return code;
    }
};

struct start_options {
    DWORD flags = 0;
    BOOL inherit = FALSE;
    const WCHAR *directory = nullptr;
    USHORT machine = 0;          // a PROC_THREAD_ATTRIBUTE_MACHINE_TYPE when not 0
    std::u16string application;  // DOS name; the probe when empty
};

// Starts the image with `command_line` as CreateProcessW takes it.
inline void start(started_process &l, std::u16string command_line, const start_options &o = {})
{
    std::u16string app = o.application.empty() ? support::dos(probe) : o.application;
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(STARTUPINFOW);
    std::vector<unsigned char> list_block(1024);
    DWORD flags = o.flags;
    USHORT machine = o.machine;
    if (machine) {
        SIZE_T size = list_block.size();
        auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_block.data());
        EXPECT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
        EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MACHINE_TYPE, &machine, sizeof machine,
                                              nullptr, nullptr));
        si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        si.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    SetLastError(0);
    l.ok = CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, o.inherit, flags, nullptr, o.directory,
                          &si.StartupInfo, &l.pi);
    l.error = l.ok ? 0 : GetLastError();
}

// Whether this process has a child, running or ended and not yet reaped.
// Without one, a start that failed left nothing behind: neither a program
// that runs nor a zombie that nobody collects.
inline bool has_children()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

// --- the start strategies --------------------------------------------------
// The layer starts children the fast way (a clone that shares our memory,
// handles that hold pidfds), or, where the system refuses that, forked
// copies that report through a pipe.  Tests of starting and waiting run on
// each way the layer can be in, set through its seams.
struct start_strategy {
    const char *name;
    // The whole fallback, as on a kernel without pidfds: forked children,
    // handles that hold the pid alone.
    bool forced_fallback;
    // The fast clone runs on a copy of our memory, as under valgrind: the
    // first start must find that out and start again the forked way, and
    // every later one is forked, with pidfds still.
    bool forking_vfork;

    // Whether a process handle holds a pidfd (else the pid alone).
    bool pidfd_handles() const { return !forced_fallback; }
};

inline const start_strategy native{"Native", false, false};
inline const start_strategy forced_fallback{"ForcedFallback", true, false};
inline const start_strategy forking_vfork{"ForkingVfork", false, true};

inline void PrintTo(const start_strategy &s, std::ostream *os)
{
    *os << s.name;
}

// The name of an instantiation's test: the strategy's.
inline std::string strategy_name(const testing::TestParamInfo<start_strategy> &info)
{
    return info.param.name;
}

// A test on one start strategy.  The probes' reports go nowhere unless a
// test asks for them; the layer is left as it was found, failed or not.
class on_strategy : public testing::TestWithParam<start_strategy> {
protected:
    void SetUp() override
    {
        quiet_.set("PROBE_QUIET", "1");
        vorn_process_force_fallback(GetParam().forced_fallback);
        vorn_process_emulate_forking_vfork(GetParam().forking_vfork);
    }
    void TearDown() override
    {
        vorn_process_emulate_forking_vfork(false);
        vorn_process_force_fallback(false);
    }

private:
    scoped_env quiet_;
};

}  // namespace layer_process

// SPDX-License-Identifier: MIT
// What the layer tests of the process area share: the probe's DOS name,
// environment settings for the children of one test, and a process started
// through CreateProcessW that ends with the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/process.h"
#include "vorn/runtime.h"
#include "vorn/system.h"

namespace layer_process {

inline std::u16string dos(const std::string &unix_path)
{
    return u"Z:" + vorn_utf16_from_bytes(unix_path);
}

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
// leaves it ended and its handles closed.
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

}  // namespace layer_process

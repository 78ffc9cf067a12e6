// SPDX-License-Identifier: MIT
// Whether the kill-on-close job of a command holds its program yet: from
// then on SIGKILL of the command ends the program too.  The kernel holds it
// by a pipe whose two ends the command has open, both driven by signals; a
// watchdog holds it by a pidfd of the program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "support.h"
#include "tests/process/probe_report.h"

namespace job_ready {

// Whether `command` has both ends of one pipe open with O_ASYNC set (the
// "flags:" line of fdinfo, in octal).
inline bool kernel_holds(pid_t command)
{
    const std::string fdinfo = "/proc/" + std::to_string(command) + "/fdinfo/";
    std::map<std::string, int> armed_ends;
    bool found = false;
    for (const auto &[fd, target] : process_checks::descriptor_links(std::to_string(command))) {
        if (target.compare(0, 5, "pipe:") != 0)
            continue;
        for (const auto &l : probe_report(support::read_file(fdinfo + fd)).lines)
            if (l.compare(0, 6, "flags:") == 0 && (std::strtoul(l.c_str() + 6, nullptr, 8) & O_ASYNC))
                found |= ++armed_ends[target] == 2;
    }
    return found;
}

// Whether the job of `command` holds `program`, by the kernel or by a
// watchdog (a process other than the command with a pidfd of the program).
inline bool job_holds(pid_t command, pid_t program)
{
    return kernel_holds(command) || process_checks::find_pidfd_holder(program, command) != 0;
}

// Waits until it does; a failure of the test where it never does.
inline bool wait_until_job_holds(pid_t command, pid_t program,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                                 const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    return support::eventually([&] { return job_holds(command, program); }, timeout,
                               "the command's job to hold pid " + std::to_string(program), file, line);
}

}  // namespace job_ready

// SPDX-License-Identifier: MIT
// Starting the built command under hostile conditions (run.h sets them up in
// the child between fork and exec): the probe as the command finds it, its
// report, and whether a process it left has ended.
//
// GRELT_UNDER_TEST, when set, names the program started in place of the
// built command (a wrapper that runs it under valgrind, for instance).
#pragma once

#include <string>
#include <vector>

#include "run.h"
#include "support.h"

namespace faults {

// The probe as the command is given it: a bare name, found along PATH
// (an absolute Unix name would read as an option; it goes behind /unix).
inline const std::string probe = "probe";
inline const std::string probe_path = GRELT_BIN_DIR "/probe";
inline const std::string search_path = GRELT_BIN_DIR ":/usr/bin:/bin";

// Runs the command (or its wrapper) with `args`.
inline run::Result launch(const std::vector<std::string> &args, const run::Options &o)
{
    return run::run(support::grelt_under_test(), args, o);
}

// The probe's report as key -> values lines.
inline std::vector<std::string> report_lines(const std::string &report, const std::string &key)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < report.size()) {
        size_t nl = report.find('\n', pos);
        std::string line = report.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            lines.push_back(line.substr(key.size() + 1));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return lines;
}

// State of a process from /proc: 0 when it no longer exists.
inline char process_state(pid_t pid)
{
    std::string stat = run::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
        return 0;
    return stat[paren + 2];
}

// Gone, or a zombie that only its new parent can reap: either way ended.
inline bool process_ended(pid_t pid)
{
    char st = process_state(pid);
    return st == 0 || st == 'Z' || st == 'X';
}

}  // namespace faults

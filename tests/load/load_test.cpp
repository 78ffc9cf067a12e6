// SPDX-License-Identifier: MIT
// Many launches, one after another and all at once: `grelt /b /wait probe`
// with a code of its own for every launch.  Each exit code must come back,
// no program may see a descriptor beyond 0, 1 and 2, and afterwards no child
// of this test and no probe of this run may be left, running or zombie.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run.h"
#include "support.h"

namespace {

std::string grelt()
{
    return support::grelt_under_test();
}

// Every probe of this test run carries this argument, so a stray one can be
// found in /proc.
const std::string marker = "grelt-load-" + std::to_string(getpid());

run::Options options(int code)
{
    run::Options o;
    o.set_env("PATH", GRELT_BIN_DIR ":/usr/bin:/bin").set_env("LANG", "C");
    o.set_env("PROBE_EXIT", std::to_string(code));
    o.timeout_ms = 60000;
    return o;
}

// The descriptors the probe reported, as "N target" strings.
std::vector<std::string> descriptors(const std::string &report)
{
    std::vector<std::string> fds;
    size_t pos = 0;
    while ((pos = report.find("\nfd ", pos)) != std::string::npos) {
        pos += 4;
        fds.push_back(report.substr(pos, report.find('\n', pos) - pos));
    }
    return fds;
}

// Checks one finished launch; false (with a failure recorded) when wrong.
bool check(const run::Result &r, int code, int i)
{
    if (!r.exited(code)) {
        ADD_FAILURE() << "launch " << i << ": expected exit " << code << ", got " << r.exit_code << " signal "
                      << r.signal << (r.timed_out ? " (timed out)" : "") << "\n" << r.err;
        return false;
    }
    std::vector<std::string> fds = descriptors(r.out);
    if (fds.size() != 3 || fds[0].compare(0, 2, "0 ") || fds[1].compare(0, 2, "1 ") || fds[2].compare(0, 2, "2 ")) {
        std::string all;
        for (const auto &f : fds)
            all += "\n  fd " + f;
        ADD_FAILURE() << "launch " << i << ": the program got other descriptors than 0, 1 and 2:" << all;
        return false;
    }
    return true;
}

// Children of this process still in the process table, and processes whose
// command line carries this run's marker.
void expect_nothing_left()
{
    const pid_t self = getpid();
    std::vector<std::string> left;
    DIR *d = opendir("/proc");
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        std::string stat = run::read_file(dir + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 4 < stat.size()) {
            char state = stat[paren + 2];
            long ppid = strtol(stat.c_str() + paren + 4, nullptr, 10);
            if (ppid == self)
                left.push_back(std::string(e->d_name) + " (child, state " + state + ")");
        }
        std::string cmdline = run::read_file(dir + "/cmdline");
        if (cmdline.find(marker) != std::string::npos && atoi(e->d_name) != self)
            left.push_back(std::string(e->d_name) + " (a probe of this run)");
    }
    closedir(d);
    for (const auto &p : left)
        ADD_FAILURE() << "left behind: " << p;
}

TEST(Load, ThousandSequentialLaunches)
{
    int failures = 0;
    for (int i = 0; i < 1000 && failures < 5; ++i) {
        const int code = i % 256;
        run::Result r = run::run(grelt(), {"/b", "/wait", "probe", marker, std::to_string(i)}, options(code));
        if (!check(r, code, i))
            ++failures;
    }
    expect_nothing_left();
}

TEST(Load, TwoHundredConcurrentLaunches)
{
    // Two pipes stay open per running launch.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1024 && rl.rlim_max >= 1024) {
        rl.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<run::Child> children;
    for (int i = 0; i < 200; ++i) {
        // Each program lingers a little, so the 200 commands and programs
        // overlap.
        run::Options o = options((i * 7 + 1) % 256);
        o.set_env("PROBE_SLEEP", "300");
        children.push_back(run::spawn(grelt(), {"/b", "/wait", "probe", marker, std::to_string(i)}, o));
    }
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
        run::Result r = children[i].wait();
        if (failures < 5 && !check(r, (i * 7 + 1) % 256, i))
            ++failures;
    }
    children.clear();
    expect_nothing_left();
}

}  // namespace

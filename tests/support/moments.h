// SPDX-License-Identifier: MIT
// The built command signalled at random moments of its start, many times
// over, a few commands side by side so that the whole stays short.  What a
// test asserts is the end state, never a time: every process started here
// carries a mark in its environment, which whatever it starts inherits, and
// once the commands have ended no process with the mark may remain.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "support.h"
#include "tests/process/probe_report.h"

struct moments {
    std::string name = "GRELT_MOMENT";
    std::string value = std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::mt19937 random{std::random_device{}()};
    std::deque<run::Child> running;
    // At most this many commands run at once.
    size_t side_by_side = 8;

    // `o` with the mark.
    run::Options marked(run::Options o) const
    {
        o.set_env(name, value);
        return o;
    }
    // A moment between 0 and `most` from now.
    std::chrono::microseconds moment(std::chrono::microseconds most)
    {
        return std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, static_cast<long>(most.count()))(random));
    }
    // Starts `program` with `args` and `o` (marked), and signals it `sig`
    // between 0 and `most` after `ready` says it has started (by default the
    // return of its exec).  The oldest command is collected, and given to
    // `check`, whenever too many run.
    template <typename Check>
    void start(const std::string &program, const std::vector<std::string> &args, const run::Options &o, int sig,
               std::chrono::microseconds most, Check check, bool (*ready)(pid_t) = nullptr)
    {
        run::Child c = run::spawn(program, args, marked(o));
        if (ready)
            support::eventually([&] { return ready(c.pid()); }, std::chrono::seconds(10), "the command to start");
        std::this_thread::sleep_for(moment(most));
        c.signal(sig);
        running.push_back(std::move(c));
        if (running.size() >= side_by_side)
            check(collect());
    }
    run::Result collect()
    {
        run::Result r = running.front().wait();
        running.pop_front();
        return r;
    }
    template <typename Check>
    void collect_all(Check check)
    {
        while (!running.empty())
            check(collect());
    }
    // Whether nothing with the mark is left, once every command has ended:
    // a program the kernel kills is gone soon, but not at once.  Whatever is
    // left is killed.
    bool nothing_left() const
    {
        const std::string entry = name + "=" + value;
        const bool none = support::eventually(
            [&] { return process_checks::processes_with_env(entry).empty(); }, std::chrono::seconds(10),
            "no process with " + entry);
        for (pid_t pid : process_checks::processes_with_env(entry))
            kill(pid, SIGKILL);
        return none;
    }
};

// SPDX-License-Identifier: MIT
// A program with a console of its own that nobody waits for, started through
// the layer by a job that stays on: a background job of the same session,
// which the terminal stops when it reads while its starter runs.  Once the
// starter has ended, the kernel treats the program's group as any orphaned
// job: a stopped one gets SIGHUP and SIGCONT, and a read fails.  Run on each
// way the layer may start a child.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "job_shell.h"
#include "run.h"
#include "support.h"
#include "tests/process/layer_process.h"

namespace {

class UnwaitedOnTheTerminal : public testing::TestWithParam<layer_process::start_strategy> {};

INSTANTIATE_TEST_SUITE_P(Strategy, UnwaitedOnTheTerminal,
                         testing::Values(layer_process::native, layer_process::forced_fallback,
                                         layer_process::forking_vfork),
                         layer_process::strategy_name);

TEST_P(UnwaitedOnTheTerminal, ReaderStopsAndTheOrphanedJobIsHungUp)
{
    struct {
        const char *reader;
        const char *record;  // what the reader writes once its read returns
    } cases[] = {
        {"read x; echo \"read:$?\" > rec\n", ""},                  // ended by the hangup
        {"trap '' HUP; read x; echo \"read:$?\" > rec\n", "read:1\n"},  // continued, the read fails
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reader);
        run::TempDir dir;
        dir.write("reader.sh", c.reader);
        const layer_process::start_strategy strategy = GetParam();
        job_shell::session s(job_shell::placement::foreground, [&] {
            vorn_process_force_fallback(strategy.forced_fallback);
            vorn_process_emulate_forking_vfork(strategy.forking_vfork);
            const std::u16string where = support::dos(dir.path());
            layer_process::start_options o;
            o.flags = CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP;
            o.application = support::dos("/bin/sh");
            o.directory = where.c_str();
            layer_process::started_process reader;
            layer_process::start(reader, u"sh reader.sh", o);
            if (!reader.ok)
                _exit(2);
            // Stopped by the terminal as it reads, with its starter still on.
            const bool stopped = support::eventually([&] { return job_shell::session::state(reader.pid()) == 'T'; },
                                                     std::chrono::seconds(10), "the reader to stop");
            dir.write("pgid", std::to_string(getpgid(reader.pid())) + "\n");
            ExitProcess(stopped ? 0 : 3);
        });
        const std::string end = s.event();
        ASSERT_EQ(end.rfind("exit 0 0", 0), 0u) << end << " (2: no start, 3: the reader did not stop)";
        EXPECT_NE(run::read_file(dir / "pgid"), std::to_string(s.job()) + "\n");
        EXPECT_TRUE(support::eventually([&] { return s.members().empty(); }, std::chrono::seconds(10),
                                        "the orphaned reader to end"));
        EXPECT_EQ(run::read_file(dir / "rec"), c.record);
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Cost of trace statements.
//
// A statement of a disabled class must cost no more than a test of a byte:
// BM_DisabledTraceStatement runs the same loop as BM_PlainByteTest with a
// trace statement in place of the plain test, and the ratio of the two is
// printed at the end (target: at most 1.2).  BM_EnabledLineToDevNull is one
// err line, header and message, written to /dev/null.
//
//   build/default/bin/bench_trace --benchmark_repetitions=20
//       --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
// (one command line)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(grelt);

namespace {

// A byte in memory like a channel's flags, with the err and fixme bits set,
// and a call out of line behind its test, as a statement has.
unsigned char plain_flags = 3;
int hits = 0;

__attribute__((noinline)) void count_hit(int value)
{
    hits += value;
    benchmark::ClobberMemory();
}

void BM_PlainByteTest(benchmark::State &state)
{
    benchmark::DoNotOptimize(&plain_flags);
    int i = 0;
    for (auto _ : state) {
        if (__builtin_expect((plain_flags >> 3) & 1, 0))
            count_hit(i);
        // Reload the byte on every pass, as a statement must.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_PlainByteTest);

void BM_DisabledTraceStatement(benchmark::State &state)
{
    unsetenv("VORNDEBUG");
    // The first statement caches the default flags (trace off) in the byte.
    TRACE("warm-up\n");
    if (__vorn_dbch_grelt.flags != 3) {
        state.SkipWithError("the flags byte was not cached");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        TRACE("iteration %d of %s\n", i, "the loop");
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_DisabledTraceStatement);

void BM_EnabledLineToDevNull(benchmark::State &state)
{
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int saved = dup(2);
    dup2(null_fd, 2);
    int i = 0;
    for (auto _ : state)
        ERR("iteration %d of %s\n", ++i, "the loop");
    dup2(saved, 2);
    close(saved);
    close(null_fd);
}
BENCHMARK(BM_EnabledLineToDevNull);

// The console report, then the ratio of the disabled statement to the plain
// test, from the mean real time of the repetitions of each.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            Mean &mean = means_[run.run_name.function_name];
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "mean")
                    mean.aggregate = run.GetAdjustedRealTime();
            } else {
                mean.sum += run.GetAdjustedRealTime();
                mean.count += 1;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double plain = means_["BM_PlainByteTest"].value(), traced = means_["BM_DisabledTraceStatement"].value();
        if (plain > 0 && traced > 0)
            printf("disabled statement / plain byte test: %.3f (target at most 1.2)\n", traced / plain);
    }

private:
    struct Mean {
        double sum = 0;
        int count = 0;
        double aggregate = 0;
        double value() const { return aggregate > 0 ? aggregate : count ? sum / count : 0; }
    };
    std::map<std::string, Mean> means_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

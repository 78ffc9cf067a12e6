// SPDX-License-Identifier: MIT
// Many processes at once: a reference command and the commands compared
// with it each run RUNS times with JOBS of them in flight at any moment, one
// command after the other in a batch (the order alternating from batch to
// batch), and each command's throughput is divided by the reference's of
// the same batch.  Whatever else the machine does in a batch slows both
// alike, as in bench_pair.
//
//   bench_parallel [-j JOBS] [-n RUNS] [-b BATCHES] -- REF [ARG...] -- CMD [ARG...] [-- CMD ...]
//
// The report gives, per command, the minimum, median and maximum over the
// batches of its throughput over the reference's (above 1 is faster), and
// the median over the batches of its 50th and 90th percentile wall time
// from start to reaping.  Output and error of the commands go to
// /dev/null; a command that fails stops the benchmark.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"

using bench::median;

namespace {

struct command {
    std::vector<char *> argv;  // null-terminated
    std::string text;
    std::vector<double> throughput_ratios, p50, p90;
};

struct batch_result {
    double throughput;  // runs per second
    double p50, p90;    // seconds
};

int null_fd = -1;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

pid_t start(const command &c)
{
    return bench::start_quietly("bench_parallel", c.argv.data(), c.text, null_fd);
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

batch_result run_batch(const command &c, long jobs, long runs)
{
    std::unordered_map<pid_t, double> started;
    std::vector<double> times;
    long launched = 0;
    const double begin = now();
    while (static_cast<long>(times.size()) < runs) {
        while (launched < runs && static_cast<long>(started.size()) < jobs) {
            const double t = now();
            started.emplace(start(c), t);
            ++launched;
        }
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            std::perror("bench_parallel: waitpid");
            std::exit(2);
        }
        const double end = now();
        auto it = started.find(pid);
        if (it == started.end())
            continue;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "bench_parallel: '%s' failed (status 0x%x)\n", c.text.c_str(),
                         static_cast<unsigned>(status));
            std::exit(2);
        }
        times.push_back(end - it->second);
        started.erase(it);
    }
    const double wall = now() - begin;
    return {static_cast<double>(runs) / wall, percentile(times, 0.5), percentile(times, 0.9)};
}

void usage()
{
    std::fputs("usage: bench_parallel [-j JOBS] [-n RUNS] [-b BATCHES] -- REF [ARG...] -- CMD [ARG...] [-- CMD ...]\n",
               stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    long jobs = 15, runs = 300, batches = 5;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc)
            usage();
        char *end;
        long value = std::strtol(argv[i + 1], &end, 10);
        if (*end || value < 1)
            usage();
        if (!std::strcmp(argv[i], "-j"))
            jobs = value;
        else if (!std::strcmp(argv[i], "-n"))
            runs = value;
        else if (!std::strcmp(argv[i], "-b"))
            batches = value;
        else
            usage();
    }
    std::vector<command> commands = bench::read_commands<command>(argc, argv, i, usage);
    for (auto &c : commands)
        c.argv.push_back(nullptr);
    null_fd = bench::open_null("bench_parallel");

    const size_t n = commands.size();
    std::vector<batch_result> results(n);
    for (long b = 0; b < batches; ++b) {
        // A short warm-up of each, untimed, then the timed runs.
        for (size_t k = 0; k < n; ++k)
            run_batch(commands[k], jobs, jobs);
        for (size_t k = 0; k < n; ++k) {
            size_t which = b % 2 ? n - 1 - k : k;
            results[which] = run_batch(commands[which], jobs, runs);
        }
        for (size_t k = 0; k < n; ++k) {
            commands[k].throughput_ratios.push_back(results[k].throughput / results[0].throughput);
            commands[k].p50.push_back(results[k].p50);
            commands[k].p90.push_back(results[k].p90);
        }
    }

    std::printf("%ld at once, %ld runs a batch, %ld batches\n", jobs, runs, batches);
    std::printf("reference: %s: p50 %.1f ms, p90 %.1f ms\n", commands[0].text.c_str(), median(commands[0].p50) * 1e3,
                median(commands[0].p90) * 1e3);
    for (size_t k = 1; k < n; ++k) {
        const command &c = commands[k];
        auto [lo, hi] = std::minmax_element(c.throughput_ratios.begin(), c.throughput_ratios.end());
        std::printf("%s: p50 %.1f ms, p90 %.1f ms (reference %.1f ms); throughput over the reference's: "
                    "min %.3f median %.3f max %.3f\n",
                    c.text.c_str(), median(c.p50) * 1e3, median(c.p90) * 1e3, median(commands[0].p90) * 1e3, *lo,
                    median(c.throughput_ratios), *hi);
    }
    return 0;
}

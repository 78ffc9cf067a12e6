// SPDX-License-Identifier: MIT
// Paired timing of whole processes: a reference command and the commands
// compared with it run in turns, one round after another, and each command's
// wall time is divided by the reference's in the same round.  Whatever else
// the machine does slows both sides of a pair alike, so the ratio of a pair
// is steadier than the ratio of two separate series.
//
//   bench_pair [-r ROUNDS] [-w WARMUP] [-b BATCHES] [-a FILE] -- REF [ARG...] -- CMD [ARG...] [-- CMD ...]
//
// With -a, the lines of FILE are appended as arguments to every command,
// the reference's too (more of them than this program's own command line
// could carry beside the commands').
// Each batch runs WARMUP untimed rounds and ROUNDS timed ones; its figure
// for a command is the median of its per-round ratios.  The report gives,
// per command, the minimum, median and maximum of the batch figures, the
// median wall time, and the median peak resident size that wait4 reports for
// the process (the largest of it and the descendants it waited for).  A
// child started by posix_spawn runs in this program's memory until its exec,
// and the kernel counts that memory into the child's peak, so a figure is
// never below this program's own size, which the report gives first.  The
// order within a round alternates, so neither side always runs first.
// Output and error of the commands go to /dev/null; a command that fails
// stops the benchmark, since a broken setup would time nothing useful.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

using bench::median;

namespace {

struct command {
    std::vector<char *> argv;  // null-terminated
    std::string text;
    std::vector<double> batch_ratios;
    std::vector<double> times;  // seconds, every timed run
    std::vector<long> rss;      // KiB, every timed run
};

struct run_result {
    double seconds;
    long max_rss_kib;
};

int null_fd = -1;

run_result run(const command &c)
{
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = bench::start_quietly("bench_pair", c.argv.data(), c.text, null_fd);
    int status;
    rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("bench_pair: wait4");
            std::exit(2);
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_pair: '%s' failed (status 0x%x)\n", c.text.c_str(), static_cast<unsigned>(status));
        std::exit(2);
    }
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    return {seconds, usage.ru_maxrss};
}

void usage()
{
    std::fputs("usage: bench_pair [-r ROUNDS] [-w WARMUP] [-b BATCHES] [-a FILE] -- REF [ARG...] -- CMD [ARG...] [-- CMD ...]\n",
               stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    long rounds = 300, warmup = 30, batches = 5;
    std::vector<std::string> extra;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc)
            usage();
        if (!std::strcmp(argv[i], "-a")) {
            FILE *f = std::fopen(argv[i + 1], "r");
            if (!f) {
                std::perror(argv[i + 1]);
                return 2;
            }
            char *line = nullptr;
            size_t cap = 0;
            ssize_t len;
            while ((len = getline(&line, &cap, f)) > 0)
                extra.emplace_back(line, line[len - 1] == '\n' ? len - 1 : len);
            std::free(line);
            std::fclose(f);
            continue;
        }
        char *end;
        long value = std::strtol(argv[i + 1], &end, 10);
        if (*end || value < 1)
            usage();
        if (!std::strcmp(argv[i], "-r"))
            rounds = value;
        else if (!std::strcmp(argv[i], "-w"))
            warmup = value;
        else if (!std::strcmp(argv[i], "-b"))
            batches = value;
        else
            usage();
    }
    std::vector<command> commands = bench::read_commands<command>(argc, argv, i, usage);
    for (auto &c : commands) {
        for (auto &arg : extra)
            c.argv.push_back(arg.data());
        c.argv.push_back(nullptr);
    }
    null_fd = bench::open_null("bench_pair");

    const size_t n = commands.size();
    std::vector<run_result> round(n);
    for (long b = 0; b < batches; ++b) {
        std::vector<std::vector<double>> ratios(n);
        for (long r = 0; r < warmup + rounds; ++r) {
            for (size_t k = 0; k < n; ++k) {
                size_t which = r % 2 ? n - 1 - k : k;
                round[which] = run(commands[which]);
            }
            if (r < warmup)
                continue;
            for (size_t k = 0; k < n; ++k) {
                ratios[k].push_back(round[k].seconds / round[0].seconds);
                commands[k].times.push_back(round[k].seconds);
                commands[k].rss.push_back(round[k].max_rss_kib);
            }
        }
        for (size_t k = 1; k < n; ++k)
            commands[k].batch_ratios.push_back(median(ratios[k]));
    }

    rusage self;
    getrusage(RUSAGE_SELF, &self);
    std::printf("pairing loop: peak RSS %ld KiB (no figure below can be smaller)\n", self.ru_maxrss);
    std::printf("reference: %s: median %.0f us, peak RSS %ld KiB\n", commands[0].text.c_str(),
                median(commands[0].times) * 1e6, median(commands[0].rss));
    for (size_t k = 1; k < n; ++k) {
        const command &c = commands[k];
        auto [lo, hi] = std::minmax_element(c.batch_ratios.begin(), c.batch_ratios.end());
        std::printf("%s: median %.0f us, peak RSS %ld KiB (%+ld KiB); ratio over %ld batches of %ld pairs: "
                    "min %.3f median %.3f max %.3f\n",
                    c.text.c_str(), median(c.times) * 1e6, median(c.rss), median(c.rss) - median(commands[0].rss),
                    batches, rounds, *lo, median(c.batch_ratios), *hi);
    }
    return 0;
}

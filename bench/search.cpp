// SPDX-License-Identifier: MIT
// The executable search against the least any search must do.
//
// A PATH of 8 directories of 2,000 files each; the program is in the last
// one.  The search (with the layer's default PATHEXT, whose leading empty
// extension finds a Linux program as it is named) is compared with a plain
// loop that reads each of those directories once with readdir.  A directory
// without a match must cost one probe, and the directory that holds the name
// as written must cost stats only, so the search stays within 1.3 times the
// plain loop.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "programs/grelt/grelt.h"

using namespace grelt;

namespace {

constexpr int directory_count = 8;
constexpr int files_per_directory = 2000;
const char *const program = "grelt-bench-tool";

struct tree {
    std::string root;
    std::vector<std::string> dirs;

    tree()
    {
        char tmpl[] = "/tmp/grelt-bench-XXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/cwd").c_str(), 0755);
        std::string path;
        for (int d = 0; d < directory_count; ++d) {
            std::string dir = root + "/bin" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < files_per_directory; ++f) {
                // Names that begin with every letter, the program's too.
                std::string name = std::string(1, char('a' + f % 26)) + "rogram-" + std::to_string(f);
                close(open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
            }
            dirs.push_back(dir);
            path += (d ? ":" : "") + dir;
        }
        // A program, as the search takes one through the empty extension:
        // an executable script.
        int fd = open((dirs.back() + "/" + program).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        if (fd < 0 || write(fd, "#!/bin/sh\n", 10) != 10)
            abort();
        close(fd);
        setenv("PATH", path.c_str(), 1);
        unsetenv("PATHEXT");
        if (chdir((root + "/cwd").c_str()) != 0)
            abort();
    }
    ~tree()
    {
        if (chdir("/") == 0)
            nftw(root.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
};

tree &the_tree()
{
    static tree t;
    return t;
}

void BM_plain_readdir(benchmark::State &state)
{
    tree &t = the_tree();
    for (auto _ : state) {
        int found = 0;
        for (const auto &dir : t.dirs) {
            DIR *d = opendir(dir.c_str());
            while (dirent *e = readdir(d))
                found += strcmp(e->d_name, program) == 0;
            closedir(d);
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_plain_readdir)->Unit(benchmark::kMicrosecond);

void BM_search_path(benchmark::State &state)
{
    the_tree();
    std::u16string name = vorn_utf16_from_bytes(program);
    for (auto _ : state) {
        WCHAR *found = nullptr;
        BOOL ok = search_path(name.c_str(), &found);
        if (!ok)
            state.SkipWithError("not found");
        benchmark::DoNotOptimize(found);
        free(found);
    }
}
BENCHMARK(BM_search_path)->Unit(benchmark::kMicrosecond);

// A name found nowhere: every directory gets its one probe.
void BM_search_path_missing(benchmark::State &state)
{
    the_tree();
    for (auto _ : state) {
        WCHAR *found = nullptr;
        BOOL ok = search_path(u"grelt-bench-none", &found);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_search_path_missing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// SPDX-License-Identifier: MIT
// Corpus replay: runs a fuzz target once over every file of the directories
// (or the files) named on the command line, without libFuzzer, so the
// committed corpus is a regression test for any compiler.  A broken property
// traps, and the test fails with the name of the input on standard error.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_whole(const std::string &path, std::vector<std::uint8_t> &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    std::uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + got);
    fclose(f);
    return true;
}

// Absolute names: the targets that search change the current directory.
void collect(const std::string &name, std::vector<std::string> &files)
{
    char *resolved = realpath(name.c_str(), nullptr);
    const std::string path = resolved ? resolved : name;
    free(resolved);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: %s: no such file or directory\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        files.push_back(path + "/" + n);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    if (files.empty()) {
        fprintf(stderr, "replay: no corpus input found\n");
        return 1;
    }
    std::vector<std::uint8_t> data;
    for (const auto &f : files) {
        if (!read_whole(f, data)) {
            fprintf(stderr, "replay: cannot read %s\n", f.c_str());
            return 1;
        }
        // Named before the run, so a trap leaves the culprit on record.
        fprintf(stderr, "replay: %s\n", f.c_str());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    fprintf(stderr, "replay: %zu inputs, no property broken\n", files.size());
    return 0;
}

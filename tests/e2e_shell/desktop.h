// SPDX-License-Identifier: MIT
// A private desktop for the shell tests: desktop entries and mimeapps.list
// in temporary XDG directories, with the machine's own entries out of reach
// and no D-Bus session, and the probe's reports read back.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "support.h"

namespace desktop {

inline const std::string probe = support::probe_path();
inline const std::string grelt = support::grelt_path();

// What the probe reported.
struct Report {
    std::vector<std::string> args; // argv, argv[0] included
    std::string cwd;
    int pid = 0, sid = 0;
    std::set<int> ignored;
    std::map<std::string, std::string> env; // the PROBE_ENV names that were set
    bool complete = false; // the report ended with its "end" line
};

inline std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline Report parse_report(const std::string &text)
{
    Report r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "arg") {
            int index;
            std::string hex;
            words >> index >> hex;
            r.args.push_back(unhex(hex));
        } else if (key == "cwd") {
            r.cwd = line.substr(4);
        } else if (key == "pid") {
            words >> r.pid;
        } else if (key == "sid") {
            words >> r.sid;
        } else if (key == "ignored") {
            int sig;
            while (words >> sig)
                r.ignored.insert(sig);
        } else if (key == "env") {
            std::string name, hex;
            words >> name >> hex;
            r.env[name] = unhex(hex);
        } else if (key == "end") {
            r.complete = true;
        }
    }
    return r;
}

// The temporary desktop.  `work` is a directory for the documents and the
// working directory of the programs the tests run.
class Desktop {
public:
    Desktop()
    {
        root_.mkdir("data");
        root_.mkdir("data/applications");
        root_.mkdir("config");
        root_.mkdir("system");
        root_.mkdir("runtime", 0700);
        root_.mkdir("home");
        work = root_.mkdir("work");
        report_path = root_ / "report";
    }

    const run::TempDir &root() const { return root_; }

    // data/applications/<id>.desktop
    std::string entry(const std::string &id, const std::string &body) const
    {
        return root_.write("data/applications/" + id + ".desktop", "[Desktop Entry]\nType=Application\nName=" + id + "\n" + body);
    }
    // An entry that runs the probe with `args` in front of the Exec field
    // codes `codes`.
    std::string probe_entry(const std::string &id, const std::string &codes = "%f",
                            const std::string &extra = "") const
    {
        return entry(id, "Exec=" + probe + " " + codes + "\n" + extra);
    }
    // The [Default Applications] of the user's mimeapps.list.
    void defaults(const std::map<std::string, std::string> &types) const
    {
        std::string text = "[Default Applications]\n";
        for (const auto &[type, id] : types)
            text += type + "=" + id + ".desktop\n";
        root_.write("config/mimeapps.list", text);
    }

    // The environment of a program that opens things on this desktop.
    run::Options options() const
    {
        run::Options o;
        o.set_env("XDG_DATA_HOME", root_ / "data")
            .set_env("XDG_CONFIG_HOME", root_ / "config")
            .set_env("XDG_DATA_DIRS", root_ / "system")
            .set_env("XDG_CONFIG_DIRS", root_ / "system")
            .set_env("XDG_RUNTIME_DIR", root_ / "runtime")
            .set_env("HOME", root_ / "home")
            .set_env("GIO_USE_VFS", "local")
            .set_env("LANG", "C")
            .set_env("PROBE_OUT", report_path)
            .unset_env("DBUS_SESSION_BUS_ADDRESS")
            .unset_env("LANGUAGE")
            .unset_env("LC_ALL")
            .unset_env("LC_MESSAGES")
            .unset_env("VORNDEBUG");
        o.cwd = work;
        return o;
    }

    // The probe's report as it is now: a program the command waited for
    // has reported by the time the command ends.
    std::optional<Report> report() const
    {
        std::string text = run::read_file(report_path);
        if (text.empty())
            return std::nullopt;
        return parse_report(text);
    }
    // The probe's report once it appears: a program started without /wait
    // reports after the command has gone.  When none comes within
    // `timeout`, a failure at the caller's line, and nothing.
    std::optional<Report> await_report(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                       const char *file = __builtin_FILE(), int line = __builtin_LINE()) const
    {
        std::optional<Report> got;
        support::eventually([&] { return (got = report()).has_value(); }, timeout, "the probe's report in " + report_path,
                            file, line);
        return got;
    }
    // Whether still no report is there after `grace`, for a program that
    // must not run at all but, started by mistake, would report only after
    // the command has ended.  A report, once written, stays.
    bool no_report_after(std::chrono::milliseconds grace) const
    {
        std::this_thread::sleep_for(grace);
        return !report();
    }
    void clear_report() const { unlink(report_path.c_str()); }

    std::string work;
    std::string report_path;

private:
    run::TempDir root_;
};

// The path of `p` with every symbolic link resolved, as getcwd reports it.
inline std::string real(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The inotify instances of process `pid`, each with its number of watches
// (descriptor: watches), from /proc.
inline std::map<int, int> inotify_watches(pid_t pid)
{
    std::map<int, int> instances;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (!dir)
        return instances;
    while (const dirent *e = readdir(dir)) {
        char target[64];
        const ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != "anon_inode:inotify")
            continue;
        const int fd = atoi(e->d_name);
        std::istringstream info(run::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name));
        int watches = 0;
        for (std::string line; std::getline(info, line);)
            watches += line.rfind("inotify wd:", 0) == 0;
        instances[fd] = watches;
    }
    closedir(dir);
    return instances;
}

// The children of process `pid`, from /proc (the kernel's list of a
// task's children needs an option of its build that not every kernel has).
inline std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    DIR *dir = opendir("/proc");
    if (!dir)
        return children;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // "pid (comm) state ppid ...": the name may hold anything, so the
        // fields are read after its last parenthesis.
        const std::string stat = run::read_file(std::string("/proc/") + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state;
        pid_t parent;
        if (rest >> state >> parent && parent == pid && state != 'Z')
            children.push_back(atoi(e->d_name));
    }
    closedir(dir);
    return children;
}

// What the descriptors of process `pid` are, by their links in /proc.
inline std::vector<std::string> descriptor_targets(pid_t pid)
{
    std::vector<std::string> targets;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (!dir)
        return targets;
    while (const dirent *e = readdir(dir)) {
        char target[256];
        const ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n > 0)
            targets.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(dir);
    return targets;
}

} // namespace desktop

// SPDX-License-Identifier: MIT
// A private desktop for the shell tests: desktop entries and mimeapps.list
// in temporary XDG directories, with the machine's own entries out of reach
// and no D-Bus session, and the probe's reports read back.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace desktop {

// Milliseconds of the monotonic clock, to bound how long a launch may take.
inline long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

inline const std::string probe = GRELT_BIN_DIR "/probe";
inline const std::string grelt = GRELT_BIN_DIR "/grelt";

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

    // The probe's report; with a wait, polls until it appears (a program
    // started without /wait reports after the command has gone).
    std::optional<Report> report(int wait_ms = 0) const
    {
        for (int waited = 0;; waited += 20) {
            std::string text = run::read_file(report_path);
            if (!text.empty())
                return parse_report(text);
            if (waited >= wait_ms)
                return std::nullopt;
            usleep(20000);
        }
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

} // namespace desktop

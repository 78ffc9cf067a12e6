// The probe's report (see tests/probe/probe.cpp), parsed.
#pragma once

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

struct probe_report {
    std::vector<std::string> lines;

    explicit probe_report(const std::string &text)
    {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }
    // A report is whole when its last line is "end".
    bool complete() const { return !lines.empty() && lines.back() == "end"; }

    // The rest of the first line that begins with `key` and a space.
    std::string value(const std::string &key) const
    {
        for (const auto &l : lines)
            if (l.compare(0, key.size() + 1, key + " ") == 0)
                return l.substr(key.size() + 1);
        return {};
    }
    // A number that follows `key` anywhere in a line ("pid 12 ppid 10").
    long number(const std::string &key) const
    {
        for (const auto &l : lines) {
            std::istringstream in(l);
            for (std::string word; in >> word;)
                if (word == key) {
                    long n = 0;
                    if (in >> n)
                        return n;
                }
        }
        return -1;
    }

    std::vector<std::string> args() const
    {
        std::vector<std::string> out;
        for (const auto &l : lines) {
            if (l.compare(0, 4, "arg ") != 0)
                continue;
            size_t space = l.find(' ', 4);
            std::string hex = space == std::string::npos ? "" : l.substr(space + 1);
            std::string bytes;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
            out.push_back(bytes);
        }
        return out;
    }

    std::set<int> descriptors() const
    {
        std::set<int> fds;
        for (const auto &l : lines)
            if (l.compare(0, 3, "fd ") == 0)
                fds.insert(std::atoi(l.c_str() + 3));
        return fds;
    }
    std::string fd_target(int fd) const { return value("fd " + std::to_string(fd)); }

    // The signals of the "ignored" or "blocked" line.
    std::set<int> signals(const std::string &key) const
    {
        std::set<int> s;
        for (const auto &l : lines)
            if (l == key || l.compare(0, key.size() + 1, key + " ") == 0) {
                std::istringstream in(l.substr(key.size()));
                for (int n; in >> n;)
                    s.insert(n);
            }
        return s;
    }
};

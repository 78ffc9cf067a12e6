// SPDX-License-Identifier: MIT
// Fuzz target: the VORNDEBUG settings behind the fallback flags query.
//
// Input: the settings text, then optionally a NUL and one byte of class
// followed by a function name for a header, then more NUL-separated channel
// names to ask about.
//
// The settings are read once per process, so this target puts the trace
// facility's state back to "not read" before every input.  Every
// answer is checked against a plain model of the settings rules, and the
// channel table against its invariants (sorted, unique, bounded names).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "trace/settings.h"
#include "vorn/system.h"

using namespace vorn_trace;

namespace {

void reset_settings()
{
    free(debug_options);
    debug_options = nullptr;
    nb_debug_options = -1;
    options_size = 0;
    default_flags = initial_default_flags;
    settings_state.store(0);
}

// The settings rules, written plainly.
struct model {
    unsigned char def = 3;
    std::map<std::string, unsigned char> table;

    void parse(const std::string &text)
    {
        size_t start = 0;
        for (;;) {
            size_t comma = text.find(',', start);
            item(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }

    void item(const std::string &it)
    {
        static const char *const classes[] = {"fixme", "err", "warn", "trace"};
        unsigned char set = 0, clear = 0;
        size_t sign = it.find_first_of("+-");
        if (sign == std::string::npos)
            sign = 0;
        if (sign > 0) {
            const std::string cls = it.substr(0, sign);
            int found = -1;
            for (int i = 0; i < 4; ++i)
                if (cls == classes[i])
                    found = i;
            if (found < 0)
                return;
            (it[sign] == '+' ? set : clear) = static_cast<unsigned char>(1u << found);
        } else if (!it.empty() && it[0] == '-') {
            clear = 0xff;
        } else {
            set = 0xff;
        }
        std::string name = it.substr(sign);
        if (!name.empty() && (name[0] == '+' || name[0] == '-'))
            name.erase(0, 1);
        if (name.empty())
            return;
        if (name == "all") {
            def = static_cast<unsigned char>((def & ~clear) | set);
            return;
        }
        if (name.size() >= 15)
            return;
        auto e = table.find(name);
        if (e != table.end())
            e->second = static_cast<unsigned char>((e->second & ~clear) | set);
        else
            table.emplace(name, static_cast<unsigned char>((def & ~clear) | set));
    }

    bool named(const std::string &name) const { return table.count(name) != 0; }
    unsigned char flags(const std::string &name) const
    {
        auto e = table.find(name);
        return e == table.end() ? def : e->second;
    }
};

__vorn_debug_channel make_channel(const std::string &name)
{
    __vorn_debug_channel ch{};
    ch.flags = 0xff;
    size_t n = name.size() < 14 ? name.size() : 14;
    memcpy(ch.name, name.data(), n);
    return ch;
}

void check_table()
{
    FUZZ_CHECK(nb_debug_options >= 0);
    FUZZ_CHECK(nb_debug_options <= options_size);
    for (int i = 0; i < nb_debug_options; ++i) {
        FUZZ_CHECK(memchr(debug_options[i].name, 0, sizeof debug_options[i].name) != nullptr);
        if (i)
            FUZZ_CHECK(strcmp(debug_options[i - 1].name, debug_options[i].name) < 0);
    }
}

// Writes one fallback header into a pipe and checks its size and shape.
void check_header(const std::string &request, __vorn_debug_channel *ch, unsigned char expected_flags)
{
    const auto cls = static_cast<enum __vorn_debug_class>(static_cast<unsigned char>(request[0]) % 8);
    const std::string function = request.substr(1);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    const int saved = dup(2);
    dup2(fds[1], 2);
    partial_line_tid.store(0);
    const int ret = fallback__vorn_dbg_header(cls, ch, function.empty() ? nullptr : function.c_str());
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(got));
    close(fds[0]);

    if (cls >= 8 || !((expected_flags >> cls) & 1)) {
        FUZZ_CHECK(ret == -1);
        FUZZ_CHECK(text.empty());
        return;
    }
    FUZZ_CHECK(ret >= 0);
    FUZZ_CHECK(static_cast<size_t>(ret) == text.size());
    FUZZ_CHECK(text.size() <= 199);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    if (!function.empty() && cls < 4) {
        char tail[64];
        snprintf(tail, sizeof tail, "%04x:%s:", GetCurrentThreadId(), debug_classes[cls]);
        const size_t at = text.find(tail);
        FUZZ_CHECK(at != std::string::npos && at <= 30);
        std::string want = std::string(tail) + std::string(ch->name) + ":" + function + " ";
        if (at + want.size() <= 199)
            FUZZ_CHECK(text.compare(at, std::string::npos, want) == 0);
        else
            FUZZ_CHECK(text.size() == 199);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> pieces = fuzz::split_pieces(data, size);
    const std::string &settings = pieces[0];

    reset_settings();
    setenv("VORNDEBUG", settings.c_str(), 1);
    model m;
    m.parse(settings);

    std::set<std::string> names = {"grelt", "timestamp", "pid", "all", "", "file", "process"};
    for (const auto &[name, flags] : m.table)
        names.insert(name);
    for (size_t i = 2; i < pieces.size(); ++i)
        names.insert(pieces[i].substr(0, 14));

    for (const std::string &name : names) {
        __vorn_debug_channel ch = make_channel(name);
        const unsigned char got = fallback__vorn_dbg_get_channel_flags(&ch);
        const std::string key(ch.name);
        FUZZ_CHECK(got == m.flags(key));
        // A named channel is asked again at every statement; any other one
        // caches the default in its own byte.
        FUZZ_CHECK(ch.flags == (m.named(key) ? 0xff : m.def));
        // Asking again gives the same answer and changes nothing.
        FUZZ_CHECK(fallback__vorn_dbg_get_channel_flags(&ch) == got);
    }
    check_table();
    FUZZ_CHECK(static_cast<size_t>(nb_debug_options) == m.table.size());

    if (pieces.size() > 1 && !pieces[1].empty()) {
        __vorn_debug_channel ch = make_channel(pieces.size() > 2 ? pieces[2] : std::string("grelt"));
        // The option channels are asked through the bound entry point.
        __vorn_dbch_timestamp.flags = 0xff;
        __vorn_dbch_pid.flags = 0xff;
        check_header(pieces[1], &ch, m.flags(ch.name));
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Test support: what many test programs need beside running a program
// (run.h): the paths of the command and the probe, the text of UTF-16 in a
// failure message, a Unix path's DOS name, a poller that waits for a
// condition and fails the test, naming the condition, when it does not
// come, a clock for how long something took, and readable names for the
// cases of parameterised suites.
//
//   ASSERT_TRUE(support::eventually([&] { return exists(marker); }, 10s, "the viewer's marker file"));
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "run.h"
#include "vorn/runtime.h"

// Set when the test program is built with the address sanitizer, whose
// shadow memory cannot live under RLIMIT_AS.
#if defined(__SANITIZE_ADDRESS__)
#define GRELT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRELT_UNDER_ASAN 1
#endif
#endif

namespace support {

using run::read_file;

// The built command.
inline std::string grelt_path()
{
    return GRELT_BIN_DIR "/grelt";
}

// The probe (tests/probe), the program the command starts in the tests: it
// reports what it got.
inline std::string probe_path()
{
    return GRELT_BIN_DIR "/probe";
}

// The program a test starts as the command: the one GRELT_UNDER_TEST names
// (a wrapper such as valgrind's, which then starts the command), else the
// built command.
inline std::string grelt_under_test()
{
    const char *under = std::getenv("GRELT_UNDER_TEST");
    return under && *under ? under : grelt_path();
}

// UTF-16 as the bytes the layer makes of it (escaped bytes back to the bytes
// they stand for), for comparisons and failure messages.
inline std::string utf8(std::u16string_view text)
{
    return vorn_bytes_from_utf16(text);
}

// The DOS name of an absolute Unix path on drive Z:, with backslashes; the
// path must hold nothing the name mapping changes.
inline std::u16string dos(const std::string &unix_path)
{
    std::u16string name = u"Z:" + vorn_utf16_from_bytes(unix_path);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    return name;
}

// The same DOS name as the bytes of a command-line argument.
inline std::string dos_bytes(const std::string &unix_path)
{
    return utf8(dos(unix_path));
}

// Asks `holds` until it returns true or `timeout` has passed, at first every
// millisecond, then less often (up to every 20 ms).  True when it held; on
// timeout a test failure at the caller's line says what was waited for and
// how long, and the result is false (ASSERT_TRUE on it stops the test).
template <typename Predicate>
bool eventually(Predicate &&holds, std::chrono::milliseconds timeout, std::string_view what,
                const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        if (holds())
            return true;
        if (clock::now() >= deadline)
            break;
        timespec ts = {0, static_cast<long>(std::chrono::nanoseconds(nap).count())};
        nanosleep(&ts, nullptr);
        nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
    if (holds())
        return true;
    ADD_FAILURE_AT(file, line) << "waited " << timeout.count() << " ms for " << what << ", in vain";
    return false;
}

// The monotonic time since the object was made: how long a command took.
class Stopwatch {
public:
    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A parameterised suite whose case struct carries its label in `name`
// (letters, digits and '_', unique in the suite) names its tests by it:
//
//   INSTANTIATE_TEST_SUITE_P(Roads, Suite, testing::ValuesIn(cases), support::case_name);
//
// and, with `using support::PrintTo;` in the test's namespace, gtest prints
// a case by its label where it would otherwise print the struct's bytes.
inline constexpr struct {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
} case_name;

template <typename Case>
    requires requires(const Case &c) { std::string_view(c.name); }
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

}  // namespace support

// SPDX-License-Identifier: MIT
// The test suite's poller: it returns as soon as the condition holds, and a
// condition that never comes fails the test loudly, naming what it waited for.
// And the runner's input: a program that ends without reading it leaves the
// test running.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>

#include "run.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

TEST(Eventually, ReturnsOnceTheConditionHolds)
{
    int asked = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(support::eventually([&] { return ++asked == 3; }, 10s, "the third question"));
    EXPECT_EQ(asked, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Eventually, ATimeoutFailsNamingWhatItWaitedFor)
{
    static bool result = true;
    EXPECT_NONFATAL_FAILURE(result = support::eventually([] { return false; }, 30ms, "a condition that never holds"),
                            "waited 30 ms for a condition that never holds");
    EXPECT_FALSE(result);
}

// More input than a pipe holds, to a program that never reads it: the
// runner's write meets a closed pipe, which is EPIPE, not SIGPIPE.
TEST(Runner, InputToAProgramThatEndsWithoutReadingIt)
{
    for (int i = 0; i < 3; ++i) {
        run::Options o;
        o.stdin_data = std::string(1 << 20, 'x');
        run::Result r = run::run("/bin/true", {}, o);
        EXPECT_TRUE(r.exited(0)) << r.exit_code << " " << r.signal;
    }
}

}  // namespace

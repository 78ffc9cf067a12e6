// SPDX-License-Identifier: MIT
// The test suite's poller: it returns as soon as the condition holds, and a
// condition that never comes fails the test loudly, naming what it waited for.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace

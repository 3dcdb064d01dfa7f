// SPDX-License-Identifier: MIT
// The time stamp of a record, with the clock set by the test.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <climits>
#include <ctime>

#include "child.h"
#include "fake_clock.h"
#include "trelvo.h"

using namespace trelvo_test;

// Sets the fake clock, logs one record in a fresh child and compares the stamp at the start of the
// log with the expected text. The cases cross the signed and unsigned 32-bit limits and end with
// eleven digits, so both padding and growth are covered. The clock is set in the child's own
// memory, which leaves the parent's clock alone.
struct clock_case {
    const char *name;
    long long seconds;
    long micros;
    const char *stamp;
};

class Clock : public testing::TestWithParam<clock_case> {};

TEST_P(Clock, StampsTheRecord) {
    const clock_case &c = GetParam();
    // A 32-bit time_t cannot hold these seconds, so the fake clock could not report them.
    if (sizeof(time_t) < 8 && c.seconds > INT_MAX) GTEST_SKIP() << "this build has a 32-bit time_t";
    run_in_child([&c] {
        // The library really reads the clock that the test sets.
        fake_clock = {1, c.seconds, c.micros, 0, nullptr};
        struct timeval now;
        gettimeofday(&now, nullptr);
        ASSERT_EQ(static_cast<long long>(now.tv_sec), c.seconds);

        ASSERT_EQ(trelvo_call("clock", "tick"), 0);
        std::string text = read_file(current_file(gettid_now()));
        // The stamp ends at the first space.
        EXPECT_EQ(text.substr(0, text.find(' ')), c.stamp);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Record, Clock,
    testing::Values(clock_case{"five_seconds", 5, 7, "0000000005.000007"},
                    clock_case{"epoch", 0, 0, "0000000000.000000"},
                    clock_case{"last_32bit_second", 2147483647, 999999, "2147483647.999999"},
                    clock_case{"after_january_2038", 2147483648LL, 1, "2147483648.000001"},
                    clock_case{"year_2100", 4102444800LL, 123456, "4102444800.123456"},
                    clock_case{"past_32bit_unsigned", 4294967296LL, 500000, "4294967296.500000"},
                    clock_case{"eleven_digits", 99999999999LL, 0, "99999999999.000000"}),
    case_name{});

// The monotonic clock in its units, its deadlines and its sleep, and the rate function.
#include <gtest/gtest.h>

#include <atomic>

#include "util/clock.h"

namespace {

// Deadlines are set in milliseconds and silences counted in whole seconds
// of the same clock: a reading in the wrong unit, or of another clock,
// would end a wait a thousand times too early or never.
TEST(Clock, TheThreeReadingsAreOneClockInTheirUnits)
{
    int64_t before_ms = monotonic_ms();
    double s = monotonic_s();
    int64_t whole_s = monotonic_whole_s();
    int64_t after_ms = monotonic_ms();
    EXPECT_GE(whole_s, before_ms / 1000);
    EXPECT_LE(whole_s, after_ms / 1000);
    EXPECT_NEAR(s * 1000, double(before_ms), double(after_ms - before_ms + 1));
}

// Seconds become milliseconds in 64 bits: a long poll interval or time-out
// (a month is 2.6e9 ms) must not wrap into a deadline already past.
TEST(Clock, DeadlinesAreSecondsFromNowInMilliseconds)
{
    for (int seconds : {0, 3, 3000000}) {
        int64_t before_ms = monotonic_ms();
        int64_t deadline_ms = monotonic_deadline_ms(seconds);
        int64_t after_ms = monotonic_ms();
        EXPECT_GE(deadline_ms - before_ms, 1000 * int64_t(seconds)) << seconds;
        EXPECT_LE(deadline_ms - after_ms, 1000 * int64_t(seconds)) << seconds;
    }
}

// The pause between connection attempts: a sleep cut short by its unit
// would have the miner hammer a pool that is down, one that ignores a stop
// would hang the exit.
TEST(Clock, SleepLastsItsSecondsUnlessTheFlagIsSet)
{
    std::atomic<int32_t> stop{0};
    int64_t before_ms = monotonic_ms();
    sleep_until_set(stop, 1);
    EXPECT_GE(monotonic_ms() - before_ms, 1000);
    stop.store(1);
    sleep_until_set(stop, 1000000);  // returns at once, or the suite's time-out fails it
}

struct RateCase {
    uint64_t count;
    double seconds;
    double rate;
};

// A span that is not positive (a first sample, or a clock read twice in
// the same tick) gives 0, never an infinity or a NaN on a front-end's page.
const RateCase RATE_CASES[] = {
    {90, 2, 45}, {3, 0.5, 6}, {0, 10, 0}, {5, 0, 0}, {5, -1, 0},
};

TEST(Clock, PerSecondDividesByPositiveSpansOnly)
{
    for (const RateCase &c : RATE_CASES)
        EXPECT_EQ(per_second(c.count, c.seconds), c.rate) << c.count << " over " << c.seconds;
}

}  // namespace

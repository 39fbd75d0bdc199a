// The found-share queue under many producers and consumers at once: every
// share comes out exactly once and whole. What may go in: one
// network-target-only share a job; and the warning about a full queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "mining/share_queue.h"
#include "mining/state.h"

namespace {

// Each field repeats the nonce, so a half-written entry shows.
FoundShare share_of(uint32_t nonce)
{
    FoundShare s;
    snprintf(s.job_id, sizeof s.job_id, "job-%08x-%08x", nonce, nonce);
    snprintf(s.ntime_hex, sizeof s.ntime_hex, "%08x", nonce);
    snprintf(s.en2_hex, sizeof s.en2_hex, "%08x%08x", nonce, ~nonce);
    s.nonce = nonce;
    return s;
}

bool same_share(const FoundShare &a, const FoundShare &b)
{
    return !strcmp(a.job_id, b.job_id) && !strcmp(a.ntime_hex, b.ntime_hex) &&
           !strcmp(a.en2_hex, b.en2_hex) && a.nonce == b.nonce;
}

TEST(ShareQueue, ManyProducersAndConsumers)
{
    share_queue_clear();
    const int PRODUCERS = 4, CONSUMERS = 3;
    const uint32_t PER_PRODUCER = 50000;  // several laps of the ring
    std::vector<std::atomic<int>> seen(PRODUCERS * PER_PRODUCER);
    std::atomic<int> producing{PRODUCERS}, torn{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; p++)
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < PER_PRODUCER; i++) {
                FoundShare s = share_of(uint32_t(p) * PER_PRODUCER + i);
                while (!share_queue_push(s))
                    std::this_thread::yield();
            }
            producing.fetch_sub(1);
        });
    for (int c = 0; c < CONSUMERS; c++)
        threads.emplace_back([&] {
            FoundShare s;
            for (;;) {
                // Read before the pop: if every producer had finished, an
                // empty queue is final.
                bool finished = producing.load() == 0;
                if (share_queue_pop(&s)) {
                    torn += !same_share(s, share_of(s.nonce));
                    seen[s.nonce].fetch_add(1);
                } else if (finished) {
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    size_t missing = 0, doubled = 0;
    for (auto &count : seen) {
        missing += count.load() == 0;
        doubled += count.load() > 1;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(doubled, 0u);
}

TEST(ShareQueue, CountIsWhatWaits)
{
    share_queue_clear();
    EXPECT_EQ(share_queue_count(), 0);
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(share_queue_push(share_of(i)), 1);
    FoundShare s;
    ASSERT_EQ(share_queue_pop(&s), 1);
    EXPECT_EQ(share_queue_count(), 2);
    share_queue_clear();
    EXPECT_EQ(share_queue_count(), 0);
}

TEST(ShareQueue, OneNetworkTargetOnlyShareAJob)
{
    MiningState state;
    const int32_t base = 1;
    const struct {
        int32_t gen;
        int admitted;
    } steps[] = {
        {base, 1},      // the first of a job
        {base, 0},      // any later one of it
        {base + 1, 1},  // the next job
        {base, 0},      // a worker still on the older job
        {base + 1, 0},
        {base + 3, 1},  // a job whose predecessor nobody found
    };
    for (const auto &step : steps)
        EXPECT_EQ(share_queue_admit_block_only(&state, step.gen), step.admitted) << step.gen - base;

    // Workers racing for one job: exactly one gets through.
    const int32_t contested = base + 4;
    std::atomic<int> admitted{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; w++)
        workers.emplace_back([&] {
            for (int i = 0; i < 1000; i++)
                admitted += share_queue_admit_block_only(&state, contested);
        });
    for (std::thread &t : workers)
        t.join();
    EXPECT_EQ(admitted.load(), 1);
}

// Sessions side by side number their jobs alike: each state's generation is
// its own, and neither admission of one keeps another's first out.
TEST(ShareQueue, EachStateAdmitsTheFirstOfItsOwnGeneration)
{
    MiningState a, b;
    for (int32_t gen : {1, 2, 5}) {
        EXPECT_EQ(share_queue_admit_block_only(&a, gen), 1) << gen;
        EXPECT_EQ(share_queue_first_block(&a, gen), 1) << gen;
        EXPECT_EQ(share_queue_admit_block_only(&b, gen), 1) << gen;
        EXPECT_EQ(share_queue_first_block(&b, gen), 1) << gen;
        EXPECT_EQ(share_queue_admit_block_only(&a, gen), 0) << gen;
        EXPECT_EQ(share_queue_first_block(&b, gen), 0) << gen;
    }
    // The two kinds are counted apart: the block-only hash of a job does not
    // use up its first block candidate.
    EXPECT_EQ(share_queue_admit_block_only(&a, 7), 1);
    EXPECT_EQ(share_queue_first_block(&a, 7), 1);
}

TEST(ShareQueue, DropWarningsComeAtMostOnceASecondWithTheCount)
{
    // Far ahead of any time an earlier test reported at, so the first is due.
    const int64_t t0 = int64_t(1) << 50;
    const struct {
        int64_t at_ms;
        int due;
        uint64_t dropped;  // when due
    } steps[] = {
        {t0, 1, 0},  // whatever earlier tests dropped, counted here
        {t0 + 1, 0, 0},
        {t0 + 999, 0, 0},
        {t0 + 1000, 1, 3},
        {t0 + 1999, 0, 0},
        {t0 + 5000, 1, 2},
        {t0 + 6000, 1, 1},
    };
    for (const auto &step : steps) {
        uint64_t dropped = 0;
        int due = share_drop_report_due(step.at_ms, &dropped);
        EXPECT_EQ(due, step.due) << step.at_ms - t0;
        if (due && step.at_ms != t0) {
            EXPECT_EQ(dropped, step.dropped) << step.at_ms - t0;
        }
    }
}

}  // namespace

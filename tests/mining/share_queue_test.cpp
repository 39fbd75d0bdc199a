// The found-share queue under many producers and consumers at once: every
// share comes out exactly once and whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "mining/share_queue.h"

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

}  // namespace

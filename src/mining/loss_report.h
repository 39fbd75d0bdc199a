// Counting what a flood makes the miner leave out (shares a full queue or
// the share-rate cap dropped, block-candidate banners held back) and saying
// when one line about it is due: at most once a second, with the count.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr int64_t LOSS_REPORT_MS = 1000;

struct LossReport {
    std::atomic<uint64_t> count{0};  // counted since the last report
    // When the last report was due; far enough back that the first one is.
    std::atomic<int64_t> reported_ms{-LOSS_REPORT_MS};
};

// Counts one at now_ms (a monotonic clock). 1 when a report is due, with
// *count the ones counted since the previous report, this one included;
// 0 otherwise. Any thread may call it.
int loss_report_due(LossReport *r, int64_t now_ms, uint64_t *count);

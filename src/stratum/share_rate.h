// The cap on shares sent to a pool: --max-share-rate a second (50 unless
// set, 0 for none). A pool that sets an absurdly low difficulty would
// otherwise be sent nearly every hash; shares over the cap are dropped,
// counted in one [warn] line a second at most. A job's first block
// candidate always goes.
#pragma once
#include <cstdint>

#include "mining/loss_report.h"
#include "mining/share_queue.h"
#include "stratum/pool_settings.h"

// One cap and what it has let through; it spans the sessions of a run.
struct ShareRate {
    double per_s = SHARE_RATE_DEFAULT;  // shares a second; 0 for no cap
    // Shares that may go now, refilled at the rate up to a second's worth
    // (or one share, for a rate below one a second); below 0 until the
    // first share: a full second's worth.
    double allowance = -1;
    int64_t refilled_ms = 0;
    LossReport over_rate;
};

// 1 when share, taken out of the queue at now_ms (a monotonic clock), is to
// be sent under cap: a second's worth goes at once and it refills at its
// rate. 0 when it is dropped. For the submitting thread only.
int share_rate_take(ShareRate *cap, const FoundShare &share, int64_t now_ms);
// 1 when cap has room at now_ms for one more share beside the ones taken,
// which it then counts; 0, and no warning, when it has none.
int share_rate_spare(ShareRate *cap, int64_t now_ms);

#include "stratum/share_rate.h"

#include <algorithm>
#include <cstdio>

#include "mining/loss_report.h"

double g_max_share_rate = SHARE_RATE_DEFAULT;

namespace {

// Shares that may go now, refilled at the rate up to a second's worth (or
// one share, for a rate below one a second).
double allowance = -1;  // below 0 until the first share: a full second's worth
int64_t refilled_ms = 0;
LossReport g_over_rate;

int within_rate(int64_t now_ms)
{
    double rate = g_max_share_rate;
    double most = std::max(rate, 1.0);
    if (allowance < 0)
        allowance = most;
    else
        allowance = std::min(most, allowance + double(now_ms - refilled_ms) * rate / 1000);
    refilled_ms = now_ms;
    if (allowance < 1)
        return 0;
    allowance -= 1;
    return 1;
}

}  // namespace

int share_rate_take(const FoundShare &share, int64_t now_ms)
{
    if (g_max_share_rate <= 0 || share.first_block || within_rate(now_ms))
        return 1;
    uint64_t dropped;
    if (loss_report_due(&g_over_rate, now_ms, &dropped))
        fprintf(stderr, "[warn] shares over --max-share-rate %g/s: %llu dropped since the last warning\n",
                g_max_share_rate, static_cast<unsigned long long>(dropped));
    return 0;
}

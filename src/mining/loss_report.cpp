#include "mining/loss_report.h"

int loss_report_due(LossReport *r, int64_t now_ms, uint64_t *count)
{
    r->count.fetch_add(1, std::memory_order_relaxed);
    int64_t last = r->reported_ms.load(std::memory_order_relaxed);
    // Threads read the clock at slightly different moments, so a time a
    // little before the last report is no reason for another; one far behind
    // it is another clock's (a test's), and due at once.
    if (now_ms - last < LOSS_REPORT_MS && now_ms > last - LOSS_REPORT_MS)
        return 0;
    if (!r->reported_ms.compare_exchange_strong(last, now_ms, std::memory_order_relaxed))
        return 0;
    *count = r->count.exchange(0, std::memory_order_relaxed);
    return 1;
}

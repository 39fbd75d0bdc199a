#include "monitor/monitor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "monitor/history.h"
#include "util/clock.h"

namespace {

// Samples are at least this far apart, so a ring of N spans N - 1 seconds.
const double SAMPLE_EVERY_S = 1.0;
// A window counts as covered when the samples span all of it but this much:
// samples are taken about once a second, never exactly on the second.
const double WINDOW_SLACK_S = 1.0;
// The longest window and the newest sample; the per-worker ring only needs
// the shortest window and a few spare samples.
const int TOTAL_RING = 15 * 60 + 2;
const int WORKER_RING = 16;

struct Sample {
    double at_s;  // on the monotonic clock
    uint64_t hashes;
};

// Sampled by rates_tick, from the session frame's tick and the API's
// thread, whichever comes first each second.
std::mutex g_rates_lock;  // guards the rings below
Sample g_total[TOTAL_RING];
uint64_t g_worker[WORKER_RING][WORKERS_MAX];  // g_worker_hashes at the same sample as g_total
uint64_t g_taken = 0;

// Answer times come from the pool's reader thread (through the verdict
// hook), the connection record from the session frame as each session starts.
std::mutex g_answer_lock;  // guards the answer times and the connection record
AnswerTimes g_answers = {};
double g_recent_ms[ANSWER_RECENT];
int g_recent_next = 0;
uint64_t g_sessions = 0;
double g_connected_s;  // on the monotonic clock
// Cleared as each session starts; set by the node's session as it takes a
// template.
std::atomic<int64_t> g_height{-1};

// The sample the rate over window_s is taken from: the newest one at least
// that old now (less the slack) among the ring's last ring_size, else the
// oldest of them. Needs at least one sample.
uint64_t base_sample_locked(int window_s, int ring_size)
{
    double now_s = monotonic_s();
    uint64_t oldest = g_taken > uint64_t(ring_size) ? g_taken - uint64_t(ring_size) : 0;
    for (uint64_t k = g_taken - 1; k-- > oldest;) {
        if (now_s - g_total[k % TOTAL_RING].at_s >= window_s - WINDOW_SLACK_S)
            return k;
    }
    return oldest;
}

double span_s_locked(uint64_t base)
{
    return g_total[(g_taken - 1) % TOTAL_RING].at_s - g_total[base % TOTAL_RING].at_s;
}

double median_of(double *values, int n)
{
    std::sort(values, values + n);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

void rates_tick()
{
    std::lock_guard<std::mutex> hold(g_rates_lock);
    double now_s = monotonic_s();
    if (g_taken > 0 && now_s - g_total[(g_taken - 1) % TOTAL_RING].at_s < SAMPLE_EVERY_S)
        return;
    g_total[g_taken % TOTAL_RING] = {now_s, G.hashes.load()};
    uint64_t *workers = g_worker[g_taken % WORKER_RING];
    for (int i = 0; i < WORKERS_MAX; i++)
        workers[i] = g_worker_hashes[i].load();
    g_taken++;
}

WindowRate rate_over(int window_s)
{
    std::lock_guard<std::mutex> hold(g_rates_lock);
    if (g_taken == 0)
        return {0, 0};
    WindowRate r;
    uint64_t base = base_sample_locked(window_s, TOTAL_RING);
    r.spanned_s = span_s_locked(base);
    r.rate = per_second(g_total[(g_taken - 1) % TOTAL_RING].hashes - g_total[base % TOTAL_RING].hashes,
                        r.spanned_s);
    return r;
}

void worker_rates(double out[WORKERS_MAX], int count)
{
    std::lock_guard<std::mutex> hold(g_rates_lock);
    count = std::clamp(count, 0, WORKERS_MAX);
    if (g_taken == 0) {
        std::fill(out, out + count, 0.0);
        return;
    }
    uint64_t base = base_sample_locked(WORKER_RATE_WINDOW_S, WORKER_RING);
    double seconds = span_s_locked(base);
    const uint64_t *then = g_worker[base % WORKER_RING];
    const uint64_t *now = g_worker[(g_taken - 1) % WORKER_RING];
    for (int i = 0; i < count; i++)
        out[i] = per_second(now[i] - then[i], seconds);
}

namespace {
// Written by monitor_mining_started only, as the start-up line is printed
// before mining.
double g_mining_started_s = monotonic_s();
}  // namespace

void monitor_mining_started()
{
    g_mining_started_s = monotonic_s();
}

double monitor_started_s()
{
    return g_mining_started_s;
}

void monitor_connected(int slot)
{
    {
        std::lock_guard<std::mutex> hold(g_answer_lock);
        g_sessions++;
        g_connected_s = monotonic_s();
    }
    g_height.store(-1);
    history_session_started(slot);
}

uint64_t monitor_reconnects()
{
    std::lock_guard<std::mutex> hold(g_answer_lock);
    return g_sessions > 1 ? g_sessions - 1 : 0;
}

double monitor_connected_s()
{
    std::lock_guard<std::mutex> hold(g_answer_lock);
    return g_sessions ? monotonic_s() - g_connected_s : 0;
}

void monitor_height_set(int64_t height)
{
    g_height.store(height);
}

int64_t monitor_height()
{
    return g_height.load();
}

void monitor_answer_timed(double seconds)
{
    std::lock_guard<std::mutex> hold(g_answer_lock);
    g_answers.count++;
    g_answers.sum_s += seconds;
    for (int i = 0; i < ANSWER_BUCKETS; i++)
        if (seconds <= ANSWER_BUCKET_S[i])
            g_answers.le[i]++;
    g_recent_ms[g_recent_next] = seconds * 1000;
    g_recent_next = (g_recent_next + 1) % ANSWER_RECENT;
    if (g_answers.recent < ANSWER_RECENT)
        g_answers.recent++;
}

AnswerTimes monitor_answer_times()
{
    double recent[ANSWER_RECENT];
    AnswerTimes t;
    {
        std::lock_guard<std::mutex> hold(g_answer_lock);
        t = g_answers;
        std::copy(g_recent_ms, g_recent_ms + t.recent, recent);
    }
    t.median_ms = t.recent ? median_of(recent, t.recent) : 0;
    t.max_ms = t.recent ? *std::max_element(recent, recent + t.recent) : 0;
    return t;
}

void format_rate(double hashes_per_s, char *out, size_t size)
{
    static const char *const UNITS[] = {"H/s", "kH/s", "MH/s", "GH/s"};
    // Where two decimals would round up to 1000.00, the next unit reads better.
    const double ROUNDS_TO_1000 = 999.995;
    int unit = 0;
    while (hashes_per_s >= ROUNDS_TO_1000 && unit < 3) {
        hashes_per_s /= 1000;
        unit++;
    }
    snprintf(out, size, "%.2f %s", hashes_per_s, UNITS[unit]);
}

void speed_line(char *out, size_t size)
{
    char windows[RATE_WINDOWS][48];  // "15m " and a rate of any double
    for (int i = 0; i < RATE_WINDOWS; i++) {
        WindowRate r = rate_over(RATE_WINDOW_S[i]);
        char rate[32];  // "%.2f GH/s" of any rate a CPU reaches
        if (r.spanned_s > 0)
            format_rate(r.rate, rate, sizeof rate);
        else
            snprintf(rate, sizeof rate, "n/a");
        snprintf(windows[i], sizeof windows[i], "%s %s", RATE_NAMES[i], rate);
    }
    uint64_t accepted = G.accepted.load();
    uint64_t answered = accepted + G.rejected.load() + G.stale.load() + G.dup.load();
    snprintf(out, size, "[speed] %s  %s  %s  accepted %llu/%llu", windows[0], windows[1],
             windows[2], (unsigned long long)accepted, (unsigned long long)answered);
}

#include "stratum/verdict.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hashing/hex.h"
#include "hashing/text.h"
#include "mining/state.h"
#include "stratum/share_credit.h"

namespace {

// Submissions waiting for an answer; far more than a pool leaves open.
const int OPEN_MAX = 4096;

using Clock = std::chrono::steady_clock;

struct OpenShare {
    Clock::time_point sent;
    double judged_difficulty, reached_difficulty;
};

std::mutex g_verdict_lock;  // guards everything below; never held with another lock
OpenShare g_open[OPEN_MAX];
int g_open_head = 0, g_open_count = 0;
char g_reasons[RECENT_REASONS][REASON_MAX];
int g_reason_next = 0, g_reason_count = 0;
std::atomic<void (*)(double)> g_round_trip_hook{nullptr};

const char *verdict_word(ShareVerdict v)
{
    switch (v) {
    case VERDICT_ACCEPTED:
        return "accepted";
    case VERDICT_STALE:
        return "stale";
    case VERDICT_DUPLICATE:
        return "duplicate";
    default:
        return "rejected";
    }
}

// Closes the oldest open submission into *out; 0 when nothing was open (an
// answer to a request never sent).
int take_open_locked(OpenShare *out)
{
    if (g_open_count == 0)
        return 0;
    *out = g_open[g_open_head];
    g_open_head = (g_open_head + 1) % OPEN_MAX;
    g_open_count--;
    return 1;
}

void keep_reason_locked(const char *reason)
{
    memcpy(g_reasons[g_reason_next], reason, REASON_MAX);
    g_reason_next = (g_reason_next + 1) % RECENT_REASONS;
    if (g_reason_count < RECENT_REASONS)
        g_reason_count++;
}

void print_rejection(ShareVerdict verdict, const char *timing, const char (&reason)[REASON_MAX])
{
    fprintf(stderr, "[share] %s%s: %s\n", verdict_word(verdict), timing, Printable(reason).text);
}

}  // namespace

void verdict_on_round_trip(void (*hook)(double seconds))
{
    g_round_trip_hook.store(hook);
}

void verdict_submitted(double judged_difficulty, double reached_difficulty)
{
    std::lock_guard<std::mutex> hold(g_verdict_lock);
    if (g_open_count == OPEN_MAX) {  // the pool answers nothing: forget the oldest
        g_open_head = (g_open_head + 1) % OPEN_MAX;
        g_open_count--;
    }
    g_open[(g_open_head + g_open_count) % OPEN_MAX] = {Clock::now(), judged_difficulty,
                                                       reached_difficulty};
    g_open_count++;
}

void verdict_forget_open()
{
    std::lock_guard<std::mutex> hold(g_verdict_lock);
    g_open_head = 0;
    g_open_count = 0;
}

void verdict_answered(ShareVerdict verdict, const char *reason)
{
    char kept[REASON_MAX];
    safe_copy(kept, sizeof kept, reason ? reason : "");
    OpenShare open;
    int timed;
    {
        std::lock_guard<std::mutex> hold(g_verdict_lock);
        timed = take_open_locked(&open);
        if (verdict != VERDICT_ACCEPTED)
            keep_reason_locked(kept);
    }
    Clock::duration trip = timed ? Clock::now() - open.sent : Clock::duration::zero();
    if (verdict == VERDICT_ACCEPTED) {
        if (timed)
            credit_accepted(open.judged_difficulty, open.reached_difficulty);
        else
            credit_accepted(G.diff.load(), 0);
    }
    void (*hook)(double) = g_round_trip_hook.load();
    if (hook && timed)
        hook(std::chrono::duration<double>(trip).count());
    char timing[32];  // " (N ms)" for any long, or nothing
    if (timed)
        snprintf(timing, sizeof timing, " (%ld ms)",
                 long(std::chrono::duration_cast<std::chrono::milliseconds>(trip).count()));
    else
        timing[0] = '\0';
    if (verdict == VERDICT_ACCEPTED)
        fprintf(stderr, "[share] accepted%s\n", timing);
    else
        print_rejection(verdict, timing, kept);
}

int recent_reject_reasons(char out[RECENT_REASONS][REASON_MAX])
{
    std::lock_guard<std::mutex> hold(g_verdict_lock);
    for (int i = 0; i < g_reason_count; i++) {
        int at = (g_reason_next - g_reason_count + i + RECENT_REASONS) % RECENT_REASONS;
        memcpy(out[i], g_reasons[at], REASON_MAX);
    }
    return g_reason_count;
}

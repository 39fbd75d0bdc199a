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

using Clock = std::chrono::steady_clock;

std::mutex g_reason_lock;  // guards the reasons; never held with another lock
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
int take_open(VerdictBook *book, OpenSubmission *out)
{
    std::lock_guard<std::mutex> hold(book->lock);
    if (book->count == 0)
        return 0;
    *out = book->open[book->head];
    book->head = (book->head + 1) % VERDICT_OPEN_MAX;
    book->count--;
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

void verdict_submitted(VerdictBook *book, double judged_difficulty, double reached_difficulty)
{
    std::lock_guard<std::mutex> hold(book->lock);
    if (book->count == VERDICT_OPEN_MAX) {  // the pool answers nothing: forget the oldest
        book->head = (book->head + 1) % VERDICT_OPEN_MAX;
        book->count--;
    }
    book->open[(book->head + book->count) % VERDICT_OPEN_MAX] = {Clock::now(), judged_difficulty,
                                                                 reached_difficulty};
    book->count++;
}

void verdict_book_clear(VerdictBook *book)
{
    std::lock_guard<std::mutex> hold(book->lock);
    book->head = 0;
    book->count = 0;
}

void verdict_answered(VerdictBook *book, ShareVerdict verdict, const char *reason)
{
    char kept[REASON_MAX];
    safe_copy(kept, sizeof kept, reason ? reason : "");
    OpenSubmission open;
    int timed = take_open(book, &open);
    Clock::duration trip = timed ? Clock::now() - open.sent : Clock::duration::zero();
    if (verdict != VERDICT_ACCEPTED) {
        std::lock_guard<std::mutex> hold(g_reason_lock);
        keep_reason_locked(kept);
    } else if (timed) {
        credit_accepted(open.judged_difficulty, open.reached_difficulty);
    } else {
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
    std::lock_guard<std::mutex> hold(g_reason_lock);
    for (int i = 0; i < g_reason_count; i++) {
        int at = (g_reason_next - g_reason_count + i + RECENT_REASONS) % RECENT_REASONS;
        memcpy(out[i], g_reasons[at], REASON_MAX);
    }
    return g_reason_count;
}

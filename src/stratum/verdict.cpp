#include "stratum/verdict.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mining/loss_report.h"
#include "stratum/requests.h"
#include "stratum/session_record.h"
#include "stratum/share_credit.h"
#include "util/clock.h"
#include "util/session_line.h"
#include "util/text.h"

namespace {

// Every session's latest refusal reasons, kept by the thread that takes
// each verdict and read by the monitoring API.
ReasonRing g_reasons;
// Set by the monitoring API as its server starts; called by the reader thread.
std::atomic<void (*)(double)> g_round_trip_hook{nullptr};
std::atomic<void (*)(ShareVerdict, const char *)> g_refusal_hook{nullptr};

// Shares counted as lost: added by the pool source as it expires unanswered
// shares, on the main thread; read by the monitoring API.
std::atomic<uint64_t> g_lost{0};

// Answers that name no open submission; counted and reported by the reader
// thread only.
LossReport g_unmatched;

// An answer to a share never sent, or to one already counted as lost, would
// credit work the pool may not have had from this session: it counts for
// nothing, with a line a second at most.
void warn_unmatched()
{
    uint64_t since;
    if (loss_report_due(&g_unmatched, monotonic_ms(), &since))
        session_line("[warn] %llu answer(s) to no share awaiting one (never sent, or already "
                        "counted as lost); not counted\n",
                static_cast<unsigned long long>(since));
}

// Closes submission id, counting it when accepted; false when none open has it (an answer to a request
// never sent, or one already counted as lost).
bool take_open(VerdictBook *book, int64_t id, ShareVerdict verdict, OpenSubmission *out)
{
    std::lock_guard<std::mutex> hold(book->lock);
    for (int i = 0; i < book->count; i++) {
        if (book->open[i].id != id)
            continue;
        *out = book->open[i];
        if (verdict == VERDICT_ACCEPTED) {
            book->accepted++;
            book->accepted_blocks += out->share.block_met ? 1 : 0;
        }
        std::copy(book->open + i + 1, book->open + book->count, book->open + i);
        book->count--;
        return true;
    }
    return false;
}

// Forgets the n oldest open submissions, under the book's lock.
void forget_oldest_locked(VerdictBook *book, int n)
{
    std::copy(book->open + n, book->open + book->count, book->open);
    book->count -= n;
}

void report_lost(int n, int limit_s, SessionRecord *record)
{
    g_lost.fetch_add(uint64_t(n));
    if (record)
        record->lost.fetch_add(uint64_t(n));
    if (limit_s > 0)
        session_line("[warn] %d share(s) unanswered for %d s; counted as lost\n", n, limit_s);
    else
        session_line("[warn] %d share(s) unanswered when the session ended; counted as lost\n",
                n);
}

// What a closed submission adds to the figures beside its count: a
// refusal's reason, an acceptance's credit; the process's and the session's.
void note_verdict(ShareVerdict verdict, const char *kept, const SubmittedShare &share,
                  SessionRecord *record)
{
    if (verdict != VERDICT_ACCEPTED) {
        reason_keep(&g_reasons, kept);
        if (record)
            reason_keep(&record->reasons, kept);
        return;
    }
    credit_accepted(share.judged_difficulty, share.reached_difficulty);
    if (record)
        credit_accepted_in(&record->credit, share.judged_difficulty, share.reached_difficulty);
}

void print_rejection(ShareVerdict verdict, const char *timing, const char (&reason)[REASON_MAX])
{
    session_line("[share] %s%s: %s\n", verdict_word(verdict), timing, Printable(reason).text);
}

// The pool took a share that is a block of the chain: it counts as one
// found through the pool, the height named when the job told it.
void print_pool_block(std::atomic<uint64_t> *pool_blocks, int64_t height, const char *timing)
{
    pool_blocks->fetch_add(1);
    if (height >= 0)
        session_line("[share] accepted (block at height %lld)%s\n",
                static_cast<long long>(height), timing);
    else
        session_line("[share] accepted (block)%s\n", timing);
}

}  // namespace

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

void verdict_on_round_trip(void (*hook)(double seconds))
{
    g_round_trip_hook.store(hook);
}

void verdict_on_refusal(void (*hook)(ShareVerdict verdict, const char *reason))
{
    g_refusal_hook.store(hook);
}

void verdict_book_clear(VerdictBook *book)
{
    std::lock_guard<std::mutex> hold(book->lock);
    book->count = 0;
    book->next_id = REQUEST_SUBMIT_FIRST;
    book->accepted = book->accepted_blocks = 0;
}

VerdictTally verdict_tally(VerdictBook *book)
{
    std::lock_guard<std::mutex> hold(book->lock);
    VerdictTally t = {book->count, 0, book->accepted, book->accepted_blocks};
    for (int i = 0; i < book->count; i++)
        t.open_blocks += book->open[i].share.block_met ? 1 : 0;
    return t;
}

int64_t verdict_submitted(VerdictBook *book, const SubmittedShare &share)
{
    std::lock_guard<std::mutex> hold(book->lock);
    // A pool this far behind may still answer the oldest, then untimed: it
    // is forgotten, not lost.
    if (book->count == VERDICT_OPEN_MAX)
        forget_oldest_locked(book, 1);
    int64_t id = book->next_id++;
    book->open[book->count++] = OpenSubmission{id, monotonic_s(), share};
    return id;
}

int verdict_expire(VerdictBook *book, int limit_s, SessionRecord *record)
{
    int n = 0;
    {
        std::lock_guard<std::mutex> hold(book->lock);
        double before_s = monotonic_s() - limit_s;
        while (n < book->count && (limit_s == 0 || book->open[n].sent_s <= before_s))
            n++;
        forget_oldest_locked(book, n);
    }
    if (n > 0)
        report_lost(n, limit_s, record);
    return n;
}

uint64_t verdicts_lost()
{
    return g_lost.load();
}

int verdict_answered(VerdictBook *book, int64_t id, ShareVerdict verdict, const char *reason,
                     std::atomic<uint64_t> *pool_blocks, SessionRecord *record)
{
    OpenSubmission sub;
    if (!take_open(book, id, verdict, &sub)) {
        warn_unmatched();
        return 0;
    }
    char kept[REASON_MAX];
    safe_copy(kept, sizeof kept, reason ? reason : "");
    double trip_s = monotonic_s() - sub.sent_s;
    note_verdict(verdict, kept, sub.share, record);
    void (*refused)(ShareVerdict, const char *) = g_refusal_hook.load();
    if (refused && verdict != VERDICT_ACCEPTED)
        refused(verdict, kept);
    void (*hook)(double) = g_round_trip_hook.load();
    if (hook)
        hook(trip_s);
    char timing[32];  // " (N ms)" for any long
    snprintf(timing, sizeof timing, " (%ld ms)", long(trip_s * 1000));
    if (verdict == VERDICT_ACCEPTED && sub.share.block_met)
        print_pool_block(pool_blocks, sub.share.height, timing);
    else if (verdict == VERDICT_ACCEPTED)
        session_line("[share] accepted%s\n", timing);
    else
        print_rejection(verdict, timing, kept);
    return 1;
}

void reason_keep(ReasonRing *ring, const char *reason)
{
    std::lock_guard<std::mutex> hold(ring->lock);
    safe_copy(ring->reasons[ring->next], REASON_MAX, reason);
    ring->next = (ring->next + 1) % RECENT_REASONS;
    if (ring->count < RECENT_REASONS)
        ring->count++;
}

int reasons_copy(ReasonRing *ring, char out[RECENT_REASONS][REASON_MAX])
{
    std::lock_guard<std::mutex> hold(ring->lock);
    for (int i = 0; i < ring->count; i++) {
        int at = (ring->next - ring->count + i + RECENT_REASONS) % RECENT_REASONS;
        memcpy(out[i], ring->reasons[at], REASON_MAX);
    }
    return ring->count;
}

int recent_reject_reasons(char out[RECENT_REASONS][REASON_MAX])
{
    return reasons_copy(&g_reasons, out);
}

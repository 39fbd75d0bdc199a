// Share verdicts as users read them: one "[share] ..." line per answered
// submission with its round-trip time, and the pool's recent reject reasons.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

// A reason as kept: its first 200 bytes as the pool sent them, and a NUL.
// Kept as received so the monitoring API can show the pool's own words;
// cleaned only where a line on the terminal prints it.
inline constexpr int REASON_MAX = 201;
inline constexpr int RECENT_REASONS = 10;

// The latest reasons a pool gave for refusing shares, oldest first: the
// process's (every session's) or one session's.
struct ReasonRing {
    std::mutex lock;  // guards the rest; never held with another lock
    char reasons[RECENT_REASONS][REASON_MAX] = {};
    int next = 0, count = 0;
};
// Keeps reason (REASON_MAX bytes, NUL-terminated) as the newest of ring.
void reason_keep(ReasonRing *ring, const char *reason);
// Copies the kept reasons, oldest first; returns how many there are.
int reasons_copy(ReasonRing *ring, char out[RECENT_REASONS][REASON_MAX]);

struct SessionRecord;

enum ShareVerdict { VERDICT_ACCEPTED, VERDICT_REJECTED, VERDICT_STALE, VERDICT_DUPLICATE };
// "accepted", "rejected", "stale" or "duplicate", as the share lines say it.
const char *verdict_word(ShareVerdict v);

// Submissions waiting for an answer; far more than a pool leaves open.
inline constexpr int VERDICT_OPEN_MAX = 4096;

// What a submitted share is beside its fields: the share difficulty it was
// found at, the difficulty its hash reached and, when its hash also meets
// the network target, the block it would be (height -1 when its job does not
// tell it).
struct SubmittedShare {
    double judged_difficulty, reached_difficulty;
    int block_met;
    int64_t height;
};

// One of them: its id, when it left (in seconds of the monotonic clock) and
// the share.
struct OpenSubmission {
    int64_t id;
    double sent_s;
    SubmittedShare share;
};

// The unanswered submissions of one session, oldest first, each found by
// its id: a pool that answers out of order, or not at all, shifts no other
// share's verdict or time.
struct VerdictBook {
    std::mutex lock;  // guards the rest; never held with another lock
    OpenSubmission open[VERDICT_OPEN_MAX];
    int count;
    int64_t next_id;
    // Accepted so far in the session, counted as each leaves the open list,
    // so that the two read together never miss a share between them.
    uint64_t accepted, accepted_blocks;
};

// What a book holds at one moment: open submissions (and the block
// candidates among them) and the session's acceptances.
struct VerdictTally {
    int open, open_blocks;
    uint64_t accepted, accepted_blocks;
};
VerdictTally verdict_tally(VerdictBook *book);

// Forgets every unanswered submission and the session's acceptances; the
// next one gets REQUEST_SUBMIT_FIRST.
void verdict_book_clear(VerdictBook *book);
// Notes that a submission of share leaves now; returns the id it must carry.
int64_t verdict_submitted(VerdictBook *book, const SubmittedShare &share);
// Closes submission id and prints its verdict line with its round-trip time;
// a rejection's reason (may be null) is also kept among the recent reasons,
// and an accepted share is credited with its difficulties (see
// share_credit.h). An accepted share that met the network target is a block
// found through the pool: counted in pool_blocks (the session's state's)
// and named on its line. The reason and the credit also go to the session's
// own record (null: none). An answer that names no open submission (-1: no
// usable id) counts for nothing and prints no verdict, only a [warn] line a
// second at most. Returns 1 when the answer closed a submission, for the
// caller to count it.
int verdict_answered(VerdictBook *book, int64_t id, ShareVerdict verdict, const char *reason,
                     std::atomic<uint64_t> *pool_blocks, SessionRecord *record);
// Counts as lost, once each, the submissions unanswered for limit_s seconds
// or more, with one [warn] line, in the process and in record (null: none);
// limit_s 0 takes every open one (the session has ended). Returns how many.
int verdict_expire(VerdictBook *book, int limit_s, SessionRecord *record);
// Submissions counted as lost in this process.
uint64_t verdicts_lost();
// Has hook called with each answered submission's round-trip time, in
// seconds, on the thread that read the answer; null for none.
void verdict_on_round_trip(void (*hook)(double seconds));
// Has hook called with each verdict but an acceptance and the reason as kept,
// on the thread that read the answer; null for none.
void verdict_on_refusal(void (*hook)(ShareVerdict verdict, const char *reason));
// Copies the reasons kept over every session, oldest first; returns how many.
int recent_reject_reasons(char out[RECENT_REASONS][REASON_MAX]);

// What the pool credits the miner with, as a fleet's monitoring reads it:
// the sum of the difficulties of accepted shares (the pool's view of the
// hash rate), the best accepted share, when the last one was accepted, and
// rejections folded into a few fixed reasons so that no pool text can grow
// the set of metric series.
#pragma once
#include <cstdint>
#include <mutex>

enum RejectReason {
    REJECT_LOW_DIFFICULTY,
    REJECT_STALE,
    REJECT_DUPLICATE,
    REJECT_JOB_NOT_FOUND,
    REJECT_OTHER,
    REJECT_REASONS
};
inline constexpr const char *REJECT_REASON_NAMES[REJECT_REASONS] = {
    "low_difficulty", "stale", "duplicate", "job_not_found", "other"};

struct ShareCredit {
    double accepted_difficulty;  // sum over accepted shares of the difficulty each was judged at
    double best_share;           // highest difficulty an accepted share's hash reached; 0 for none
    double last_accepted_s;      // Unix time of the last accepted share; 0 for none
    uint64_t rejected[REJECT_REASONS];
};

// The credit of the process (every session's) or of one session, with the
// lock that lets the thread that reads verdicts write it while the API reads.
struct CreditBook {
    std::mutex lock;  // guards credit; never held with another lock
    ShareCredit credit = {};
};

// The reason a rejection is counted under: the pool's text (may be null)
// when it names one, else its error code (-1 for none).
RejectReason fold_reject_reason(int code, const char *text);
// Counts an accepted share judged at judged_difficulty whose hash reached
// reached_difficulty (0 when unknown), in the process's credit.
void credit_accepted(double judged_difficulty, double reached_difficulty);
void credit_rejected(RejectReason reason);
ShareCredit share_credit();
// The same for the credit of one book.
void credit_accepted_in(CreditBook *book, double judged_difficulty, double reached_difficulty);
void credit_rejected_in(CreditBook *book, RejectReason reason);
ShareCredit share_credit_of(CreditBook *book);

// Share verdicts as users read them: one "[share] ..." line per answered
// submission with its round-trip time, and the pool's recent reject reasons.
#pragma once
#include <chrono>
#include <mutex>

// A reason as kept: its first 200 bytes as the pool sent them, and a NUL.
// Kept as received so the monitoring API can show the pool's own words;
// cleaned only where a line on the terminal prints it.
inline constexpr int REASON_MAX = 201;
inline constexpr int RECENT_REASONS = 10;

enum ShareVerdict { VERDICT_ACCEPTED, VERDICT_REJECTED, VERDICT_STALE, VERDICT_DUPLICATE };

// Submissions waiting for an answer; far more than a pool leaves open.
inline constexpr int VERDICT_OPEN_MAX = 4096;

// The unanswered submissions of one session, oldest first, so that its
// answers are matched to its own shares only.
// One of them: when it left, the share difficulty it was found at and the
// difficulty its hash reached.
struct OpenSubmission {
    std::chrono::steady_clock::time_point sent;
    double judged_difficulty, reached_difficulty;
};

struct VerdictBook {
    std::mutex lock;  // guards the rest; never held with another lock
    OpenSubmission open[VERDICT_OPEN_MAX];
    int head;
    int count;
};

// Forgets every unanswered submission.
void verdict_book_clear(VerdictBook *book);
// Notes that a submission of a share found at judged_difficulty, whose hash
// reached reached_difficulty, left now; answers are matched to submissions
// in order.
void verdict_submitted(VerdictBook *book, double judged_difficulty, double reached_difficulty);
// Prints the verdict line of the oldest unanswered submission; a rejection's
// reason (may be null) is also kept among the recent reasons. An accepted
// share is credited with its difficulties (see share_credit.h); an answer
// with no submission open, at the difficulty in force.
void verdict_answered(VerdictBook *book, ShareVerdict verdict, const char *reason);
// Has hook called with each answered submission's round-trip time, in
// seconds, on the thread that read the answer; null for none.
void verdict_on_round_trip(void (*hook)(double seconds));
// Copies the kept reasons, oldest first; returns how many there are.
int recent_reject_reasons(char out[RECENT_REASONS][REASON_MAX]);

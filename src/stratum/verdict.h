// Share verdicts as users read them: one "[share] ..." line per answered
// submission with its round-trip time, and the pool's recent reject reasons.
#pragma once

// A reason as kept: its first 200 bytes as the pool sent them, and a NUL.
// Kept as received so the monitoring API can show the pool's own words;
// cleaned only where a line on the terminal prints it.
inline constexpr int REASON_MAX = 201;
inline constexpr int RECENT_REASONS = 10;

enum ShareVerdict { VERDICT_ACCEPTED, VERDICT_REJECTED, VERDICT_STALE, VERDICT_DUPLICATE };

// Notes that a submission left now, judged_difficulty being the share
// difficulty it was found at and reached_difficulty what its hash reached;
// answers are matched to submissions in order.
void verdict_submitted(double judged_difficulty, double reached_difficulty);
// Forgets every unanswered submission, so that a new session's answers are
// matched to its own shares only.
void verdict_forget_open();
// Prints the verdict line of the oldest unanswered submission; a rejection's
// reason (may be null) is also kept among the recent reasons. An accepted
// share is credited with its difficulties (see share_credit.h); an answer
// with no submission open, at the difficulty in force.
void verdict_answered(ShareVerdict verdict, const char *reason);
// Has hook called with each answered submission's round-trip time, in
// seconds, on the thread that read the answer; null for none.
void verdict_on_round_trip(void (*hook)(double seconds));
// Copies the kept reasons, oldest first; returns how many there are.
int recent_reject_reasons(char out[RECENT_REASONS][REASON_MAX]);

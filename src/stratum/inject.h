// Wrong shares sent on purpose (--inject KIND:RATE), for testing a pool's
// checks: the kinds and their names, the plan of rates a run sends them at,
// and the record of what the pool answered to each kind, kept apart from
// every figure of the real shares.
#pragma once
#include <cstdint>
#include <mutex>

#include "stratum/verdict.h"

// Each kind is a real share with one field changed, so that the pool's
// answer tells whether it makes that one check.
enum InjectKind {
    INJECT_STALE,            // found on a job the pool has since voided (a new block)
    INJECT_DUPLICATE,        // an accepted share sent again as it was
    INJECT_LOW_DIFFICULTY,   // another nonce, whose hash misses the share target
    INJECT_BAD_NTIME,        // ntime three hours past the job's
    INJECT_BAD_VERSION,      // version bits outside the mask the pool grants
    INJECT_UNKNOWN_JOB,      // a job id the pool never sent
    INJECT_BAD_EXTRANONCE2,  // the extranonce2 one byte longer than the pool's size
    INJECT_KINDS
};
inline constexpr const char *INJECT_KIND_NAMES[INJECT_KINDS] = {
    "stale",       "duplicate",   "low-difficulty", "bad-ntime",
    "bad-version", "unknown-job", "bad-extranonce2"};

// Wrong shares a second of each kind; 0 for a kind not sent.
struct InjectPlan {
    double per_s[INJECT_KINDS] = {};
};

// 1 when the plan sends any kind.
int inject_planned(const InjectPlan &plan);
// Reads one KIND:RATE into plan (the rate of a kind given twice is the
// last one); 0 with *why set for an unknown kind or a rate that is not a
// number above 0.
int inject_plan_take(const char *value, InjectPlan *plan, const char **why);
// The [info] line naming what a run with plan sends beside its real shares;
// nothing for a plan that sends none.
void inject_report_plan(const InjectPlan &plan);

// Different answers kept per kind, each the pool's text as received; the
// rest are counted together.
inline constexpr int INJECT_ANSWERS_KEPT = 4;

struct InjectAnswer {
    ShareVerdict verdict;
    int code;                 // the pool's error code; -1 for none
    char reason[REASON_MAX];  // "" when the pool gave none
    uint64_t count;
};

struct InjectKindFigures {
    double per_s;           // as planned
    uint64_t sent;
    uint64_t accepted;      // wrong shares the pool took all the same
    uint64_t refused;       // answered anything but an acceptance
    uint64_t unanswered;    // no answer by the silence limit, or by the session's end
    InjectAnswer answers[INJECT_ANSWERS_KEPT];
    int answer_count;
    uint64_t other_answers; // answers beyond the kept ones
};

struct InjectFigures {
    InjectKindFigures kind[INJECT_KINDS];
};

// What the pool answered to the wrong shares of a run (or of one session,
// for a record a session holds): written by the submitting and the reading
// threads, read by the summary and the monitoring API.
struct InjectCounts {
    std::mutex lock;  // guards figures; never held with another lock
    InjectFigures figures = {};
};

// The run's record.
InjectCounts *run_inject_counts();
// Starts counts over for plan.
void inject_counts_reset(InjectCounts *counts, const InjectPlan &plan);
void inject_counted_sent(InjectCounts *counts, InjectKind kind);
void inject_counted_unanswered(InjectCounts *counts, InjectKind kind, int n);
// Counts the pool's answer to a wrong share of kind: its verdict, its error
// code (-1 for none) and its text (may be null).
void inject_counted_answer(InjectCounts *counts, InjectKind kind, ShareVerdict verdict, int code,
                           const char *reason);
InjectFigures inject_figures(InjectCounts *counts);

#include "stratum/inject.h"

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/text.h"

namespace {

InjectCounts g_run_counts;

// The kind named by the len characters at name; -1 for none.
int kind_named(const char *name, size_t len)
{
    for (int k = 0; k < INJECT_KINDS; k++)
        if (strlen(INJECT_KIND_NAMES[k]) == len && !strncmp(name, INJECT_KIND_NAMES[k], len))
            return k;
    return -1;
}

// The answer of the same verdict, code and text among the kept ones, or a
// new place for it; null when all are taken by others.
InjectAnswer *answer_slot(InjectKindFigures *f, ShareVerdict verdict, int code, const char *text)
{
    for (int i = 0; i < f->answer_count; i++) {
        InjectAnswer *a = &f->answers[i];
        if (a->verdict == verdict && a->code == code && !strcmp(a->reason, text))
            return a;
    }
    if (f->answer_count == INJECT_ANSWERS_KEPT)
        return nullptr;
    InjectAnswer *a = &f->answers[f->answer_count++];
    a->verdict = verdict;
    a->code = code;
    safe_copy(a->reason, sizeof a->reason, text);
    a->count = 0;
    return a;
}

}  // namespace

int inject_planned(const InjectPlan &plan)
{
    for (double r : plan.per_s)
        if (r > 0)
            return 1;
    return 0;
}

int inject_plan_take(const char *value, InjectPlan *plan, const char **why)
{
    static const char KINDS_TEXT[] =
        "expected KIND:RATE, KIND one of stale, duplicate, low-difficulty, bad-ntime, "
        "bad-version, unknown-job, bad-extranonce2";
    const char *colon = strchr(value, ':');
    int kind = colon ? kind_named(value, size_t(colon - value)) : -1;
    if (kind < 0) {
        *why = KINDS_TEXT;
        return 0;
    }
    double rate = 0;
    if (read_decimal_number(colon + 1, 0, DBL_MAX, &rate) != NUMBER_OK || !(rate > 0)) {
        *why = "the rate must be a number of shares a second above 0";
        return 0;
    }
    plan->per_s[kind] = rate;
    return 1;
}

void inject_report_plan(const InjectPlan &plan)
{
    if (!inject_planned(plan))
        return;
    std::string kinds;
    for (int k = 0; k < INJECT_KINDS; k++) {
        if (plan.per_s[k] <= 0)
            continue;
        char one[64];  // a kind's name and any rate by %g
        snprintf(one, sizeof one, "%s%s %g/s", kinds.empty() ? "" : ", ", INJECT_KIND_NAMES[k],
                 plan.per_s[k]);
        kinds += one;
    }
    fprintf(stderr, "[info] sending wrong shares on purpose beside the real ones: %s\n",
            kinds.c_str());
}

InjectCounts *run_inject_counts()
{
    return &g_run_counts;
}

void inject_counts_reset(InjectCounts *counts, const InjectPlan &plan)
{
    std::lock_guard<std::mutex> hold(counts->lock);
    counts->figures = {};
    for (int k = 0; k < INJECT_KINDS; k++)
        counts->figures.kind[k].per_s = plan.per_s[k];
}

void inject_counted_sent(InjectCounts *counts, InjectKind kind)
{
    std::lock_guard<std::mutex> hold(counts->lock);
    counts->figures.kind[kind].sent++;
}

void inject_counted_unanswered(InjectCounts *counts, InjectKind kind, int n)
{
    std::lock_guard<std::mutex> hold(counts->lock);
    counts->figures.kind[kind].unanswered += uint64_t(n);
}

void inject_counted_answer(InjectCounts *counts, InjectKind kind, ShareVerdict verdict, int code,
                           const char *reason)
{
    std::lock_guard<std::mutex> hold(counts->lock);
    InjectKindFigures *f = &counts->figures.kind[kind];
    (verdict == VERDICT_ACCEPTED ? f->accepted : f->refused)++;
    InjectAnswer *a = answer_slot(f, verdict, code, reason ? reason : "");
    if (a)
        a->count++;
    else
        f->other_answers++;
}

InjectFigures inject_figures(InjectCounts *counts)
{
    std::lock_guard<std::mutex> hold(counts->lock);
    return counts->figures;
}

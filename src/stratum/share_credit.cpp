#include "stratum/share_credit.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// Low-difficulty error code of the common Stratum set.
constexpr int ERROR_LOW_DIFFICULTY = 23;

std::mutex g_credit_lock;  // guards g_credit; the reader writes it, the API reads it
ShareCredit g_credit = {};

struct ReasonWords {
    const char *word;  // matched anywhere in the pool's text, in any case
    RejectReason reason;
};

// Words real servers use (ckpool, public-pool, the DATUM gateway and the
// common Stratum texts); the first match counts.
const ReasonWords REASON_WORDS[] = {
    {"duplicate", REJECT_DUPLICATE},
    {"stale", REJECT_STALE},
    {"job not found", REJECT_JOB_NOT_FOUND},
    {"invalid jobid", REJECT_JOB_NOT_FOUND},
    {"unknown job", REJECT_JOB_NOT_FOUND},
    {"unknown-work", REJECT_JOB_NOT_FOUND},
    {"low difficulty", REJECT_LOW_DIFFICULTY},
    {"difficulty too low", REJECT_LOW_DIFFICULTY},
    {"above target", REJECT_LOW_DIFFICULTY},
    {"high-hash", REJECT_LOW_DIFFICULTY},
    {"h-not-zero", REJECT_LOW_DIFFICULTY},
};

double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RejectReason fold_reject_reason(int code, const char *text)
{
    if (text && *text) {
        for (const ReasonWords &w : REASON_WORDS)
            if (strcasestr(text, w.word))
                return w.reason;
        return REJECT_OTHER;
    }
    return code == ERROR_LOW_DIFFICULTY ? REJECT_LOW_DIFFICULTY : REJECT_OTHER;
}

void credit_accepted(double judged_difficulty, double reached_difficulty)
{
    double now = unix_now();
    std::lock_guard<std::mutex> hold(g_credit_lock);
    if (judged_difficulty > 0)
        g_credit.accepted_difficulty += judged_difficulty;
    g_credit.best_share = std::max(g_credit.best_share, reached_difficulty);
    g_credit.last_accepted_s = now;
}

void credit_rejected(RejectReason reason)
{
    std::lock_guard<std::mutex> hold(g_credit_lock);
    g_credit.rejected[reason]++;
}

ShareCredit share_credit()
{
    std::lock_guard<std::mutex> hold(g_credit_lock);
    return g_credit;
}

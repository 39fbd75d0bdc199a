#include "stratum/share_credit.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// Low-difficulty error code of the common Stratum set.
constexpr int ERROR_LOW_DIFFICULTY = 23;

// Every session's: the reader threads write it, the API reads it.
CreditBook g_credit;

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

void credit_accepted_in(CreditBook *book, double judged_difficulty, double reached_difficulty)
{
    double now = unix_now();
    std::lock_guard<std::mutex> hold(book->lock);
    if (judged_difficulty > 0)
        book->credit.accepted_difficulty += judged_difficulty;
    book->credit.best_share = std::max(book->credit.best_share, reached_difficulty);
    book->credit.last_accepted_s = now;
}

void credit_rejected_in(CreditBook *book, RejectReason reason)
{
    std::lock_guard<std::mutex> hold(book->lock);
    book->credit.rejected[reason]++;
}

ShareCredit share_credit_of(CreditBook *book)
{
    std::lock_guard<std::mutex> hold(book->lock);
    return book->credit;
}

void credit_accepted(double judged_difficulty, double reached_difficulty)
{
    credit_accepted_in(&g_credit, judged_difficulty, reached_difficulty);
}

void credit_rejected(RejectReason reason)
{
    credit_rejected_in(&g_credit, reason);
}

ShareCredit share_credit()
{
    return share_credit_of(&g_credit);
}

// Rejections folded into the fixed reasons, from the answers real servers
// give: the pool's words first, its code only when it gives none.
#include "stratum/share_credit.h"

#include <gtest/gtest.h>

namespace {

struct FoldCase {
    int code;  // -1: none
    const char *text;
    RejectReason reason;
};

const FoldCase FOLDS[] = {
    // public-pool
    {23, "Difficulty too low", REJECT_LOW_DIFFICULTY},
    {21, "Job not found", REJECT_JOB_NOT_FOUND},
    {22, "Duplicate share", REJECT_DUPLICATE},
    {20, "Mining Submit validation error", REJECT_OTHER},
    // ckpool, "result": false with a reject-reason
    {-1, "Above target", REJECT_LOW_DIFFICULTY},
    {-1, "Stale", REJECT_STALE},
    {-1, "Invalid JobID", REJECT_JOB_NOT_FOUND},
    {-1, "Duplicate", REJECT_DUPLICATE},
    {-1, "Ntime out of range", REJECT_OTHER},
    {-1, "Worker mismatch", REJECT_OTHER},
    // the DATUM gateway: its code 23 also stands for a wrong version
    {20, "unknown-work", REJECT_JOB_NOT_FOUND},
    {23, "bad-version", REJECT_OTHER},
    {23, "H-not-zero", REJECT_LOW_DIFFICULTY},
    {-1, "high-hash", REJECT_LOW_DIFFICULTY},
    {21, "stale-work", REJECT_STALE},
    // the common texts, and codes without words
    {23, "Low difficulty share", REJECT_LOW_DIFFICULTY},
    {-1, "STALE JOB", REJECT_STALE},
    {23, nullptr, REJECT_LOW_DIFFICULTY},
    {23, "", REJECT_LOW_DIFFICULTY},
    {20, nullptr, REJECT_OTHER},
    {-1, nullptr, REJECT_OTHER},
};

TEST(ShareCredit, RejectionsFoldIntoTheFixedReasons)
{
    for (const FoldCase &c : FOLDS)
        EXPECT_EQ(fold_reject_reason(c.code, c.text), c.reason)
            << c.code << " " << (c.text ? c.text : "(null)");
}

}  // namespace

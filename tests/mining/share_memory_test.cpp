// The memory of submitted shares: the same share is recognised, any field
// that differs makes another share, and the oldest are forgotten first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "mining/share_memory.h"

namespace {

// The two tests share the process's memory of shares, so each uses job ids
// of its own, and the second fills every place whatever the first left.
FoundShare share_of(const char *job, const char *ntime, const char *en2, uint32_t nonce,
                    int32_t lane = 0)
{
    FoundShare s = {};
    s.lane = lane;
    strcpy(s.job_id, job);
    strcpy(s.ntime_hex, ntime);
    strcpy(s.en2_hex, en2);
    s.nonce = nonce;
    return s;
}

TEST(ShareMemory, SameShareIsRecognisedAndEveryFieldTellsSharesApart)
{
    FoundShare first = share_of("1a", "6b0cfb17", "00000000", 7);
    EXPECT_EQ(share_submitted_before(first), 0);
    EXPECT_EQ(share_submitted_before(first), 1);
    const FoundShare others[] = {
        share_of("1b", "6b0cfb17", "00000000", 7),
        share_of("1a", "6b0cfb18", "00000000", 7),
        share_of("1a", "6b0cfb17", "01000000", 7),
        share_of("1a", "6b0cfb17", "00000000", 8),
        share_of("1a", "6b0cfb17", "00000000", 7, 1),  // the same fields in another session
    };
    for (const FoundShare &s : others)
        EXPECT_EQ(share_submitted_before(s), 0) << s.job_id << " " << s.ntime_hex << " "
                                                << s.en2_hex << " " << s.nonce;
}

TEST(ShareMemory, OldestSharesAreForgottenFirst)
{
    for (uint32_t n = 0; n < uint32_t(SHARE_MEMORY_PLACES) + 1; n++)
        ASSERT_EQ(share_submitted_before(share_of("j", "00000000", "00", n)), 0);
    // Share 0 made room for the last one; share 1 is still remembered.
    EXPECT_EQ(share_submitted_before(share_of("j", "00000000", "00", 1)), 1);
    EXPECT_EQ(share_submitted_before(share_of("j", "00000000", "00", 0)), 0);
}

}  // namespace

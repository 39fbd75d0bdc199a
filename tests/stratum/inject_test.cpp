// Wrong shares made on purpose: each kind changes its one field of the real
// share and nothing else, a low-difficulty one really misses the target,
// successive ones differ, the plan reads its values, and answers to them
// leave every real figure alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hashing/sha256.h"
#include "hashing/u256.h"
#include "mining/header.h"
#include "mining/state.h"
#include "stratum/inject.h"
#include "stratum/inject_session.h"
#include "stratum/share_credit.h"

namespace {

Job small_job()
{
    Job job = {};
    strcpy(job.job_id, "6b2a118800000001");
    job.coinb1_len = job.coinb2_len = 8;
    job.nbranch = 1;
    job.version = 0x20000000;
    job.nbits = 0x1d00ffff;
    strcpy(job.ntime_hex, "6b2a1188");
    job.ntime[0] = 0x6b, job.ntime[1] = 0x2a, job.ntime[2] = 0x11, job.ntime[3] = 0x88;
    job.en1_len = 4;
    job.en2_len = 4;
    job.valid = 1;
    return job;
}

FoundShare real_share()
{
    FoundShare share = {};
    strcpy(share.job_id, "6b2a118800000001");
    strcpy(share.ntime_hex, "6b2a1188");
    strcpy(share.en2_hex, "01000000");
    share.nonce = 0x1234;
    share.version = 0x20000000;
    return share;
}

// Which of a share's submitted fields differ between a and b.
std::string changed(const FoundShare &a, const FoundShare &b)
{
    std::string what;
    if (strcmp(a.job_id, b.job_id))
        what += "job ";
    if (strcmp(a.en2_hex, b.en2_hex))
        what += "en2 ";
    if (strcmp(a.ntime_hex, b.ntime_hex))
        what += "ntime ";
    if (a.nonce != b.nonce)
        what += "nonce ";
    return what;
}

struct KindCase {
    InjectKind kind;
    const char *field;  // the one field changed, as changed() names it; "" for the version
};

const KindCase KIND_CASES[] = {
    {INJECT_LOW_DIFFICULTY, "nonce "}, {INJECT_BAD_NTIME, "ntime "}, {INJECT_BAD_VERSION, ""},
    {INJECT_UNKNOWN_JOB, "job "},      {INJECT_BAD_EXTRANONCE2, "en2 "},
};

TEST(WrongShares, EachKindChangesItsOneFieldAndSuccessiveOnesDiffer)
{
    Job job = small_job();
    // Difficulty 1 against a job of difficulty 1: nearly every hash misses.
    WrongShareBasis basis = {&job, DIFF1_TARGET, compact_to_target(job.nbits), 0x1fffe000};
    FoundShare real = real_share();
    for (const KindCase &c : KIND_CASES) {
        FoundShare first, second;
        uint32_t bits = 0, bits2 = 0;
        int has = 0, has2 = 0;
        ASSERT_TRUE(make_wrong_share(c.kind, real, basis, 0, &first, &bits, &has)) << c.kind;
        ASSERT_TRUE(make_wrong_share(c.kind, real, basis, 1, &second, &bits2, &has2)) << c.kind;
        EXPECT_EQ(changed(real, first), c.field) << INJECT_KIND_NAMES[c.kind];
        EXPECT_EQ(has, c.kind == INJECT_BAD_VERSION);
        EXPECT_TRUE(changed(first, second) != "" || bits != bits2) << INJECT_KIND_NAMES[c.kind];
    }
}

TEST(WrongShares, FieldsAreWrongTheWayPoolsCheckThem)
{
    Job job = small_job();
    FoundShare real = real_share(), out;
    uint32_t bits = 0;
    int has = 0;
    WrongShareBasis masked = {&job, DIFF1_TARGET, compact_to_target(job.nbits), 0x1fffe000};
    ASSERT_TRUE(make_wrong_share(INJECT_BAD_VERSION, real, masked, 0, &out, &bits, &has));
    EXPECT_NE(bits & ~0x1fffe000u, 0u);
    WrongShareBasis unmasked = masked;
    unmasked.granted_mask = 0;
    ASSERT_TRUE(make_wrong_share(INJECT_BAD_VERSION, real, unmasked, 0, &out, &bits, &has));
    EXPECT_NE(bits, 0u);
    ASSERT_TRUE(make_wrong_share(INJECT_BAD_NTIME, real, masked, 0, &out, &bits, &has));
    EXPECT_GT(strtoul(out.ntime_hex, nullptr, 16), 0x6b2a1188ul + 7200);
    ASSERT_TRUE(make_wrong_share(INJECT_BAD_EXTRANONCE2, real, masked, 0, &out, &bits, &has));
    EXPECT_EQ(strlen(out.en2_hex), strlen(real.en2_hex) + 2);
    EXPECT_STRNE(std::string(out.en2_hex).substr(0, 8).c_str(), real.en2_hex);
    ASSERT_TRUE(make_wrong_share(INJECT_UNKNOWN_JOB, real, masked, 0, &out, &bits, &has));
    EXPECT_STREQ(out.job_id, "94d5ee77fffffffe");
    strcpy(real.job_id, "1");
    ASSERT_TRUE(make_wrong_share(INJECT_UNKNOWN_JOB, real, masked, 0, &out, &bits, &has));
    EXPECT_STREQ(out.job_id, "fffffffffffffffe");
}

TEST(WrongShares, LowDifficultyHashMissesTheTarget)
{
    Job job = small_job();
    FoundShare real = real_share(), out;
    uint32_t bits;
    int has;
    WrongShareBasis basis = {&job, DIFF1_TARGET, compact_to_target(job.nbits), 0};
    ASSERT_TRUE(make_wrong_share(INJECT_LOW_DIFFICULTY, real, basis, 0, &out, &bits, &has));
    job.en2[0] = 1;
    uint8_t header[80], hash[32];
    build_header(job, out.nonce, header);
    sha256d(header, sizeof header, hash);
    EXPECT_FALSE(hash_meets_target(hash, DIFF1_TARGET));
    // Without the job at hand no new nonce can be hashed.
    basis.job = nullptr;
    EXPECT_FALSE(make_wrong_share(INJECT_LOW_DIFFICULTY, real, basis, 0, &out, &bits, &has));
}

TEST(WrongShares, PlanReadsKindAndRate)
{
    const char *good[] = {"stale:1", "bad-extranonce2:0.5", "unknown-job:20"};
    const char *bad[] = {"bogus:1", "stale:0", "stale:-1", "stale:5X", "stale", ":2", "stale:"};
    InjectPlan plan;
    const char *why = nullptr;
    for (const char *v : good)
        EXPECT_TRUE(inject_plan_take(v, &plan, &why)) << v;
    EXPECT_EQ(plan.per_s[INJECT_BAD_EXTRANONCE2], 0.5);
    EXPECT_EQ(plan.per_s[INJECT_DUPLICATE], 0);
    for (const char *v : bad)
        EXPECT_FALSE(inject_plan_take(v, &plan, &why)) << v;
}

TEST(WrongShares, AnswersCountOnlyUnderTheirKind)
{
    static InjectSession in;
    InjectCounts counts;
    InjectPlan plan;
    plan.per_s[INJECT_DUPLICATE] = 1;
    inject_session_init(&in, plan, &counts);
    ASSERT_EQ(inject_session_begin(&in), &in);
    ShareCredit before = share_credit();
    // An id of a wrong share never opened (counted unanswered already) is
    // still no real share's.
    EXPECT_TRUE(inject_answer_taken(&in, INJECT_ID_FIRST + 7, VERDICT_ACCEPTED, -1, nullptr));
    EXPECT_FALSE(inject_answer_taken(&in, 101, VERDICT_ACCEPTED, -1, nullptr));
    EXPECT_FALSE(inject_answer_taken(nullptr, INJECT_ID_FIRST, VERDICT_ACCEPTED, -1, nullptr));
    ShareCredit after = share_credit();
    EXPECT_EQ(after.accepted_difficulty, before.accepted_difficulty);
    InjectFigures f = inject_figures(&counts);
    EXPECT_EQ(f.kind[INJECT_DUPLICATE].accepted, 0u);
    inject_counted_answer(&counts, INJECT_DUPLICATE, VERDICT_DUPLICATE, 22, "Duplicate share");
    inject_counted_answer(&counts, INJECT_DUPLICATE, VERDICT_DUPLICATE, 22, "Duplicate share");
    f = inject_figures(&counts);
    EXPECT_EQ(f.kind[INJECT_DUPLICATE].refused, 2u);
    ASSERT_EQ(f.kind[INJECT_DUPLICATE].answer_count, 1);
    EXPECT_EQ(f.kind[INJECT_DUPLICATE].answers[0].count, 2u);
}

}  // namespace

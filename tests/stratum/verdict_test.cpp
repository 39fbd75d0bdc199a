// The verdict line of each answered share: the word, the round-trip time of
// the submission it answers (matched by id) and the pool's reason; shares
// never answered are counted as lost once; and what each answer credits.
#include "stratum/verdict.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "mining/state.h"
#include "stratum/dispatch.h"
#include "stratum/session_record.h"
#include "stratum/share_credit.h"
#include "support/verdict_text.h"
#include "stratum/pool_link.h"

namespace {

// What an answer to no open submission prints: the warning with its count,
// or nothing while one printed less than a second ago stands.
bool unmatched_output(const std::string &printed)
{
    const std::string tail = " answer(s) to no share awaiting one (never sent, or already "
                             "counted as lost); not counted\n";
    return printed.empty() ||
           (printed.rfind("[warn] ", 0) == 0 && printed.size() > tail.size() &&
            printed.compare(printed.size() - tail.size(), tail.size(), tail) == 0);
}

std::string dispatch(const std::string &line)
{
    testing::internal::CaptureStderr();
    dispatch_pool_line(&g_link, line.data(), int(line.size()));
    return testing::internal::GetCapturedStderr();
}

struct VerdictCase {
    std::string answer;
    std::string printed;  // with the time as N
};

const VerdictCase VERDICTS[] = {
    {R"({"id":100,"result":true,"error":null})", "[share] accepted (N ms)\n"},
    // [code, "reason", traceback]
    {R"({"id":100,"result":null,"error":[23,"Low difficulty share",null]})",
     "[share] rejected (N ms): Low difficulty share\n"},
    {R"({"id":100,"result":null,"error":[21,"Job not found",null]})",
     "[share] stale (N ms): Job not found\n"},
    {R"({"id":100,"result":null,"error":[22]})", "[share] duplicate (N ms): \n"},
    // "result": false with the reason beside it
    {R"({"id":100,"result":false,"error":null,"reject-reason":"high-hash"})",
     "[share] rejected (N ms): high-hash\n"},
    {R"({"id":100,"result":false,"reject-reason":"stale-prevblk"})",
     "[share] stale (N ms): stale-prevblk\n"},
    {R"({"id":100,"result":false,"reject-reason":"duplicate"})",
     "[share] duplicate (N ms): duplicate\n"},
    // {"code": .., "message": ..}
    {R"({"id":100,"result":null,"error":{"code":22,"message":"Duplicate share"}})",
     "[share] duplicate (N ms): Duplicate share\n"},
    // Shown escaped byte by byte, C1 controls (U+009B, a raw 9B) included.
    {R"({"id":100,"result":null,"error":{"code":-1,"message":"bad\u001b[31m\nthing\r"}})",
     R"([share] rejected (N ms): bad\x1b[31m\x0athing\x0d)" "\n"},
    {R"({"id":100,"result":false,"reject-reason":"csi\u009b2J)" "\x9b" R"(osc\u009d"})",
     R"([share] rejected (N ms): csi\xc2\x9b2J\x9bosc\xc2\x9d)" "\n"},
    {R"({"id":100,"error":{"code":20},"reject-reason":"malformed"})",
     "[share] rejected (N ms): malformed\n"},
    {R"({"id":100,"error":"Unknown work"})", "[share] rejected (N ms): Unknown work\n"},
    {R"({"id":100,"result":null,"error":[23,")" + std::string(300, 'r') + R"("]})",
     "[share] rejected (N ms): " + std::string(200, 'r') + "\n"},
};

TEST(ShareVerdicts, EveryAnswerShapeGivesItsLineWithTimeAndReason)
{
    for (const VerdictCase &c : VERDICTS) {
        verdict_book_clear(&g_link.verdicts);
        ASSERT_EQ(verdict_submitted(&g_link.verdicts, {1, 2, 0, -1}), 100);
        EXPECT_EQ(ms_as_n(dispatch(c.answer)), c.printed) << c.answer;
    }
    char reasons[RECENT_REASONS][REASON_MAX];
    int n = recent_reject_reasons(reasons);
    ASSERT_EQ(n, RECENT_REASONS);
    EXPECT_EQ(std::string(reasons[n - 1]), std::string(200, 'r'));
    // Kept as the pool sent them, for the monitoring API to show.
    EXPECT_STREQ(reasons[n - 5], "bad\x1b[31m\nthing\r");
    EXPECT_STREQ(reasons[n - 4], "csi\xc2\x9b" "2J\x9bosc\xc2\x9d");
}

// An accepted share whose hash met the network target is a block found
// through the pool, counted and named with its height when its job told it;
// a refused one is only a rejected share.
TEST(ShareVerdicts, AnAcceptedShareThatMetTheNetworkTargetIsABlock)
{
    const struct {
        SubmittedShare share;
        const char *answer;
        const char *printed;
        uint64_t blocks;
    } cases[] = {
        {{1, 2, 1, 101}, R"({"id":100,"result":true,"error":null})",
         "[share] accepted (block at height 101) (N ms)\n", 1},
        {{1, 2, 1, -1}, R"({"id":100,"result":true,"error":null})",
         "[share] accepted (block) (N ms)\n", 1},
        {{1, 2, 0, 101}, R"({"id":100,"result":true,"error":null})", "[share] accepted (N ms)\n",
         0},
        {{1, 2, 1, 101}, R"({"id":100,"result":false,"reject-reason":"Above target"})",
         "[share] rejected (N ms): Above target\n", 0},
    };
    for (const auto &c : cases) {
        verdict_book_clear(&g_link.verdicts);
        uint64_t before = G.pool_blocks.load();
        ASSERT_EQ(verdict_submitted(&g_link.verdicts, c.share), 100);
        EXPECT_EQ(ms_as_n(dispatch(c.answer)), c.printed) << c.answer;
        EXPECT_EQ(G.pool_blocks.load() - before, c.blocks) << c.printed;
    }
}

// The test's own clock read around a submission and around an answer
// brackets the time the line may show, so the check holds however slowly
// the machine runs: an answer matched to the wrong submission shows a time
// outside its bracket.
using Clock = std::chrono::steady_clock;

struct Span {
    Clock::time_point from, to;
};

template <class F>
Span span_of(F fn)
{
    Span s;
    s.from = Clock::now();
    fn();
    s.to = Clock::now();
    return s;
}

// Whole milliseconds, rounded down as the verdict line counts them.
long whole_ms(Clock::duration d)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// True when the time shown for an answer given during answer can be the
// round trip of the submission made during submission.
bool within(long shown, const Span &submission, const Span &answer)
{
    return shown >= whole_ms(answer.from - submission.to) &&
           shown <= whole_ms(answer.to - submission.from);
}

std::string accepted(int64_t id)
{
    return R"({"id":)" + std::to_string(id) + R"(,"result":true,"error":null})";
}

Span submitted(int64_t *id)
{
    return span_of([&] { *id = verdict_submitted(&g_link.verdicts, {1, 2, 0, -1}); });
}

// Ids rise from 100; a pool that answers the second share first (ckpool
// judges shares on several threads) shows each share its own time.
TEST(ShareVerdicts, AnswersAreMatchedToSubmissionsById)
{
    verdict_book_clear(&g_link.verdicts);
    int64_t first_id, second_id;
    Span first_sent = submitted(&first_id);
    usleep(150000);
    Span second_sent = submitted(&second_id);
    EXPECT_EQ(first_id, 100);
    EXPECT_EQ(second_id, 101);
    long first = -1, second = -1;
    Span second_answered = span_of([&] { second = first_ms(dispatch(accepted(second_id))); });
    Span first_answered = span_of([&] { first = first_ms(dispatch(accepted(first_id))); });
    EXPECT_TRUE(within(first, first_sent, first_answered)) << first;
    EXPECT_TRUE(within(second, second_sent, second_answered)) << second;
    // The first waited 150 ms longer; a stall of the test itself moves both.
    EXPECT_GE(first, 150);
    EXPECT_LT(second, first);
    // An answer to no open submission, or with no usable id, counts for
    // nothing and shows no verdict, only a warning (one a second at most).
    uint64_t accepted_before = G.accepted.load();
    double credited_before = share_credit().accepted_difficulty;
    for (const char *line : {R"({"id":100,"result":true,"error":null})",
                             R"({"id":"101","result":true,"error":null})",
                             R"({"id":null,"result":true,"error":null})"}) {
        std::string printed = dispatch(line);
        EXPECT_TRUE(unmatched_output(printed)) << line << printed;
    }
    EXPECT_EQ(G.accepted.load(), accepted_before);
    EXPECT_EQ(share_credit().accepted_difficulty, credited_before);
}

TEST(ShareVerdicts, ANewSessionForgetsTheSharesOfTheLastOne)
{
    verdict_book_clear(&g_link.verdicts);
    verdict_submitted(&g_link.verdicts, {1, 2, 0, -1});
    verdict_submitted(&g_link.verdicts, {1, 2, 0, -1});
    usleep(150000);
    verdict_book_clear(&g_link.verdicts);  // the session that sent them dropped
    int64_t id;
    Span sent = submitted(&id);
    EXPECT_EQ(id, 100);
    long ms = -1;
    Span answered = span_of([&] { ms = first_ms(dispatch(accepted(id))); });
    EXPECT_TRUE(within(ms, sent, answered)) << ms;
    EXPECT_TRUE(unmatched_output(dispatch(accepted(101))));
}

// A share unanswered for the silence limit is counted as lost once, and a
// late answer to it then counts for nothing more; at the end of a session
// every open one is lost.
TEST(ShareVerdicts, UnansweredSharesAreCountedLostOnce)
{
    verdict_book_clear(&g_link.verdicts);
    SessionRecord record;
    uint64_t lost = verdicts_lost();
    int64_t old_id = verdict_submitted(&g_link.verdicts, {1, 2, 0, -1});
    usleep(1100000);
    int64_t new_id = verdict_submitted(&g_link.verdicts, {1, 2, 0, -1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(verdict_expire(&g_link.verdicts, 1, &record), 1);
    EXPECT_EQ(verdict_expire(&g_link.verdicts, 1, &record), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[warn] 1 share(s) unanswered for 1 s; counted as lost\n");
    EXPECT_EQ(verdicts_lost(), lost + 1);
    EXPECT_EQ(record.lost.load(), 1u);
    uint64_t accepted_before = G.accepted.load();
    EXPECT_TRUE(unmatched_output(dispatch(accepted(old_id))));
    verdict_submitted(&g_link.verdicts, {1, 2, 0, -1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(verdict_expire(&g_link.verdicts, 0, &record), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[warn] 2 share(s) unanswered when the session ended; counted as lost\n");
    EXPECT_EQ(verdicts_lost(), lost + 3);
    EXPECT_EQ(record.lost.load(), 3u);
    EXPECT_TRUE(unmatched_output(dispatch(accepted(new_id))));
    EXPECT_EQ(G.accepted.load(), accepted_before);
}

// Two sessions side by side, each with its own state and record: every
// answer counts in the state and record of the session it came in, its
// reason and credit too, and in the process's totals; nothing of one
// session shows in the other's.
TEST(ShareVerdicts, EachSessionsVerdictsGoToItsOwnStateAndRecord)
{
    MiningState state[2];
    SessionRecord record[2];
    const struct {
        int session;
        SubmittedShare share;
        const char *answer;
    } answers[] = {
        {0, {1, 2, 0, -1}, R"({"id":100,"result":false,"reject-reason":"Above target"})"},
        {1, {4, 9, 0, -1}, R"({"id":100,"result":true,"error":null})"},
        {0, {1, 3, 0, -1}, R"({"id":100,"result":true,"error":null})"},
        {1, {1, 2, 0, -1}, R"({"id":100,"result":null,"error":[21,"Stale",null]})"},
        {1, {1, 2, 0, -1}, R"({"id":100,"result":false,"reject-reason":"bad-txns"})"},
    };
    ShareCredit before = share_credit();
    for (const auto &a : answers) {
        g_link.state = &state[a.session];
        g_link.record = &record[a.session];
        verdict_book_clear(&g_link.verdicts);
        ASSERT_EQ(verdict_submitted(&g_link.verdicts, a.share), 100);
        dispatch(a.answer);
    }
    g_link.state = &G;
    g_link.record = &g_session_record;
    const struct {
        uint64_t accepted, rejected, stale;
        double best, credited;
        uint64_t low_difficulty, other;
        std::vector<std::string> reasons;
    } want[] = {
        {1, 1, 0, 3, 1, 1, 0, {"Above target"}},
        {1, 1, 1, 9, 4, 0, 1, {"Stale", "bad-txns"}},
    };
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(state[k].accepted.load(), want[k].accepted) << k;
        EXPECT_EQ(state[k].rejected.load(), want[k].rejected) << k;
        EXPECT_EQ(state[k].stale.load(), want[k].stale) << k;
        ShareCredit c = share_credit_of(&record[k].credit);
        EXPECT_EQ(c.best_share, want[k].best) << k;
        EXPECT_EQ(c.accepted_difficulty, want[k].credited) << k;
        EXPECT_EQ(c.rejected[REJECT_LOW_DIFFICULTY], want[k].low_difficulty) << k;
        EXPECT_EQ(c.rejected[REJECT_OTHER], want[k].other) << k;
        char reasons[RECENT_REASONS][REASON_MAX];
        int n = reasons_copy(&record[k].reasons, reasons);
        EXPECT_EQ(std::vector<std::string>(reasons, reasons + n), want[k].reasons) << k;
    }
    ShareCredit after = share_credit();
    EXPECT_EQ(after.accepted_difficulty - before.accepted_difficulty, 5);
    EXPECT_EQ(after.rejected[REJECT_LOW_DIFFICULTY] - before.rejected[REJECT_LOW_DIFFICULTY], 1u);
    EXPECT_EQ(after.rejected[REJECT_OTHER] - before.rejected[REJECT_OTHER], 1u);
}

std::vector<double> g_round_trips;

void keep_round_trip(double seconds)
{
    g_round_trips.push_back(seconds);
}

TEST(ShareVerdicts, TheRoundTripHookGetsTheTimeOfEachTimedAnswerOnly)
{
    verdict_book_clear(&g_link.verdicts);
    g_round_trips.clear();
    verdict_on_round_trip(keep_round_trip);
    int64_t accepted_id = verdict_submitted(&g_link.verdicts, {1, 2, 0, -1});
    int64_t stale_id = verdict_submitted(&g_link.verdicts, {1, 2, 0, -1});
    usleep(30000);
    long accepted_ms = first_ms(dispatch(accepted(accepted_id)));
    long stale_ms = first_ms(dispatch(R"({"id":)" + std::to_string(stale_id) +
                                      R"(,"result":null,"error":[21,"Job not found",null]})"));
    dispatch(accepted(accepted_id));  // nothing open: no time to give
    verdict_on_round_trip(nullptr);
    dispatch(accepted(verdict_submitted(&g_link.verdicts, {1, 2, 0, -1})));
    ASSERT_EQ(g_round_trips.size(), 2u);
    EXPECT_GE(g_round_trips[0], 0.030);
    EXPECT_NEAR(g_round_trips[0] * 1000, double(accepted_ms), 1.0);
    EXPECT_NEAR(g_round_trips[1] * 1000, double(stale_ms), 1.0);
}

double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each answer credits the submission it answers: an accepted share adds the
// difficulty it was submitted at and may raise the best share, a rejection
// counts under its reason, and an answer with nothing open adds nothing,
// not even the difficulty in force.
TEST(ShareVerdicts, AcceptedSharesAreCreditedWithTheirOwnDifficulty)
{
    verdict_book_clear(&g_link.verdicts);
    ShareCredit before = share_credit();
    double best = before.best_share + 1000;
    int64_t first = verdict_submitted(&g_link.verdicts, {0.25, best, 0, -1});
    // Rejected: the pool credits none of it.
    int64_t second = verdict_submitted(&g_link.verdicts, {4, best * 2, 0, -1});
    int64_t third = verdict_submitted(&g_link.verdicts, {0.5, best / 2, 0, -1});
    double from = unix_now();
    dispatch(accepted(third));
    dispatch(R"({"id":)" + std::to_string(second) +
             R"(,"result":false,"error":null,"reject-reason":"Above target"})");
    dispatch(accepted(first));
    G.diff.store(8);
    dispatch(accepted(first));
    double to = unix_now();
    ShareCredit after = share_credit();
    EXPECT_DOUBLE_EQ(after.accepted_difficulty - before.accepted_difficulty, 0.25 + 0.5);
    EXPECT_EQ(after.best_share, best);
    EXPECT_GE(after.last_accepted_s, from);
    EXPECT_LE(after.last_accepted_s, to);
    for (int r = 0; r < REJECT_REASONS; r++)
        EXPECT_EQ(after.rejected[r] - before.rejected[r], r == REJECT_LOW_DIFFICULTY ? 1u : 0u)
            << REJECT_REASON_NAMES[r];
}

// Stale and duplicate verdicts have counters of their own; only the other
// rejections are counted by reason, so the reasons add up to the rejected
// count.
TEST(ShareVerdicts, RejectionReasonsAddUpToTheRejectedCount)
{
    const char *const ANSWERS[] = {
        R"({"id":100,"result":null,"error":[23,"Difficulty too low",""]})",
        R"({"id":100,"result":null,"error":[21,"Job not found",""]})",
        R"({"id":100,"result":null,"error":[22,"Duplicate share",""]})",
        R"({"id":100,"result":null,"error":[20,"unknown-work",null]})",
        R"({"id":100,"result":false,"error":null,"reject-reason":"Invalid JobID"})",
        R"({"id":100,"result":false,"error":null,"reject-reason":"Stale"})",
        R"({"id":100,"error":"Unknown work"})",
        R"({"id":100,"result":null,"error":[23,"bad-version",null]})",
    };
    auto rejected_by_reason = [] {
        ShareCredit c = share_credit();
        uint64_t sum = 0;
        for (uint64_t n : c.rejected)
            sum += n;
        return sum;
    };
    uint64_t reasons = rejected_by_reason(), rejected = G.rejected.load();
    for (const char *answer : ANSWERS) {
        verdict_book_clear(&g_link.verdicts);
        verdict_submitted(&g_link.verdicts, {1, 1, 0, -1});  // id 100
        dispatch(answer);
    }
    EXPECT_EQ(G.rejected.load() - rejected, 5u);
    EXPECT_EQ(rejected_by_reason() - reasons, 5u);
}

}  // namespace

// What a goal reads: the open submissions and the session's acceptances
// change together, so a share between its answer and its count is never
// missed; a refusal frees its place and is not counted.
TEST(ShareVerdicts, TheTallyCountsOpenAndAcceptedTogether)
{
    verdict_book_clear(&g_link.verdicts);
    verdict_submitted(&g_link.verdicts, {1, 2, 0, -1});  // 100
    verdict_submitted(&g_link.verdicts, {1, 2, 1, 7});   // 101, a block
    verdict_submitted(&g_link.verdicts, {1, 2, 1, 7});   // 102, a block
    VerdictTally t = verdict_tally(&g_link.verdicts);
    EXPECT_EQ(t.open, 3);
    EXPECT_EQ(t.open_blocks, 2);
    EXPECT_EQ(t.accepted, 0u);
    dispatch(R"({"id":101,"result":true,"error":null})");
    dispatch(R"({"id":100,"result":null,"error":[23,"Low difficulty share",null]})");
    t = verdict_tally(&g_link.verdicts);
    EXPECT_EQ(t.open, 1);
    EXPECT_EQ(t.open_blocks, 1);
    EXPECT_EQ(t.accepted, 1u);
    EXPECT_EQ(t.accepted_blocks, 1u);
    verdict_book_clear(&g_link.verdicts);
    t = verdict_tally(&g_link.verdicts);
    EXPECT_EQ(t.open + t.open_blocks, 0);
    EXPECT_EQ(t.accepted + t.accepted_blocks, 0u);
}

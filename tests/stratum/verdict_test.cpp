// The verdict line of each answered share: the word, the round-trip time of
// the submission it answers (matched in order) and the pool's reason.
#include "stratum/verdict.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stratum/dispatch.h"
#include "support/verdict_text.h"

namespace {

std::string dispatch(const std::string &line)
{
    testing::internal::CaptureStderr();
    dispatch_pool_line(line.data(), int(line.size()));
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
    {R"({"id":100,"result":null,"error":{"code":-1,"message":"bad\u001b[31m\nthing\r"}})",
     "[share] rejected (N ms): bad[31mthing\n"},
    {R"({"id":100,"error":{"code":20},"reject-reason":"malformed"})",
     "[share] rejected (N ms): malformed\n"},
    {R"({"id":100,"error":"Unknown work"})", "[share] rejected (N ms): Unknown work\n"},
    {R"({"id":100,"result":null,"error":[23,")" + std::string(300, 'r') + R"("]})",
     "[share] rejected (N ms): " + std::string(200, 'r') + "\n"},
};

TEST(ShareVerdicts, EveryAnswerShapeGivesItsLineWithTimeAndReason)
{
    verdict_forget_open();
    for (const VerdictCase &c : VERDICTS) {
        verdict_submitted();
        EXPECT_EQ(ms_as_n(dispatch(c.answer)), c.printed) << c.answer;
    }
    char reasons[RECENT_REASONS][REASON_MAX];
    int n = recent_reject_reasons(reasons);
    ASSERT_EQ(n, RECENT_REASONS);
    EXPECT_EQ(std::string(reasons[n - 1]), std::string(200, 'r'));
    EXPECT_STREQ(reasons[n - 4], "bad[31mthing");
}

TEST(ShareVerdicts, AnswersAreMatchedToSubmissionsInOrder)
{
    verdict_forget_open();
    const std::string ACCEPTED = R"({"id":100,"result":true,"error":null})";
    verdict_submitted();
    usleep(150000);
    verdict_submitted();
    long first = first_ms(dispatch(ACCEPTED));
    long second = first_ms(dispatch(ACCEPTED));
    EXPECT_GE(first, 150);
    EXPECT_GE(second, 0);
    EXPECT_LT(second, 150);
    // An answer with no submission left open shows no time.
    EXPECT_EQ(dispatch(ACCEPTED), "[share] accepted\n");
}

TEST(ShareVerdicts, ANewSessionForgetsTheSharesOfTheLastOne)
{
    verdict_forget_open();
    verdict_submitted();
    verdict_submitted();
    usleep(150000);
    verdict_forget_open();  // the session that sent them dropped
    verdict_submitted();
    long ms = first_ms(dispatch(R"({"id":100,"result":true,"error":null})"));
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 150);
    EXPECT_EQ(dispatch(R"({"id":100,"result":true,"error":null})"), "[share] accepted\n");
}

std::vector<double> g_round_trips;

void keep_round_trip(double seconds)
{
    g_round_trips.push_back(seconds);
}

TEST(ShareVerdicts, TheRoundTripHookGetsTheTimeOfEachTimedAnswerOnly)
{
    const std::string ACCEPTED = R"({"id":100,"result":true,"error":null})";
    const std::string STALE = R"({"id":100,"result":null,"error":[21,"Job not found",null]})";
    verdict_forget_open();
    g_round_trips.clear();
    verdict_on_round_trip(keep_round_trip);
    verdict_submitted();
    verdict_submitted();
    usleep(30000);
    long accepted_ms = first_ms(dispatch(ACCEPTED));
    long stale_ms = first_ms(dispatch(STALE));
    dispatch(ACCEPTED);  // nothing open: no time to give
    verdict_on_round_trip(nullptr);
    verdict_submitted();
    dispatch(ACCEPTED);
    ASSERT_EQ(g_round_trips.size(), 2u);
    EXPECT_GE(g_round_trips[0], 0.030);
    EXPECT_NEAR(g_round_trips[0] * 1000, double(accepted_ms), 1.0);
    EXPECT_NEAR(g_round_trips[1] * 1000, double(stale_ms), 1.0);
}

}  // namespace

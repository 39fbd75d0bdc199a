// The test pool's scripting seen from a client: arbitrary lines and bytes,
// then a dropped connection; and the real servers it plays, where they stay
// silent or hang up. (Its share check is exercised by the share round-trip
// tests.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stratum/pool_link.h"

namespace {

TEST(TestPool, ScriptedLinesAndDropReachTheClient)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(link_to_pool(pool), 1);
    ASSERT_FALSE(pool.wait_event("connect").empty());
    ASSERT_TRUE(pool.send_line("hello \"pool\""));
    ASSERT_TRUE(pool.command(R"({"cmd":"send_hex","hex":"00ff0a"})"));
    ASSERT_TRUE(pool.drop());
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(g_link.fd, buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    EXPECT_EQ(got, std::string("hello \"pool\"\n\x00\xff\n", 16));
    EXPECT_FALSE(pool.wait_event("disconnect").empty());
    net_close(&g_link);
}

TEST(TestPool, ListensOnIpv6Loopback)
{
    TestPool pool({"--host", "::1"});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(link_to_pool(pool, "::1"), 1);
    EXPECT_FALSE(pool.wait_event("connect", {{"peer", jstr("::1")}}).empty()) << pool.log();
    net_close(&g_link);
}

const char SUBSCRIBE[] = R"({"id":1,"method":"mining.subscribe","params":["t/1"]})";
const char SUBMIT[] = R"({"id":4,"method":"mining.submit","params":["w","1","00","00","00"]})";
const char AUTHORIZE[] = R"({"id":2,"method":"mining.authorize","params":["w.1","x"]})";

// A request that gets no answer is followed by one that does, whose answer
// must then be the next line; "EOF" stands for the pool closing the connection.
TEST(TestPool, PlaysStaySilentOrHangUpAsTheirServersDo)
{
    const struct {
        const char *play;
        std::vector<std::string> requests;
        std::vector<std::string> replies;  // a piece of each line read, in order
    } cases[] = {
        {"public-pool",
         {SUBSCRIBE, R"({"id":5,"method":"mining.extranonce.subscribe","params":[]})",
          R"({"id":6,"method":"mining.nonsense","params":[]})",
          R"({"id":7,"method":"mining.configure","params":[["version-rolling"],{}]})"},
         {R"("id":1,)", R"({"id":7,"error":null,"result":{"version-rolling":true)"}},
        {"public-pool", {SUBSCRIBE, "not json"}, {R"("id":1,)", "EOF"}},
        {"public-pool", {SUBSCRIBE, SUBMIT}, {R"("id":1,)", "EOF"}},
        {"ckpool", {AUTHORIZE}, {"EOF"}},
        {"ckpool", {SUBSCRIBE, SUBMIT, AUTHORIZE},
         {R"("id":1,)", R"("method":"mining.set_difficulty","params":[1])", "mining.notify",
          R"({"result":true,"error":null,"id":2})"}},
    };
    for (const auto &c : cases) {
        TestPool pool({"--play", c.play});
        ASSERT_TRUE(pool.ok());
        ASSERT_EQ(link_to_pool(pool), 1);
        for (const std::string &r : c.requests)
            ASSERT_EQ(net_write(&g_link, (r + "\n").c_str()), 1);
        for (const std::string &want : c.replies) {
            char line[NET_LINE_MAX];
            int overflow = 0;
            int n = net_readline_within(&g_link, line, &overflow, 15000);
            std::string got = n == -1 ? "EOF" : n < 0 ? "(nothing)" : std::string(line, size_t(n));
            EXPECT_NE(got.find(want), std::string::npos) << c.play << ": " << got;
        }
        net_close(&g_link);
    }
}

}  // namespace

// The test pool's scripting seen from a client: arbitrary lines and bytes,
// then a dropped connection. (Its share check is exercised by the share
// round-trip tests.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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
    for (ssize_t n; (n = read(N.fd[0], buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    EXPECT_EQ(got, std::string("hello \"pool\"\n\x00\xff\n", 16));
    EXPECT_FALSE(pool.wait_event("disconnect").empty());
    net_close(0);
}

TEST(TestPool, ListensOnIpv6Loopback)
{
    TestPool pool({"--host", "::1"});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(link_to_pool(pool, "::1"), 1);
    EXPECT_FALSE(pool.wait_event("connect", {{"peer", jstr("::1")}}).empty()) << pool.log();
    net_close(0);
}

}  // namespace

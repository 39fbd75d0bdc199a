// The pool socket's keep-alive timers and the arrival clock that lets the
// session loop notice a pool that has gone quiet.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "stratum/net.h"
#include "stratum/pool_link.h"
#include "support/pool.h"

namespace {

int socket_option(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

TEST(KeepAlive, PoolSocketProbesAfterAMinuteEveryFifteenSecondsFourTimes)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(link_to_pool(pool), 1);
    EXPECT_EQ(socket_option(g_link.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socket_option(g_link.fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(socket_option(g_link.fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(socket_option(g_link.fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    net_close(&g_link);
}

// Every byte read counts as an arrival, whether it ends a line or not.
TEST(KeepAlive, EveryByteReadRestartsTheSilenceClock)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(link_to_pool(pool), 1);
    ASSERT_FALSE(pool.wait_event("connect").empty());
    net_mark_read(&g_link);
    std::thread reader([] {
        char buf[NET_LINE_MAX];
        int overflow = 0;
        EXPECT_EQ(net_readline(&g_link, buf, &overflow), 7);
    });
    // Eight bytes half a second apart: four seconds for the line, never
    // more than half a second without a byte.
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        pool.command(R"({"cmd":"drip","every":0.5,"line":"abcdefg"})");
        dripping.store(false);
    });
    int64_t longest = 0;
    while (dripping.load()) {
        longest = std::max(longest, net_silent_s(&g_link));
        usleep(100000);
    }
    drip.join();
    reader.join();
    EXPECT_LE(longest, 1);
    net_close(&g_link);
}

}  // namespace

// Requests a pool sends to the miner: answers that carry the request's id
// back to the test pool, the pool's messages, and reconnect requests with
// the same-host rule and the capped wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "stratum/dispatch.h"
#include "stratum/handshake.h"
#include "stratum/pool_link.h"
#include "stratum/reader.h"
#include "stratum/reconnect.h"
#include "stratum/stop_timer.h"
#include "version.h"

namespace {

// The reader thread on a fresh, authorized connection to a test pool, with
// standard error captured until stop().
class LiveReader {
public:
    explicit LiveReader(TestPool &pool) : pool_(pool)
    {
        ok_ = link_to_pool(pool) == 1 && handshake_as("w", "x") == 1;
        if (!ok_)
            return;
        testing::internal::CaptureStderr();
        g_session_record.connected.exchange(1);
        reader_ = std::thread(net_reader_fn, &g_link);
    }
    ~LiveReader() { stop(); }
    bool ok() const { return ok_; }
    // Ends the reader; what it printed.
    std::string stop()
    {
        if (!reader_.joinable())
            return "";
        net_shutdown(&g_link);
        reader_.join();
        net_close(&g_link);
        return testing::internal::GetCapturedStderr();
    }
    // True once the pool has received exactly this line.
    bool received(const std::string &line) { return !pool_.wait_event("recv", {{"line", jstr(line)}}).empty(); }

private:
    TestPool &pool_;
    bool ok_ = false;
    std::thread reader_;
};

struct ReplyCase {
    const char *request;
    const char *reply;
};

static const ReplyCase REPLIES[] = {
    {R"({"id":7,"method":"client.get_version","params":[]})",
     R"({"id":7,"result":"korvalune/)" KORVALUNE_VERSION R"(","error":null})"},
    {R"({"id":"v-1","method":"client.get_version"})",
     R"({"id":"v-1","result":"korvalune/)" KORVALUNE_VERSION R"(","error":null})"},
    {R"({"id":12345678901,"method":"mining.ping","params":[]})",
     R"({"id":12345678901,"result":"pong","error":null})"},
    {R"({"id":2.5,"method":"mining.ping"})", R"({"id":2.5,"result":"pong","error":null})"},
    {R"({"id":-3,"method":"mining.ping"})", R"({"id":-3,"result":"pong","error":null})"},
    // A string id goes back escaped, so it cannot bend the reply.
    {R"({"id":"a\"b\\c\u0001","method":"mining.ping"})",
     R"({"id":"a\"b\\c\u0001","result":"pong","error":null})"},
    {R"({"id":"\"},\"method\":\"x","method":"mining.ping"})",
     R"({"id":"\"},\"method\":\"x","result":"pong","error":null})"},
    // JSON has no text for a number that reads as infinity: null, never "inf".
    {R"({"id":1e999,"method":"mining.ping"})", R"({"id":null,"result":"pong","error":null})"},
    {R"({"id":-1e999,"method":"mining.ping"})", R"({"id":null,"result":"pong","error":null})"},
    {R"({"id":null,"method":"mining.ping"})", R"({"id":null,"result":"pong","error":null})"},
    {R"({"method":"mining.ping"})", R"({"id":null,"result":"pong","error":null})"},
    {R"({"id":[1],"method":"mining.ping"})", R"({"id":null,"result":"pong","error":null})"},
};

TEST(PoolRequests, VersionAndPingAreAnsweredWithTheRequestsId)
{
    TestPool pool({"--job-interval", "0"});
    ASSERT_TRUE(pool.ok());
    LiveReader reader(pool);
    ASSERT_TRUE(reader.ok());
    // Some replies are alike: wait for each one's own arrival, not an earlier twin's.
    std::map<std::string, size_t> expected;
    for (const ReplyCase &c : REPLIES) {
        ASSERT_TRUE(pool.send_line(c.request));
        EXPECT_TRUE(pool.wait_events("recv", {{"line", jstr(c.reply)}}, ++expected[c.reply]))
            << c.request << "\n" << pool.log();
    }
    std::string err = reader.stop();
    // The pool logs each "response" just after its "recv".
    EXPECT_TRUE(pool.wait_events("response", {}, std::size(REPLIES), 5));
    EXPECT_EQ(pool.count("response"), std::size(REPLIES));
    // Answers to the pool count as nothing and print nothing.
    EXPECT_EQ(err.find("[share]"), std::string::npos) << err;
}

TEST(PoolRequests, MessagesArePrintedEscapedAndCut)
{
    TestPool pool({"--job-interval", "0"});
    ASSERT_TRUE(pool.ok());
    LiveReader reader(pool);
    ASSERT_TRUE(reader.ok());
    const std::string lines[] = {
        R"({"id":null,"method":"client.show_message","params":["hello\u0007 \u001b[2Jworld\nnext\u007f!"]})",
        R"({"id":null,"method":"client.show_message","params":[")" + std::string(300, 'm') + R"("]})",
        R"({"id":null,"method":"client.show_message","params":[5]})",
        R"({"id":null,"method":"client.show_message"})",
        R"({"id":1,"method":"mining.ping"})",  // answered after every line before it
    };
    for (const std::string &line : lines)
        ASSERT_TRUE(pool.send_line(line));
    ASSERT_TRUE(reader.received(R"({"id":1,"result":"pong","error":null})"));
    std::string err = reader.stop();
    EXPECT_NE(err.find(R"([pool] hello\x07 \x1b[2Jworld\x0anext\x7f!)" "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[pool] " + std::string(200, 'm') + "\n"), std::string::npos) << err;
    EXPECT_EQ(count_of(err, "[pool] "), 2u) << err;
}

TEST(PoolRequests, APoolThatNeverReadsTheAnswersEndsTheSession)
{
    int listener = -1, pool = -1;
    ASSERT_EQ(link_to_stalled_peer(&listener, &pool), 1);
    g_session_record.connected.exchange(1);
    std::thread reader(net_reader_fn, &g_link);
    // Far more answers than the socket buffers of both ends hold.
    std::thread flood([pool] {
        std::string pings;
        for (int i = 0; i < 1000; i++)
            pings += R"({"id":1,"method":"mining.ping"})" "\n";
        for (int i = 0; i < 400; i++)
            if (send(pool, pings.data(), pings.size(), MSG_NOSIGNAL) <= 0)
                break;
    });
    bool ended = wait_until([] { return g_session_record.connected.load() == 0; }, 30);
    if (!ended)
        net_shutdown(&g_link);  // frees a blocked reader, so that the test fails instead of hanging
    reader.join();
    shutdown(pool, SHUT_RDWR);
    flood.join();
    close(pool);
    close(listener);
    net_close(&g_link);
    g_net_wait_s.store(30);
    EXPECT_TRUE(ended);
}

const char OWN_HOST[] = "pool.example";
const int OWN_PORT = 3333;
const char MALFORMED[] = "[warn] malformed client.reconnect, ignored\n";

std::string refused(const std::string &host)
{
    return "[warn] pool asked to reconnect to another host (" + host +
           "); refused, korvalune follows a reconnect only to the same host\n";
}

std::string requested(int port, int wait_s)
{
    return std::string("[pool] reconnect requested: ") + OWN_HOST + ":" + std::to_string(port) +
           " in " + std::to_string(wait_s) + " s\n";
}

struct ReconnectCase {
    std::string params;  // the whole "params" member, or nothing
    int port;            // 0: no request is made
    int wait_s;
    std::string printed;
};

const ReconnectCase RECONNECTS[] = {
    {"", OWN_PORT, 2, requested(OWN_PORT, 2)},
    {R"(,"params":[])", OWN_PORT, 2, requested(OWN_PORT, 2)},
    {R"(,"params":["pool.example",4444,1])", 4444, 1, requested(4444, 1)},
    {R"(,"params":["POOL.Example","4444","30"])", 4444, 30, requested(4444, 30)},
    {R"(,"params":["",null,0])", OWN_PORT, 0, requested(OWN_PORT, 0)},
    {R"(,"params":[null,5555])", 5555, 2, requested(5555, 2)},
    {R"(,"params":["pool.example",3333,1.9])", OWN_PORT, 1, requested(OWN_PORT, 1)},
    {R"(,"params":["pool.example",3333,-5])", OWN_PORT, 0, requested(OWN_PORT, 0)},
    // A wait above ten minutes is cut to ten minutes.
    {R"(,"params":["pool.example",3333,100000])", OWN_PORT, 600, requested(OWN_PORT, 600)},
    {R"(,"params":["pool.example",3333,"99999999999999999999"])", OWN_PORT, 600,
     requested(OWN_PORT, 600)},
    // Only the same host: the pool must not send the miner's work elsewhere.
    {R"(,"params":["evil.example",3333,0])", 0, 0, refused("evil.example")},
    {R"(,"params":["pool.example.evil.example"])", 0, 0, refused("pool.example.evil.example")},
    {R"(,"params":["10.0.0.1",3333])", 0, 0, refused("10.0.0.1")},
    {R"(,"params":["evil\u001b[2J\n.example"])", 0, 0, refused(R"(evil\x1b[2J\x0a.example)")},
    {R"(,"params":["pool.example",0])", 0, 0, MALFORMED},
    {R"(,"params":["pool.example",65536])", 0, 0, MALFORMED},
    {R"(,"params":["pool.example",33.5])", 0, 0, MALFORMED},
    {R"(,"params":["pool.example","33a"])", 0, 0, MALFORMED},
    {R"(,"params":["pool.example","0x10"])", 0, 0, MALFORMED},
    {R"(,"params":["pool.example",1,"soon"])", 0, 0, MALFORMED},
    {R"(,"params":["pool.example",1,true])", 0, 0, MALFORMED},
    {R"(,"params":[5])", 0, 0, MALFORMED},
};

TEST(PoolRequests, ReconnectFollowsOnlyTheSameHost)
{
    // The session judges the request by the endpoint it connected to.
    Endpoint connected = g_link.ep;
    snprintf(g_link.ep.host, sizeof g_link.ep.host, "%s", OWN_HOST);
    g_link.ep.port = OWN_PORT;
    g_link.slot = 1;
    int port, wait_s;
    reconnect_take(&g_link.reconnect, &port, &wait_s);
    for (const ReconnectCase &c : RECONNECTS) {
        std::string line = R"({"id":null,"method":"client.reconnect")" + c.params + "}";
        testing::internal::CaptureStderr();
        dispatch_pool_line(&g_link, line.data(), int(line.size()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << line;
        EXPECT_EQ(reconnect_pending(&g_link.reconnect), c.port ? 1 : 0) << line;
        if (reconnect_take(&g_link.reconnect, &port, &wait_s)) {
            EXPECT_EQ(port, c.port) << line;
            EXPECT_EQ(wait_s, c.wait_s) << line;
        }
        EXPECT_EQ(reconnect_pending(&g_link.reconnect), 0);
    }
    // An IPv6 endpoint is the same host in brackets too.
    snprintf(g_link.ep.host, sizeof g_link.ep.host, "::1");
    std::string line = R"({"id":null,"method":"client.reconnect","params":["[::1]",4000,0]})";
    testing::internal::CaptureStderr();
    dispatch_pool_line(&g_link, line.data(), int(line.size()));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(reconnect_take(&g_link.reconnect, &port, &wait_s), 1);
    EXPECT_EQ(port, 4000);
    g_link.slot = 0;
    g_link.ep = connected;
}

TEST(PoolRequests, ReconnectWaitIsCappedAtTenMinutes)
{
    const double INF = std::numeric_limits<double>::infinity();
    struct {
        double seconds;
        int clamped;
    } cases[] = {{-1, 0},     {0, 0},     {0.9, 0},   {1, 1},     {599.9, 599},
                 {600, 600},  {601, 600}, {1e300, 600}, {INF, 600}, {-INF, 0},
                 {std::nan(""), 0}};
    for (auto &c : cases)
        EXPECT_EQ(reconnect_wait_clamped(c.seconds), c.clamped) << c.seconds;
}

}  // namespace

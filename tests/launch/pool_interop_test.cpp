// The miner end to end against the local test pool with what users and
// pools bring from other miners: pasted pool URLs, reconnect requests and
// the verdict line of each answered share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "launch/miner_run.h"
#include "stratum/certs.h"
#include "support/pool.h"
#include "support/process.h"
#include "support/verdict_text.h"

namespace {

// Difficulty at which two threads find a share every second or so.
const char LOW_DIFF[] = "0.0002";

std::string port_of(const TestPool &pool)
{
    return std::to_string(pool.port());
}

std::string reconnect_line(const std::string &params)
{
    return R"({"id":null,"method":"client.reconnect","params":)" + params + "}";
}

double seconds_since(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

TEST(PoolUrls, PastedFormsConnectOverTheirTransport)
{
    const TestCerts &certs = test_certs();
    ASSERT_FALSE(certs.dir.empty());
    TestPool tls_pool({"--difficulty", LOW_DIFF, "--tls-cert", certs.crt("good"), "--tls-key",
                       certs.key("good")});
    TestPool v6_pool({"--difficulty", LOW_DIFF, "--host", "::1"});
    ASSERT_TRUE(tls_pool.ok() && v6_pool.ok());

    // The scheme alone asks for verified TLS, with no --tls.
    auto tls_miner = start_miner({"stratum+ssl://" + url_of(tls_pool)}, {"--tls-ca", certs.ca});
    auto v6_miner = start_miner({"stratum+tcp://[::1]:" + port_of(v6_pool)});
    EXPECT_TRUE(tls_miner->wait_err("connected to " + url_of(tls_pool) + ", worker=w.1 (TLS)\n"))
        << tls_miner->err();
    EXPECT_TRUE(v6_miner->wait_err("connected to ::1:" + port_of(v6_pool) + ", worker=w.1\n"))
        << v6_miner->err();
    EXPECT_TRUE(tls_pool.wait_events("share", {{"valid", "true"}}, 1, 60));
    EXPECT_TRUE(v6_pool.wait_events("share", {{"valid", "true"}}, 1, 60));
}

// Shares name their job by the id the pool sent, however long: a UUID id,
// cut to 31 characters, had every share on it rejected.
TEST(PoolJobIds, LongIdsAreSubmittedWhole)
{
    TestPool pool({"--difficulty", LOW_DIFF, "--job-interval", "0"});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)});
    ASSERT_TRUE(miner->wait_err("[job] id="));
    for (const std::string &id : {std::string("3f2b8c1e-9d4a-4e7b-a1c6-5f0e2d9b7a43"), std::string(127, 'j')}) {
        ASSERT_TRUE(pool.command(R"({"cmd":"notify","job_id":)" + jstr(id) + "}"));
        EXPECT_TRUE(pool.wait_events("share", {{"job_id", jstr(id)}, {"valid", "true"}}, 1, 60))
            << miner->err();
    }
    EXPECT_EQ(pool.count("share", {{"valid", "false"}}), 0u) << pool.log();
}

TEST(PoolReconnect, SameHostIsFollowedToItsPortAfterTheWait)
{
    TestPool first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    auto miner = start_miner({url_of(first)});
    ASSERT_TRUE(miner->wait_err("[job] id="));
    ASSERT_TRUE(first.send_line(reconnect_line(R"(["127.0.0.1",)" + port_of(second) + ",1]")));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_FALSE(second.wait_event("connect", {}, 10).empty()) << miner->err();
    EXPECT_GE(seconds_since(asked), 0.9);
    std::string requested = "[pool] reconnect requested: " + url_of(second) + " in 1 s\n";
    EXPECT_TRUE(miner->wait_err(requested, 10)) << miner->err();
    // A share verdict may come between the two lines, never the other order.
    EXPECT_LT(miner->err().find(requested), miner->err().find("disconnected; reconnecting...\n"));
    ASSERT_TRUE(miner->wait_err("connected to " + url_of(second)));

    // The endpoint keeps the new port for later sessions.
    ASSERT_TRUE(second.drop());
    EXPECT_TRUE(second.wait_events("connect", {}, 2, 10)) << miner->err();
    EXPECT_EQ(first.count("connect"), 1u);
}

// A pool that names a dead port must not strand the miner there: the
// failed attempt drops the target and the configured endpoint serves again.
TEST(PoolReconnect, ADeadTargetGivesWayToTheConfiguredEndpoint)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    int dead = closed_port();
    auto miner = start_miner({url_of(pool)});
    ASSERT_TRUE(miner->wait_err("[job] id="));
    ASSERT_TRUE(pool.send_line(reconnect_line(R"(["127.0.0.1",)" + std::to_string(dead) + ",0]")));
    EXPECT_TRUE(miner->wait_err("[warn] " + url_of(dead) + ": connection refused\n"))
        << miner->err();
    EXPECT_TRUE(pool.wait_events("connect", {}, 2, 30)) << miner->err();
    EXPECT_TRUE(miner->wait_err_count("connected to " + url_of(pool) + ",", 2)) << miner->err();
    EXPECT_EQ(count_of(miner->err(), url_of(dead) + ": connection refused"), 1u);
}

TEST(PoolReconnect, AnotherHostIsRefusedAndTheSessionGoesOn)
{
    TestPool pool, elsewhere;
    ASSERT_TRUE(pool.ok() && elsewhere.ok());
    auto miner = start_miner({url_of(pool)});
    ASSERT_TRUE(miner->wait_err("[job] id="));
    // The same machine by another name is still another host to follow.
    ASSERT_TRUE(pool.send_line(reconnect_line(R"(["localhost",)" + port_of(elsewhere) + ",0]")));
    ASSERT_TRUE(pool.send_line(R"({"id":5,"method":"mining.ping"})"));
    ASSERT_FALSE(pool.wait_event("response", {{"id", "5"}}).empty()) << miner->err();
    // Its standard error may reach us a little after the pool has the reply.
    EXPECT_TRUE(miner->wait_err("[warn] pool asked to reconnect to another host (localhost); "
                                "refused, korvalune follows a reconnect only to the same host\n",
                                10))
        << miner->err();
    // A request answered after the refusal shows the session went on.
    ASSERT_TRUE(pool.send_line(R"({"id":6,"method":"mining.ping"})"));
    ASSERT_FALSE(pool.wait_event("response", {{"id", "6"}}).empty()) << miner->err();
    EXPECT_EQ(pool.count("disconnect"), 0u);
    EXPECT_EQ(elsewhere.count("connect"), 0u);
    EXPECT_EQ(miner->err().find("disconnected"), std::string::npos);
}

TEST(PoolReconnect, StopDuringALongWaitEndsAtOnce)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)});
    ASSERT_TRUE(miner->wait_err("[job] id="));
    ASSERT_TRUE(pool.send_line(reconnect_line("[null,null,86400]")));
    ASSERT_TRUE(miner->wait_err("[pool] reconnect requested: " + url_of(pool) +
                                " in 600 s\ndisconnected; reconnecting...\n"))
        << miner->err();
    // The wait is ten minutes: a stop that does not end it shows as a hang.
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(60), 0);
    EXPECT_EQ(pool.count("connect"), 1u);
}

TEST(ShareVerdictLines, EachAnswerShapeShowsItsTimeAndReason)
{
    struct {
        std::vector<std::string> options;
        std::string line;  // with the time as N
    } cases[] = {
        {{}, "[share] accepted (N ms)\n"},
        {{"--share-reply", "reject:23", "--reject-shape", "array"},
         "[share] rejected (N ms): low difficulty share\n"},
        {{"--share-reply", "reject:23", "--reject-shape", "false"},
         "[share] rejected (N ms): low difficulty share\n"},
        {{"--share-reply", "reject:21", "--reject-shape", "object"},
         "[share] stale (N ms): stale job\n"},
    };
    std::vector<std::unique_ptr<TestPool>> pools;
    std::vector<std::unique_ptr<Process>> miners;
    for (auto &c : cases) {
        std::vector<std::string> options = {"--difficulty", LOW_DIFF};
        options.insert(options.end(), c.options.begin(), c.options.end());
        pools.push_back(std::make_unique<TestPool>(options));
        ASSERT_TRUE(pools.back()->ok());
        miners.push_back(start_miner({url_of(*pools.back())}));
    }
    for (size_t i = 0; i < miners.size(); i++) {
        ASSERT_TRUE(pools[i]->wait_events("share", {}, 1, 60));
        ASSERT_TRUE(miners[i]->wait_err("[share] ", 10)) << miners[i]->err();
        miners[i]->send("STOP\n");
        EXPECT_EQ(miners[i]->wait_exit(10), 0);
        std::string err = miners[i]->err();
        EXPECT_NE(ms_as_n(err).find(cases[i].line), std::string::npos) << cases[i].line << err;
        // One line for each answered share, none for anything else.
        EXPECT_LE(count_of(err, "[share] "), pools[i]->count("share")) << err;
    }
}

}  // namespace

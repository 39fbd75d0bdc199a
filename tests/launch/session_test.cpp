// Mining end to end against the local test pool, which checks every share
// with its own SHA-256d: submission, counters, failover, reconnection and
// the live commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "launch/cli.h"
#include "launch/miner_run.h"
#include "launch/session.h"
#include "mining/share_queue.h"
#include "stratum/endpoints.h"
#include "support/pool.h"
#include "support/process.h"

namespace {

// Difficulty at which a couple of threads find a share every second or so.
const char LOW_DIFF[] = "0.0002";

// User plus system CPU seconds the process has used so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; i++)
        fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

TEST(Session, SharesAreSubmittedOnceEachValidAndCountedAccepted)
{
    TestPool pool({"--difficulty", LOW_DIFF});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)}, {}, STATS_EVERY_SECOND);
    ASSERT_TRUE(miner->wait_err("connected to " + url_of(pool) + ", worker=w.1\n"));
    ASSERT_TRUE(miner->wait_err("[job] id="));
    ASSERT_TRUE(pool.wait_events("share", {}, 5, 60)) << miner->err();
    std::string stats = stats_after_verdict(*miner, "[share] accepted (");
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);

    std::vector<std::string> shares = pool.events("share");
    for (const std::string &s : shares) {
        EXPECT_EQ(event_raw(s, "valid"), "true") << s;
        EXPECT_EQ(event_raw(s, "duplicate"), "false") << s;
    }
    EXPECT_NE(stats.find("rejected=0 stale=0 dup=0"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("accepted=0 "), std::string::npos) << stats;
    EXPECT_EQ(miner->err().find("disconnected; reconnecting..."), std::string::npos);
}

TEST(Session, PoolVerdictsLandInTheirCounters)
{
    struct {
        const char *reply;
        const char *shape;
        const char *counter;
        const char *verdict;
    } cases[] = {
        {"reject:23", "array", "rejected=", "[share] rejected ("},
        {"reject:21", "array", "stale=", "[share] stale ("},
        {"reject:22", "object", "dup=", "[share] duplicate ("},
        {"reject:22", "false", "dup=", "[share] duplicate ("},
    };
    std::vector<std::unique_ptr<TestPool>> pools;
    std::vector<std::unique_ptr<Process>> miners;
    for (auto &c : cases) {
        pools.push_back(std::make_unique<TestPool>(std::vector<std::string>{
            "--difficulty", LOW_DIFF, "--share-reply", c.reply, "--reject-shape", c.shape}));
        ASSERT_TRUE(pools.back()->ok());
        miners.push_back(start_miner({url_of(*pools.back())}, {}, STATS_EVERY_SECOND));
    }
    for (size_t i = 0; i < miners.size(); i++) {
        ASSERT_TRUE(pools[i]->wait_events("share", {}, 1, 60)) << cases[i].reply;
        std::string stats = stats_after_verdict(*miners[i], cases[i].verdict);
        ASSERT_FALSE(stats.empty()) << cases[i].reply << " " << cases[i].shape << ": "
                                    << miners[i]->err();
        EXPECT_NE(stats.find("accepted=0 "), std::string::npos) << stats;
        EXPECT_EQ(stats.find(std::string(cases[i].counter) + "0 "), std::string::npos)
            << cases[i].reply << " " << cases[i].shape << ": " << stats;
    }
}

// Eight pools are tried in the order given, every cycle from the first; the
// start-up line lists them all in that order.
TEST(Session, EightPoolsWithTheFirstThreeDeadFailOverInOrder)
{
    TestPool fourth;
    ASSERT_TRUE(fourth.ok());
    std::vector<int> ports;
    std::vector<std::string> argv = {KORVALUNE_BIN, "-u", "w.1", "-t", "1", "--no-affinity"};
    for (int i = 0; i < 8; i++) {
        ports.push_back(i == 3 ? fourth.port() : closed_port());
        argv.push_back("-o");
        argv.push_back(url_of(ports[i]));
    }
    Process miner(argv, {"KORVALUNE_TEST_RECONNECT_S=1"});
    ASSERT_TRUE(miner.wait_err("connected to " + url_of(fourth))) << miner.err();
    std::string listed = "endpoints=" + url_of(ports[0]);
    for (int i = 1; i < 8; i++)
        listed += ", " + url_of(ports[i]);
    EXPECT_NE(miner.err().find(listed + "\n"), std::string::npos) << miner.err();
    for (int i = 0; i < 3; i++)
        EXPECT_NE(miner.err().find(url_of(ports[i])), miner.err().rfind(url_of(ports[i])))
            << "pool " << i << " was not tried";
    EXPECT_EQ(count_of(miner.err(), url_of(ports[4])), 1u) << "a pool after the one that answered was tried";

    // Once the first comes back, the next cycle goes to it.
    TestPool first({"--port", std::to_string(ports[0])});
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(fourth.drop());
    EXPECT_TRUE(miner.wait_err("connected to " + url_of(ports[0]), 20)) << miner.err();
    miner.send("STOP\n");
    EXPECT_EQ(miner.wait_exit(), 0);
}

TEST(Session, FailoverIsUsedOnlyWhileThePrimaryIsDown)
{
    int primary_port = closed_port();
    TestPool failover;
    ASSERT_TRUE(failover.ok());
    auto miner = start_miner({url_of(primary_port), url_of(failover)}, {},
                             {"KORVALUNE_TEST_RECONNECT_S=1"});
    std::string on_failover = "connected to " + url_of(failover);
    ASSERT_TRUE(miner->wait_err(on_failover));
    // A drop starts a new cycle, which again tries the primary first.
    ASSERT_TRUE(failover.drop());
    ASSERT_TRUE(miner->wait_err_count(on_failover, 2, 20)) << miner->err();

    TestPool primary({"--port", std::to_string(primary_port)});
    ASSERT_TRUE(primary.ok());
    ASSERT_TRUE(failover.drop());
    EXPECT_TRUE(miner->wait_err("connected to " + url_of(primary_port), 20))
        << miner->err();
    EXPECT_EQ(count_of(miner->err(), "connect failed on all configured endpoints"), 0u);
}

// A refused login is named with the pool's reason, and asked again after a
// pause that doubles while the pool keeps refusing and starts over once a
// login succeeds; the failover is never tried for it.
TEST(Session, RefusedWorkerIsNamedAndRetriedWithLongerPauses)
{
    TestPool primary({"--reject-worker", "w.1"}), failover;
    ASSERT_TRUE(primary.ok() && failover.ok());
    int port = primary.port();
    auto miner = start_miner({url_of(port), url_of(failover)}, {}, {"KORVALUNE_TEST_RETRY_S=1",
                                                                    "KORVALUNE_TEST_RECONNECT_S=1"});
    ASSERT_TRUE(primary.wait_events("authorize", {}, 1, 20));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(primary.wait_events("authorize", {}, 3, 20));
    // Pauses of 1 s and 2 s lie between the first and the third attempt.
    EXPECT_GE(seconds_since(first), 2.5);
    ASSERT_TRUE(miner->wait_err("[warn] trying the login again in 2 s\n"));
    std::string err = miner->err();
    EXPECT_NE(err.find("[warn] " + url_of(port) + " refused worker w.1: unauthorized worker; "
                       "check the wallet address, worker name and password\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(count_of(err, "[warn] trying the login again in 1 s\n"), 1u) << err;
    EXPECT_EQ(failover.count("connect"), 0u);
    EXPECT_GE(count_of(err, "authorize rejected: "), 2u);

    // The pool takes the worker now; after that session, a refusal pauses 1 s
    // again. The same pool changes its mind, so the port never goes unserved
    // (a refused connect would send the miner to the failover).
    ASSERT_TRUE(primary.command(R"({"cmd":"set","reject_worker":[]})"));
    ASSERT_TRUE(miner->wait_err("connected to " + url_of(port), 20)) << miner->err();
    ASSERT_TRUE(primary.command(R"({"cmd":"set","reject_worker":["w.1"]})"));
    ASSERT_TRUE(primary.drop());
    EXPECT_TRUE(miner->wait_err_count("[warn] trying the login again in 1 s\n", 2, 20))
        << miner->err();
    EXPECT_EQ(failover.count("connect"), 0u);
}

TEST(Session, RestartReconnectsAndStopEndsWithoutReconnecting)
{
    TestPool pool({"--difficulty", LOW_DIFF});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)});
    // A RESTART typed before the session has started is cleared by it, so
    // wait for the session's first job.
    ASSERT_TRUE(miner->wait_err("[job] id="));
    miner->send("restart\n");
    ASSERT_TRUE(miner->wait_err("disconnected; reconnecting...\n"));
    // Other lines (share verdicts) may come between, but never in the other order.
    EXPECT_LT(miner->err().find("[ctrl] restarting connection\n"),
              miner->err().find("disconnected; reconnecting...\n"));
    auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(miner->wait_err_count("connected to ", 2, 10));
    // The production pause after a session, 2 s.
    EXPECT_GE(seconds_since(restarted), 1.9);
    EXPECT_TRUE(pool.wait_events("connect", {}, 2, 10));
    EXPECT_EQ(pool.count("connect"), 2u);

    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);
    EXPECT_EQ(count_of(miner->err(), "disconnected; reconnecting..."), 1u);
    EXPECT_NE(miner->err().find("[ctrl] stop requested\n"), std::string::npos);
}

TEST(Session, SignalsStopPromptlyInEveryState)
{
    // While a session runs, while waiting to retry after a failed connect
    // (made ten minutes long, so that a signal that does not end the wait
    // shows as a hang), and with standard input closed (only signals can
    // stop it then).
    TestPool pool({"--difficulty", LOW_DIFF});
    ASSERT_TRUE(pool.ok());
    int dead_port = closed_port();

    struct {
        int sig;
        bool in_session;
    } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGINT, false}, {SIGTERM, false}};
    for (auto &c : cases) {
        auto miner = start_miner({url_of(c.in_session ? pool.port() : dead_port)}, {},
                                 {"KORVALUNE_TEST_RETRY_S=600"});
        miner->close_stdin();
        if (c.in_session) {
            ASSERT_TRUE(pool.wait_events("share", {}, 1, 60));
            size_t before = pool.count("share");
            // Mining goes on after the end of standard input.
            ASSERT_TRUE(pool.wait_events("share", {}, before + 1, 60));
        } else {
            ASSERT_TRUE(miner->wait_err("connect failed on all configured endpoints; retrying in 600s\n"));
        }
        miner->signal(c.sig);
        EXPECT_EQ(miner->wait_exit(60), 0) << c.sig;
        EXPECT_EQ(miner->err().find("disconnected; reconnecting..."), std::string::npos);
    }
}

TEST(Session, ThreadsCommandRestartsWorkersAndLaterSessionsKeepTheCount)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)});  // 2 workers
    ASSERT_TRUE(miner->wait_err("connected to "));
    miner->send("THREADS 4\n");
    ASSERT_TRUE(miner->wait_err("[ctrl] now running 4 thread(s)\n"));
    EXPECT_LT(miner->err().find("[ctrl] thread count change requested -> 4\n"),
              miner->err().find("[ctrl] now running 4 thread(s)\n"));
    // main, control and reader threads beside the workers
    EXPECT_EQ(wait_thread_count(miner->pid(), 3 + 4), 3 + 4);
    ASSERT_TRUE(pool.drop());
    ASSERT_TRUE(miner->wait_err_count("connected to ", 2, 10));
    ASSERT_TRUE(pool.wait_events("authorize", {}, 2));
    EXPECT_EQ(wait_thread_count(miner->pid(), 3 + 4), 3 + 4);
    EXPECT_EQ(count_of(miner->err(), "now running"), 1u);
}

TEST(Session, PauseStopsHashingAndResumeRestartsIt)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)}, {}, STATS_EVERY_SECOND);
    ASSERT_TRUE(miner->wait_err("[job] id="));
    // Count from the first line, which shows the rate since mining started.
    ASSERT_TRUE(miner->wait_err("[stats] "));
    const std::string IDLE = "[stats] hashrate=0.0 H/s";
    size_t idle_before = count_of(miner->err(), IDLE);
    miner->send("PAUSE\n");
    ASSERT_TRUE(miner->wait_err("[ctrl] paused (hashing stopped, connection kept alive)\n"));
    // A whole interval without a hash shows as 0.0.
    ASSERT_TRUE(miner->wait_err_count(IDLE, idle_before + 1, 30)) << miner->err();
    double paused_from = cpu_seconds(miner->pid());
    size_t lines = count_of(miner->err(), "[stats] ");
    ASSERT_TRUE(miner->wait_err_count("[stats] ", lines + 2, 30));
    double paused_cpu = cpu_seconds(miner->pid()) - paused_from;
    // Over these two seconds two busy workers would use about four CPU
    // seconds; paused ones sleep, and the whole process uses next to nothing.
    EXPECT_LT(paused_cpu, 1.0);
    EXPECT_GE(count_of(miner->err(), IDLE), idle_before + 3) << miner->err();

    miner->send("RESUME\n");
    ASSERT_TRUE(miner->wait_err("[ctrl] resumed\n"));
    // Busy workers again: a second of CPU comes quickly, however loaded the machine.
    double resumed_from = cpu_seconds(miner->pid());
    auto resumed = std::chrono::steady_clock::now();
    while (cpu_seconds(miner->pid()) - resumed_from < 1.0 &&
           seconds_since(resumed) < 20)
        usleep(50000);
    EXPECT_GE(cpu_seconds(miner->pid()) - resumed_from, 1.0);
}

// The first [stats] line shows the rate since mining started, not 0.0.
TEST(Session, FirstStatsLineShowsTheRateSinceMiningStarted)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)}, {}, {"KORVALUNE_TEST_STATS_INTERVAL_S=3"});
    ASSERT_TRUE(miner->wait_err("[stats] ", 60)) << miner->err();
    std::string err = miner->err();
    std::string line = err.substr(err.find("[stats] "));
    double rate = -1;
    ASSERT_EQ(sscanf(line.c_str(), "[stats] hashrate=%lf H/s", &rate), 1) << line;
    EXPECT_GT(rate, 0) << line;
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(), 0);
}

TEST(Session, DropsAndJobStormsLoseNoValidity)
{
    TestPool pool({"--difficulty", LOW_DIFF, "--job-interval", "0.005"});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)});
    ASSERT_TRUE(pool.wait_events("share", {}, 3, 60)) << miner->err();
    ASSERT_TRUE(pool.drop());
    ASSERT_TRUE(miner->wait_err("disconnected; reconnecting...\n"));
    ASSERT_TRUE(miner->wait_err_count("connected to ", 2, 10));
    size_t before = pool.count("share");
    ASSERT_TRUE(pool.wait_events("share", {}, before + 3, 60));
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);
    for (const std::string &s : pool.events("share")) {
        // With jobs replaced every few milliseconds a share may arrive for a job
        // the pool has already retired; it must never be a bad hash or a repeat.
        EXPECT_TRUE(event_raw(s, "valid") == "true" || event_raw(s, "stale") == "true") << s;
        EXPECT_EQ(event_raw(s, "duplicate"), "false") << s;
    }
}

// Each verdict line shows its own share's time however the pool orders its
// answers: every other answer comes a second late, and exactly those lines
// show a second or more.
TEST(Session, OutOfOrderAnswersKeepEachShareItsOwnTime)
{
    TestPool pool({"--play", "ckpool", "--difficulty", "0.0002", "--nbits", "1d00ffff",
                   "--late-answers", "1"});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)});
    ASSERT_TRUE(pool.wait_events("share", {}, 6, 60)) << miner->err();
    miner->send("PAUSE\n");
    ASSERT_TRUE(miner->wait_err("[ctrl] paused"));
    // Every share judged so far has its verdict line, the late ones included.
    size_t verdicts = 0, shares = 0;
    std::string err;
    for (int i = 0; i < 600 && (verdicts == 0 || verdicts != shares); i++) {
        usleep(50000);
        shares = pool.count("share");
        err = miner->err();
        verdicts = count_of(err, "[share] accepted (");
    }
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);
    ASSERT_EQ(verdicts, shares) << err;
    size_t slow = 0;
    // The round trip is the line's last bracket: a share that was a block
    // names it first ("accepted (block at height H) (T ms)").
    for (size_t at = 0; (at = err.find("[share] accepted (", at)) != std::string::npos; at++) {
        std::string line = err.substr(at, err.find('\n', at) - at);
        if (std::stol(line.substr(line.rfind('(') + 1)) >= 1000)
            slow++;
    }
    EXPECT_EQ(slow, (shares + 1) / 2) << err;
    EXPECT_EQ(pool.count("share", {{"valid", "false"}}), 0u);
}

struct ExtranonceSizes {
    const char *name;
    std::string en1;  // hex, as the pool assigns it
    int en2_size;
};

// ckpool's 2 and 8 bytes, a marketplace's 5, none at all and a proxy's 32,
// with extranonce2 sizes from 1 to 16.
const ExtranonceSizes EXTRANONCE_SIZES[] = {
    {"en1_0_en2_16", "", 16},
    {"en1_2_en2_8", "5666", 8},
    {"en1_5_en2_1", "6351117f64", 1},
    {"en1_8_en2_4", "46662e6b00000000", 4},
    {"en1_32_en2_16", std::string(64, 'c'), 16},
};

void PrintTo(const ExtranonceSizes &c, std::ostream *os)
{
    *os << c.name;
}

class SessionExtranonce : public ::testing::TestWithParam<ExtranonceSizes> {};

// Every share the pool checks with its own SHA-256d is valid, first under
// the subscribe answer's sizes, then under a mining.set_extranonce of other
// sizes from the next job on.
TEST_P(SessionExtranonce, EverySizeMinesValidShares)
{
    const ExtranonceSizes &c = GetParam();
    TestPool pool({"--difficulty", LOW_DIFF, "--job-interval", "0", "--en1", c.en1, "--en2-size",
                   std::to_string(c.en2_size)});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)});
    ASSERT_TRUE(pool.wait_events("share", {}, 3, 60)) << miner->err();
    const int other_size = c.en2_size == 16 ? 2 : 16;
    ASSERT_TRUE(pool.command(R"({"cmd":"extranonce","en1":"a1b2c3","en2_size":)" +
                             std::to_string(other_size) + "}"));
    ASSERT_TRUE(pool.notify());
    ASSERT_TRUE(miner->wait_err("[extranonce] updated: en1=a1b2c3 en2_size=" +
                                std::to_string(other_size) + "\n"));
    size_t before = pool.count("share");
    ASSERT_TRUE(pool.wait_events("share", {}, before + 3, 60)) << miner->err();
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);
    std::vector<std::string> shares = pool.events("share");
    for (const std::string &s : shares)
        EXPECT_EQ(event_raw(s, "valid"), "true") << s;
    EXPECT_EQ(event_str(shares.front(), "en2").size(), size_t(2 * c.en2_size));
    EXPECT_EQ(event_str(shares.back(), "en2").size(), size_t(2 * other_size));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SessionExtranonce, ::testing::ValuesIn(EXTRANONCE_SIZES),
                         [](const auto &info) { return std::string(info.param.name); });

// The text of the file at path.
std::string file_text(const char *path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Waits up to timeout_s for text in the file at path (a child's standard
// error); 1 when it came.
int wait_for_text(const char *path, const std::string &text, double timeout_s)
{
    auto start = std::chrono::steady_clock::now();
    while (file_text(path).find(text) == std::string::npos) {
        if (seconds_since(start) > timeout_s)
            return 0;
        usleep(20000);
    }
    return 1;
}

// A share found in one session is work for that connection only: one still
// queued from an earlier session (here, from before the first) is never
// sent, and the session that met it says how many it dropped.
TEST(Session, ShareOfAnEarlierSessionIsDroppedNotSubmitted)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    char log_path[] = "/tmp/korvalune-dropped-XXXXXX";
    int log_fd = mkstemp(log_path);
    ASSERT_GE(log_fd, 0);
    close(log_fd);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!freopen(log_path, "w", stderr))
            _exit(2);
        setvbuf(stderr, nullptr, _IONBF, 0);
        FoundShare share = {};
        strcpy(share.job_id, "left-over");
        strcpy(share.ntime_hex, "6b0cfb17");
        strcpy(share.en2_hex, "01000000");
        share.nonce = 0xdeadbeef;
        share_queue_push(share);
        NodeSettings node;
        add_endpoint(url_of(pool).c_str(), &node);
        strcpy(g_worker, "w.1");
        run_mining_session(LaunchSettings{});
    }
    const char dropped[] =
        "[info] 1 share(s) found but not submitted before the session ended; dropped\n";
    // The pool is dropped only once the session mines (a drop during the
    // login would end no session), and the miner stopped only once the
    // session that met the share has ended.
    bool reconnected = wait_for_text(log_path, "connected to ", 20) && pool.drop() &&
                       pool.wait_events("authorize", {}, 2, 20) &&
                       wait_for_text(log_path, dropped, 20);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    std::string err = file_text(log_path);
    unlink(log_path);
    ASSERT_TRUE(reconnected) << pool.log() << err;
    EXPECT_EQ(pool.count("share"), 0u) << pool.log();
    EXPECT_EQ(count_of(err, dropped), 1u) << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

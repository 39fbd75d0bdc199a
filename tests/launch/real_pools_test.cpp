// Mining against the test pool playing real pool servers on a regtest chain,
// whose network target about half of all hashes meet: no flood of
// submissions or output, STOP and signals honoured and statistics on time at
// any share rate; the suggested difficulty; the servers' reject forms.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "launch/miner_run.h"
#include "mining/share_queue.h"
#include "stratum/share_rate.h"
#include "support/machine.h"
#include "support/pool.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct FloodCase {
    const char *name;
    std::vector<std::string> pool;
    std::vector<std::string> miner;
    int stop_signal;  // 0: the STOP command
    // Every submission is a share the pool asked for, so output grows with
    // them; otherwise hardly any hash is worth sending.
    bool real_shares;
};

const FloodCase FLOOD_CASES[] = {
    {"ckpool", {"--play", "ckpool"}, {}, 0, false},
    {"unanswered", {"--play", "ckpool", "--share-reply", "none"}, {}, SIGINT, false},
    {"public_pool", {"--play", "public-pool"}, {}, SIGTERM, false},
    {"pool_sets_1e_8", {"--nbits", "207fffff", "--difficulty", "1e-8", "--quiet-lines"}, {},
     SIGINT, true},
    // Every hash a share, so the found-share queue is full.
    {"miner_sets_1e_30",
     {"--nbits", "207fffff", "--difficulty", "1e-30", "--no-set-difficulty", "--quiet-lines"},
     {"--difficulty", "1e-30"}, 0, true},
};

void PrintTo(const FloodCase &c, std::ostream *os)
{
    *os << c.name;
}

class RegtestFlood : public ::testing::TestWithParam<FloodCase> {};

// Submissions the pool judged with valid false, by job.
std::map<std::string, int> invalid_by_job(TestPool &pool)
{
    std::map<std::string, int> jobs;
    for (const std::string &share : pool.events("share", {{"valid", "false"}}))
        jobs[event_str(share, "job_id")]++;
    return jobs;
}

// The job sent in the middle of the flood, and how many submissions on
// earlier jobs the pool may read between sending it and the first share on
// it. A miner that takes jobs at once sends a handful (what its workers
// held), and what the share cap lets through while the submitter works its
// way through the shares queued before the job; one whose reader lags
// behind the flood's answers keeps submitting old work the whole time the
// job waits unread: hundreds a few seconds late, a thousand or more once it
// cannot keep up at all.
const char NEW_JOB[] = "flood-new";
constexpr size_t OLD_JOB_SHARES_MAX = 250;

// The old work the cap lets through while a full queue is worked through:
// the submitter takes shares out at the pace the cap's [warn] lines show
// (all but the cap's worth of them dropped), which a slow or loaded machine
// slows, while the cap sends its 50 a second by the clock. Nothing when the
// cap dropped nothing, as then nothing was queued for long.
size_t sent_while_queue_drains(size_t dropped, double run_s)
{
    if (dropped == 0)
        return 0;
    double taken_per_s = double(dropped) / run_s + SHARE_RATE_DEFAULT;
    return size_t(SHARE_RATE_DEFAULT * SHARE_QUEUE_PLACES / taken_per_s);
}

TEST_P(RegtestFlood, StaysQuietAndStopsPromptly)
{
    const FloodCase &c = GetParam();
    TestPool pool(c.pool);
    ASSERT_TRUE(pool.ok());
    std::vector<std::string> extra = {"--threads", "4"};
    extra.insert(extra.end(), c.miner.begin(), c.miner.end());
    auto started = Clock::now();
    auto miner = start_miner({url_of(pool)}, extra);
    ASSERT_TRUE(miner->wait_err("[job] id=", 60)) << miner->err().substr(0, 4096);
    // About 20 s of mining: two statistics lines on their 10 s schedule.
    ASSERT_TRUE(miner->wait_err_count("[stats]", 2, 60)) << miner->err().size() << " bytes";
    // The reader keeps up with the pool: a new job sent while the flood goes
    // on is mined before much more of the old work is sent. Both are counted
    // in the same stream of submissions (a wall-clock bound failed on a
    // loaded machine, and the job took 8 to 10 s while replies were read a
    // byte at a time and nothing capped the flood); checked once the run's
    // figures are in.
    ASSERT_TRUE(pool.command(std::string(R"({"cmd":"notify","job_id":)") + jstr(NEW_JOB) + "}"));
    ASSERT_TRUE(miner->wait_err(std::string("[job] id=") + NEW_JOB, 60));
    // A run with no real shares to send has no new job's first share.
    size_t old_job_shares = 0;
    if (c.real_shares) {
        std::string first = pool.wait_event("first_share", {{"job_id", jstr(NEW_JOB)}}, 60);
        ASSERT_FALSE(first.empty()) << "no share on the new job while the flood went on";
        old_job_shares = std::stoul(event_raw(first, "earlier"));
        RecordProperty("old_job_shares", std::to_string(old_job_shares));
    }

    auto asked = Clock::now();
    if (c.stop_signal)
        miner->signal(c.stop_signal);
    else
        miner->send("STOP\n");
    ASSERT_EQ(miner->wait_exit(30), 0);
    double stop_s = seconds_since(asked), run_s = seconds_since(started);
    RecordProperty("stop_ms", std::to_string(int(stop_s * 1000)));
    printf("%s: stopped %.3f s after the request; %zu bytes on standard error\n", c.name, stop_s,
           miner->err().size());

    std::string gone = pool.wait_event("disconnect", {}, 60);
    ASSERT_FALSE(gone.empty());
    size_t submitted = std::stoul(event_raw(gone, "shares"));
    size_t valid = std::stoul(event_raw(gone, "valid"));
    std::string err = miner->err();
    size_t draining = sent_while_queue_drains(dropped_over_cap(err), run_s);
    RecordProperty("sent_while_queue_drains", std::to_string(draining));
    EXPECT_LE(old_job_shares, OLD_JOB_SHARES_MAX + draining) << "a new job reached the workers late";
    size_t jobs = count_of(err, "[job] id=");
    if (c.real_shares) {
        EXPECT_GE(submitted, 1u);
    }
    // Nothing the pool would refuse: no hash that meets only the network target.
    EXPECT_EQ(invalid_by_job(pool).size(), 0u);
    EXPECT_EQ(submitted, valid);
    size_t warnings = count_of(err, "[warn] found-share queue full");
    EXPECT_LE(warnings, size_t(1 + run_s));
    // At most the share-rate cap's worth a second, and each job's first block.
    EXPECT_LE(submitted, size_t(SHARE_RATE_DEFAULT * (run_s + 1)) + jobs) << run_s << " s";
    EXPECT_LE(count_of(err, "[warn] shares over --max-share-rate"), size_t(1 + run_s));
    EXPECT_LE(count_of(err, "BLOCK CANDIDATE"), jobs + size_t(1 + run_s)) << run_s << " s";
    if (c.real_shares) {
        // A block-candidate block, its hash as explorers show it and a verdict
        // line for each share at most.
        EXPECT_LE(err.size(), 16384 + 512 * submitted) << submitted << " submitted";
    } else {
        // Now and then a hash meets the share target as well; each is a block here.
        EXPECT_LE(count_of(err, "BLOCK CANDIDATE"), jobs + valid) << err;
        EXPECT_LT(err.size(), 64u * 1024) << err.substr(0, 4096);
    }
    EXPECT_EQ(err.find("disconnected; reconnecting"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pools, RegtestFlood, ::testing::ValuesIn(FLOOD_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

struct SuggestCase {
    const char *name;
    std::vector<std::string> pool;
    const char *value;      // of --suggest-difficulty
    const char *params;     // the request's params as they go out
    const char *diff_line;  // what the pool's response leads to
    bool refused;           // the pool answers with an error
    bool shares_answered;   // else no answer can be a share verdict
};

const SuggestCase SUGGEST_CASES[] = {
    // Answered only by mining.set_difficulty, after its own start difficulty.
    {"public_pool", {"--play", "public-pool"}, "0.0002", "[0.0002]",
     "[diff] share difficulty -> 0.00020000", false, true},
    {"ckpool", {"--play", "ckpool"}, "2", "[2]", "[diff] share difficulty -> 2.00000000", false,
     true},
    {"answered", {"--share-reply", "none", "--suggest-reply", "true"}, "0.5", "[0.5]",
     "[diff] share difficulty -> 0.50000000", false, false},
    {"silent", {"--share-reply", "none", "--suggest-reply", "none"}, "16384", "[16384]",
     "[diff] share difficulty -> 16384.00000000", false, false},
    {"refused", {"--share-reply", "none", "--suggest-reply", "error", "--difficulty", "0.25"},
     "1e-3", "[0.001]", "[diff] share difficulty -> 0.25000000", true, false},
};

void PrintTo(const SuggestCase &c, std::ostream *os)
{
    *os << c.name;
}

class SuggestDifficulty : public ::testing::TestWithParam<SuggestCase> {};

TEST_P(SuggestDifficulty, SentOnceAndNeverCountedAsAShare)
{
    const SuggestCase &c = GetParam();
    TestPool pool(c.pool);
    ASSERT_TRUE(pool.ok());
    auto miner =
        start_miner({url_of(pool)}, {"--suggest-difficulty", c.value}, STATS_EVERY_SECOND);
    std::string request =
        std::string("{\"id\":3,\"method\":\"mining.suggest_difficulty\",\"params\":") + c.params +
        "}";
    ASSERT_FALSE(pool.wait_event("recv", {{"line", jstr(request)}}).empty()) << pool.log();
    ASSERT_TRUE(miner->wait_err(c.diff_line)) << miner->err();
    if (c.refused) {
        EXPECT_TRUE(miner->wait_err("[info] the pool refused the suggested difficulty"));
    }
    // The pool notes a suggestion once it has answered it, so the miner may
    // show the answer before the note is written.
    ASSERT_TRUE(pool.wait_events("suggest", {}, 1, 30)) << pool.log();
    if (c.shares_answered) {
        EXPECT_EQ(pool.count("suggest"), 1u);
        return;
    }
    // The next statistics line comes after any answer to the suggestion.
    size_t seen = count_of(miner->err(), "[stats]");
    ASSERT_TRUE(miner->wait_err_count("[stats]", seen + 1, 30));
    std::string err = miner->err();
    EXPECT_NE(err.find("accepted=0 rejected=0 stale=0 dup=0"), std::string::npos) << err;
    EXPECT_EQ(err.find("[share]"), std::string::npos) << err;
    EXPECT_EQ(pool.count("suggest"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pools, SuggestDifficulty, ::testing::ValuesIn(SUGGEST_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The suggestion follows the authorize answer, however late that comes, on
// every connection; public-pool then takes shares at the suggested difficulty
// from the next job, which the test sends instead of waiting for the pool's
// minute.
TEST(SuggestDifficulty, FollowsTheAuthorizeAnswerOnEveryConnection)
{
    TestPool pool({"--play", "public-pool"});
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(pool.command(R"({"cmd":"silent","on":true})"));
    auto miner = start_miner({url_of(pool)}, {"--suggest-difficulty", "0.0002"});
    ASSERT_FALSE(pool.wait_event("subscribe").empty());
    ASSERT_TRUE(pool.send_line(R"({"id":1,"error":null,"result":[[["mining.notify","b9d216ce"]],"b9d216ce",4]})"));
    ASSERT_FALSE(pool.wait_event("authorize").empty());
    usleep(300000);  // time enough for a suggestion sent too early to arrive
    EXPECT_EQ(pool.count("suggest"), 0u);
    ASSERT_TRUE(pool.command(R"({"cmd":"silent","on":false})"));
    ASSERT_TRUE(pool.send_line(R"({"id":2,"error":null,"result":true})"));
    ASSERT_FALSE(pool.wait_event("suggest", {{"conn", "1"}}).empty());
    ASSERT_TRUE(pool.drop());

    ASSERT_TRUE(pool.wait_events("authorize", {{"conn", "2"}}, 1, 30));
    ASSERT_FALSE(pool.wait_event("suggest", {{"conn", "2"}}).empty());
    ASSERT_TRUE(miner->wait_err_count("[diff] share difficulty -> 0.00020000", 2)) << miner->err();
    ASSERT_TRUE(pool.notify());
    ASSERT_FALSE(pool.wait_event("share", {{"conn", "2"}, {"valid", "true"}}, 60).empty())
        << miner->err();
    EXPECT_TRUE(miner->wait_err("[share] accepted ("));
    EXPECT_EQ(pool.count("suggest", {{"conn", "1"}}), 1u);
    EXPECT_EQ(pool.count("suggest", {{"conn", "2"}}), 1u);
    // After the start difficulty the authorize answer brings, the suggestion holds.
    std::string err = miner->err();
    size_t start = err.rfind("[diff] share difficulty -> 16384.00000000");
    ASSERT_NE(start, std::string::npos) << err;
    EXPECT_NE(err.find("[diff] share difficulty -> 0.00020000", start), std::string::npos) << err;
}

class DifficultyRule : public ::testing::TestWithParam<const char *> {};

// A difficulty as the [diff] line shows it.
std::string diff_text(double difficulty)
{
    char text[32];
    snprintf(text, sizeof text, "%.8f", difficulty);
    return text;
}

// Shares the pool has judged, once the miner has printed every verdict and
// its workers have stopped: the pool's share count and the miner's verdict
// lines agree, and a [stats] line shows no hashes.
bool paused_and_settled(TestPool &pool, Process &miner)
{
    miner.send("PAUSE\n");
    if (!miner.wait_err("[ctrl] paused"))
        return false;
    size_t idle_after = count_of(miner.err(), "[stats]") + 1;
    if (!miner.wait_err_count("[stats]", idle_after, 30))
        return false;
    for (int i = 0; i < 600; i++) {
        std::string err = miner.err();
        if (err.substr(err.rfind("[stats]")).rfind("[stats] hashrate=0.0 ", 0) == 0 &&
            pool.count("share") == count_of(err, "[share] "))
            return true;
        usleep(50000);
    }
    return false;
}

// ckpool judges a share by the difficulty of its job's time, public-pool by
// the one in force when it arrives: mining a job at the harder of the two
// draws no reject from either across a raise and a lowering. On a chain
// whose target no hash meets, every share is one the pool asked for. The
// difficulties come from the rate measured first, some ten shares a second
// before the raise and one after it, so that a slow machine waits no
// longer for its shares than a fast one.
TEST_P(DifficultyRule, RaisesAndLoweringsDrawNoReject)
{
    double rate = measured_hash_rate(2);
    ASSERT_GT(rate, 0);
    const std::string low = difficulty_for(rate, 10);
    const double high = 10 * std::stod(low);
    TestPool pool({"--play", GetParam(), "--difficulty", low, "--nbits", "1d00ffff",
                   "--job-interval", "0"});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)}, {}, STATS_EVERY_SECOND);
    ASSERT_TRUE(pool.wait_events("share", {}, 3, 60)) << miner->err();
    // A raise applies at once; the shares found before it, and judged by
    // public-pool after it, are all answered first.
    ASSERT_TRUE(paused_and_settled(pool, *miner)) << miner->err();
    ASSERT_TRUE(pool.difficulty(high));
    ASSERT_TRUE(miner->wait_err("[diff] share difficulty -> " + diff_text(high)));
    miner->send("RESUME\n");
    size_t seen = pool.count("share");
    ASSERT_TRUE(pool.wait_events("share", {}, seen + 2, 60)) << miner->err();
    // A lowering applies from the next job: ckpool still judges the current
    // one at the difficulty it was sent under.
    std::string job = event_str(pool.events("share").back(), "job_id");
    ASSERT_TRUE(pool.difficulty(std::stod(low)));
    ASSERT_TRUE(miner->wait_err("[diff] share difficulty -> " + diff_text(std::stod(low))));
    seen = pool.count("share", {{"job_id", jstr(job)}});
    ASSERT_TRUE(pool.wait_events("share", {{"job_id", jstr(job)}}, seen + 2, 60)) << miner->err();
    ASSERT_TRUE(pool.notify());
    seen = pool.count("share");
    ASSERT_TRUE(pool.wait_events("share", {}, seen + 3, 60)) << miner->err();
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);
    for (const std::string &share : pool.events("share"))
        EXPECT_EQ(event_raw(share, "valid"), "true") << share;
    EXPECT_EQ(miner->err().find("[share] rejected"), std::string::npos) << miner->err();
}

INSTANTIATE_TEST_SUITE_P(Pools, DifficultyRule, ::testing::Values("ckpool", "public-pool"),
                         [](const auto &info) {
                             return std::string(info.param) == "ckpool" ? "ckpool" : "public_pool";
                         });

struct RollingCase {
    const char *name;
    std::vector<std::string> pool;
};

// The DATUM gateway wants a hash's top bits zero before anything else: 8 of
// them here, with shares at 1/65536.
const RollingCase ROLLING_CASES[] = {
    {"ckpool", {"--play", "ckpool", "--difficulty", "0.0002"}},
    {"public_pool", {"--play", "public-pool", "--difficulty", "0.0002"}},
    {"datum", {"--play", "datum", "--difficulty", "1/65536", "--hash-zero-bits", "8"}},
    {"bip310", {"--play", "bip310", "--difficulty", "0.0002"}},
};

void PrintTo(const RollingCase &c, std::ostream *os)
{
    *os << c.name;
}

class VersionRolling : public ::testing::TestWithParam<RollingCase> {};

// Each server grants the mask its way and puts the rolled bits in its way
// (ckpool ORs them, public-pool XORs them, the gateway takes them inside the
// mask and wants them on every submit); with a nonce span short enough to
// roll within seconds, every share verifies with the version it was hashed
// with, and some carry rolled bits.
TEST_P(VersionRolling, EveryShareVerifiesWithTheRolledVersion)
{
    std::vector<std::string> options = GetParam().pool;
    for (const char *o : {"--nbits", "1d00ffff", "--job-interval", "0"})
        options.push_back(o);
    TestPool pool(options);
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)}, {}, {"KORVALUNE_TEST_NONCE_SPAN=65536"});
    ASSERT_TRUE(miner->wait_err("[info] version rolling: mask 1fffe000\n")) << miner->err();
    ASSERT_TRUE(pool.wait_events("share", {}, 6, 60)) << miner->err();
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);
    size_t rolled = 0;
    for (const std::string &share : pool.events("share")) {
        EXPECT_EQ(event_raw(share, "valid"), "true") << share;
        rolled += event_str(share, "version") != "20000000";
    }
    EXPECT_GE(rolled, 1u);
    for (const std::string &recv : pool.events("recv")) {
        std::string line = event_str(recv, "line");
        if (line.find("mining.submit") != std::string::npos) {
            EXPECT_EQ(count_of(line, "\","), 6u) << line;  // the method and six parameters
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, VersionRolling, ::testing::ValuesIn(ROLLING_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The sixth parameters of the submits a pool received, in order; "" for a
// five-parameter one.
std::vector<std::string> submitted_version_bits(TestPool &pool)
{
    std::vector<std::string> bits;
    for (const std::string &recv : pool.events("recv")) {
        std::string line = event_str(recv, "line");
        if (line.find("mining.submit") == std::string::npos)
            continue;
        bool six = count_of(line, "\",") == 6;  // the method and six parameters
        size_t end = line.rfind('"');
        bits.push_back(six ? line.substr(line.rfind('"', end - 1) + 1, 8) : "");
    }
    return bits;
}

// A job whose version already sets bits of the mask is mined unrolled, and
// its submits name those bits: a server that rebuilds the version as BIP 310
// writes it, or by OR (ckpool), gets the header hashed. (One that XORs them
// in, as public-pool, cannot get it from any sixth parameter that the other
// two also read right.)
TEST(VersionRolling, AJobVersionInsideTheMaskIsSubmittedWithItsOwnBits)
{
    for (const char *play : {"bip310", "ckpool"}) {
        TestPool pool({"--play", play, "--job-version", "20004000", "--difficulty", "0.0002",
                       "--nbits", "1d00ffff", "--job-interval", "0"});
        ASSERT_TRUE(pool.ok());
        auto miner = start_miner({url_of(pool)}, {}, {"KORVALUNE_TEST_NONCE_SPAN=65536"});
        ASSERT_TRUE(pool.wait_events("share", {}, 4, 60)) << play << miner->err();
        miner->send("STOP\n");
        EXPECT_EQ(miner->wait_exit(10), 0);
        for (const std::string &share : pool.events("share")) {
            EXPECT_EQ(event_raw(share, "valid"), "true") << play << share;
            EXPECT_EQ(event_str(share, "version"), "20004000") << play << share;
        }
        for (const std::string &bits : submitted_version_bits(pool))
            EXPECT_EQ(bits, "00004000") << play;
    }
}

// A pool that grants rolling and then answers the configure request with an
// error has not granted it: the line says so, and from then on shares go
// unrolled with five parameters, none rolled before it among them.
TEST(VersionRolling, AnErrorAfterTheGrantEndsRolling)
{
    TestPool pool({"--play", "bip310", "--difficulty", "0.0002", "--nbits", "1d00ffff",
                   "--job-interval", "0"});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)}, {}, {"KORVALUNE_TEST_NONCE_SPAN=65536"});
    ASSERT_TRUE(miner->wait_err("[info] version rolling: mask 1fffe000\n")) << miner->err();
    ASSERT_TRUE(pool.wait_events("share", {}, 2, 60)) << miner->err();
    ASSERT_TRUE(pool.send_line(R"({"id":4,"result":null,"error":[20,"not now",null]})"));
    ASSERT_TRUE(miner->wait_err("[info] version rolling: not granted by the pool\n"))
        << miner->err();
    size_t before = submitted_version_bits(pool).size();
    ASSERT_TRUE(pool.wait_events("share", {}, before + 4, 60)) << miner->err();
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);
    std::vector<std::string> bits = submitted_version_bits(pool);
    ASSERT_GE(bits.size(), before + 4);
    // One submit may have been on its way as the error was read.
    for (size_t i = before + 1; i < bits.size(); i++)
        EXPECT_EQ(bits[i], "") << "submit " << i;
    for (const std::string &share : pool.events("share"))
        EXPECT_EQ(event_raw(share, "valid"), "true") << share;
}

// A pool that hangs up on mining.configure is connected to once more at
// once without it, and never sent it again; --no-version-rolling sends
// nothing and submits five parameters.
TEST(VersionRolling, HangUpOnConfigureAndTurnedOff)
{
    TestPool pool({"--hang-up", "mining.configure", "--difficulty", "0.0002"});
    ASSERT_TRUE(pool.ok());
    auto miner = start_miner({url_of(pool)}, {}, {"KORVALUNE_TEST_RECONNECT_S=1"});
    ASSERT_TRUE(pool.wait_events("share", {{"valid", "true"}}, 2, 60)) << miner->err();
    ASSERT_TRUE(pool.drop());
    ASSERT_TRUE(pool.wait_events("authorize", {}, 2, 60)) << miner->err();
    miner->send("STOP\n");
    EXPECT_EQ(miner->wait_exit(10), 0);
    EXPECT_EQ(pool.count("connect"), 3u) << miner->err() << pool.log();
    EXPECT_EQ(count_of(miner->err(), "[info] the pool hung up on mining.configure; connecting "
                                     "again without it\n"),
              1u)
        << miner->err();
    // The hang-up itself is no failure to report.
    EXPECT_EQ(miner->err().find("during subscribe"), std::string::npos) << miner->err();

    TestPool plain({"--play", "public-pool", "--difficulty", "0.0002"});
    ASSERT_TRUE(plain.ok());
    auto unrolled = start_miner({url_of(plain)}, {"--no-version-rolling"});
    ASSERT_TRUE(plain.wait_events("share", {}, 2, 60)) << unrolled->err();
    unrolled->send("STOP\n");
    EXPECT_EQ(unrolled->wait_exit(10), 0);
    for (const std::string &recv : plain.events("recv")) {
        std::string line = event_str(recv, "line");
        EXPECT_EQ(line.find("mining.configure"), std::string::npos) << line;
        if (line.find("mining.submit") != std::string::npos) {
            EXPECT_EQ(count_of(line, "\","), 5u) << line;  // the method and five
        }
    }
    EXPECT_EQ(unrolled->err().find("version rolling"), std::string::npos);
}

// On a regtest chain about every other hash meets the network target, far
// below each server's share difficulty: none of them is sent, so no server
// refuses a share (ckpool would go on to drop the miner); they are counted
// and named on a line a second at most.
TEST(RealPools, OnARegtestChainNoServerIsSentAHashItRefuses)
{
    for (const char *play : {"ckpool", "public-pool", "datum"}) {
        SCOPED_TRACE(play);
        TestPool pool({"--play", play, "--job-interval", "0.2"});
        ASSERT_TRUE(pool.ok());
        auto miner = start_miner({url_of(pool)}, {"--threads", "2"});
        ASSERT_TRUE(miner->wait_err_count("[job] id=", 10, 60)) << miner->err();
        miner->send("STOP\n");
        ASSERT_EQ(miner->wait_exit(30), 0);
        std::string err = miner->err();
        EXPECT_EQ(pool.count("share", {{"valid", "false"}}), 0u) << pool.log();
        EXPECT_NE(err.find("block candidate(s) below the pool's share target not sent, as "
                           "pools refuse them (--submit-network-only sends them), latest job="),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("[share] rejected"), std::string::npos) << err;
    }
}

// Each server's reject forms land in the right counter with its reason. On
// the regtest chain, with --submit-network-only, a hash that meets only the
// network target is sent once a job, and both servers refuse it as below
// their difficulty.
TEST(RealPools, RejectFormsLandInTheirCounters)
{
    const struct {
        std::vector<std::string> pool;
        const char *verdict;
        const char *reason;
        const char *counter;
    } cases[] = {
        {{"--play", "public-pool"}, "[share] rejected (", "Difficulty too low", "rejected="},
        {{"--play", "public-pool", "--share-reply", "reject:21"}, "[share] stale (",
         "Job not found", "stale="},
        {{"--play", "public-pool", "--share-reply", "reject:22"}, "[share] duplicate (",
         "Duplicate share", "dup="},
        {{"--play", "ckpool"}, "[share] rejected (", "Above target", "rejected="},
        {{"--play", "ckpool", "--share-reply", "reject:21"}, "[share] stale (", "Stale",
         "stale="},
        {{"--play", "ckpool", "--share-reply", "reject:22"}, "[share] duplicate (", "Duplicate",
         "dup="},
    };
    std::vector<std::unique_ptr<TestPool>> pools;
    std::vector<std::unique_ptr<Process>> miners;
    for (const auto &c : cases) {
        pools.push_back(std::make_unique<TestPool>(c.pool));
        ASSERT_TRUE(pools.back()->ok());
        miners.push_back(
            start_miner({url_of(*pools.back())}, {"--submit-network-only"}, STATS_EVERY_SECOND));
    }
    for (size_t i = 0; i < miners.size(); i++) {
        const auto &c = cases[i];
        std::string stats = stats_after_verdict(*miners[i], c.verdict);
        std::string err = miners[i]->err();
        ASSERT_FALSE(stats.empty()) << c.reason << ": " << err;
        EXPECT_NE(err.find(std::string("): ") + c.reason + "\n"), std::string::npos) << err;
        EXPECT_NE(stats.find("accepted=0 "), std::string::npos) << stats;
        EXPECT_EQ(stats.find(std::string(c.counter) + "0 "), std::string::npos)
            << c.reason << ": " << stats;
    }
}

}  // namespace

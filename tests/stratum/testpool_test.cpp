// The test pool's scripting seen from a client: arbitrary lines and bytes,
// then a dropped connection; and the real servers it plays, where they stay
// silent or hang up. (Its share check is exercised by the share round-trip
// tests.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hashing/sha256.h"
#include "mining/header.h"
#include "stratum/notify.h"
#include "stratum/pool_link.h"
#include "util/hex.h"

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
        // The DATUM gateway: two subscriptions, the work before any
        // authorize, every worker authorized, a second subscribe ignored.
        {"datum", {SUBSCRIBE, R"({"id":2,"method":"mining.authorize","params":["any","x"]})",
                   SUBSCRIBE, R"({"id":3,"method":"mining.ping","params":[]})"},
         {R"({"result":[[["mining.notify","b00cf00d1"],["mining.set_difficulty","b00cf00d2"]],"b00cf00d",8],"error":null,"id":1})",
          R"("method":"mining.set_difficulty","params":[1])", R"("params":[")",
          R"({"error":null,"id":2,"result":true})",
          R"({"error":[-3,"Method not found",null],"id":3,"result":null})"}},
        {"datum",
         {R"({"id":4,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"ffffffff"}]})",
          R"({"id":5,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"f000f000"}]})",
          R"({"id":6,"method":"mining.extranonce.subscribe","params":[]})",
          R"({"id":7,"method":"mining.suggest_difficulty","params":[0.5]})"},
         {R"({"error":null,"id":4,"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})",
          R"({"params":["1fffe000"],"id":null,"method":"mining.set_version_mask"})",
          R"("version-rolling.mask":"1000e000"}})", R"(["1000e000"])",
          R"({"error":[-3,"Method not found",null],"id":6,)", R"({"error":[-3,"Method not found",null],"id":7,)"}},
        // It hangs up on what is not a well-formed request.
        {"datum", {std::string(" ") + SUBSCRIBE}, {"EOF"}},
        {"datum", {SUBSCRIBE, R"({"id":2,"method":"mining.ping")"},
         {R"("id":1})", "mining.set_difficulty", "mining.notify", "EOF"}},
        {"datum", {R"({"id":1,"method":"mining.subscribe"})"}, {"EOF"}},
        {"datum", {R"({"id":1,"params":[]})"}, {"EOF"}},
        {"datum", {R"({"id":"1","method":"mining.subscribe","params":[]})"}, {"EOF"}},
        {"datum", {R"({"id":null,"method":"mining.subscribe","params":[]})"}, {"EOF"}},
        {"datum", {R"({"id":5.5,"method":"mining.subscribe","params":[]})"}, {"EOF"}},
        {"datum", {std::string(60000, '{')}, {"EOF"}},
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

// The next line from the pool that contains want; "" when none comes.
std::string line_with(const std::string &want)
{
    char line[NET_LINE_MAX];
    int overflow = 0;
    for (int n; (n = net_readline_within(&g_link, line, &overflow, 15000)) >= 0;)
        if (strstr(line, want.c_str()))
            return std::string(line, size_t(n));
    return "";
}

// Leading zero bits of a hash read as a little-endian number.
int zero_bits(const uint8_t hash[32])
{
    int bits = 0;
    for (int i = 31; i >= 0 && hash[i] == 0; i--)
        bits += 8;
    for (int i = 31; i >= 0; i--) {
        if (hash[i] == 0)
            continue;
        for (uint8_t b = hash[i]; !(b & 0x80); b = uint8_t(b << 1))
            bits++;
        break;
    }
    return bits;
}

// The first nonce from start whose header hash has between lo and hi
// leading zero bits.
uint32_t nonce_with(const Job &job, uint32_t start, int lo, int hi)
{
    for (uint32_t nonce = start;; nonce++) {
        uint8_t header[80], hash[32];
        build_header(job, nonce, header);
        sha256d(header, sizeof header, hash);
        int bits = zero_bits(hash);
        if (bits >= lo && bits <= hi)
            return nonce;
    }
}

// A five-parameter submit on job for nonce; ids have two digits.
std::string datum_submit(int id, const Job &job, const char *job_id, uint32_t nonce,
                         const char *en2 = "0000000000000000")
{
    char text[400];
    snprintf(text, sizeof text,
             R"({"id":%d,"method":"mining.submit","params":["w","%s","%s","%s","%08x"]})", id,
             job_id, en2, job.ntime_hex, nonce);
    return text;
}

// The DATUM gateway's reject order, reached with shares whose hashes this
// test found itself: with 8 leading zero bits required and a share target of
// 16, a hash of 8 to 15 zero bits passes the first checks and misses the target.
TEST(TestPool, DatumJudgesSharesInItsOrder)
{
    TestPool pool({"--play", "datum", "--hash-zero-bits", "8", "--difficulty", "1/65536"});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(link_to_pool(pool), 1);
    ASSERT_EQ(net_write(&g_link, (std::string(SUBSCRIBE) + "\n").c_str()), 1);
    std::string notify = line_with(R"("method":"mining.notify")");
    ASSERT_FALSE(notify.empty());
    Job job;
    ASSERT_EQ(parse_notify_json(notify.c_str(), int(notify.size()), &job), NOTIFY_VALID);
    from_hex("b00cf00d", job.en1, 4);
    job.en1_len = 4;
    job.en2_len = 8;
    const char *id = job.job_id;
    uint32_t good = nonce_with(job, 0, 16, 256);
    uint32_t other_good = nonce_with(job, good + 1, 16, 256);
    const struct {
        std::string request;
        const char *answer;
    } steps[] = {
        {datum_submit(10, job, "0123456789abcdef", good), R"([20,"unknown-work",null])"},
        {datum_submit(11, job, id, good, "00"), R"([20,"unknown-work",null])"},
        {datum_submit(12, job, id, nonce_with(job, 0, 0, 7)), R"([23,"H-not-zero",null])"},
        {datum_submit(13, job, id, nonce_with(job, 0, 8, 15)), R"([23,"high-hash",null])"},
        {datum_submit(14, job, id, good), R"("error":null,"id":14,"result":true)"},
        {datum_submit(15, job, id, good), R"([22,"duplicate",null])"},
    };
    for (const auto &step : steps) {
        ASSERT_EQ(net_write(&g_link, (step.request + "\n").c_str()), 1);
        EXPECT_NE(line_with("\"id\":" + step.request.substr(6, 2)).find(step.answer),
                  std::string::npos)
            << step.request;
    }
    // A new block: a job with no merkle branch, then a full one; the old
    // job's shares are now of an older block.
    ASSERT_TRUE(pool.notify());
    EXPECT_NE(line_with(R"("method":"mining.notify")").find(",[],"), std::string::npos);
    EXPECT_NE(line_with(R"("method":"mining.notify")").find("false]"), std::string::npos);
    ASSERT_EQ(net_write(&g_link, (datum_submit(16, job, id, other_good) + "\n").c_str()), 1);
    EXPECT_NE(line_with("\"id\":16").find(R"([21,"stale-prevblk",null])"), std::string::npos);
    net_close(&g_link);
}

// Once version rolling is granted a submit needs its sixth parameter, the
// rolled bits inside the mask.
TEST(TestPool, DatumWantsTheRolledBitsOnceRollingIsGranted)
{
    TestPool pool({"--play", "datum"});
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ(link_to_pool(pool), 1);
    std::string configure =
        R"({"id":4,"method":"mining.configure","params":[["version-rolling"],{"version-rolling.mask":"ffffffff"}]})";
    ASSERT_EQ(net_write(&g_link, (configure + "\n" + SUBSCRIBE + "\n").c_str()), 1);
    std::string notify = line_with(R"("method":"mining.notify")");
    Job job;
    ASSERT_EQ(parse_notify_json(notify.c_str(), int(notify.size()), &job), NOTIFY_VALID);
    std::string five = datum_submit(20, job, job.job_id, 1);
    std::string outside = five.substr(0, five.size() - 2) + R"(,"e0000000"]})";
    std::string inside = five.substr(0, five.size() - 2) + R"(,"00002000"]})";
    outside.replace(6, 2, "21");
    inside.replace(6, 2, "22");
    ASSERT_EQ(net_write(&g_link, (five + "\n" + outside + "\n" + inside + "\n").c_str()), 1);
    EXPECT_NE(line_with("\"id\":20").find(R"([23,"bad-version",null])"), std::string::npos);
    EXPECT_NE(line_with("\"id\":21").find(R"([23,"bad-version",null])"), std::string::npos);
    EXPECT_NE(line_with("\"id\":22").find(R"([23,"H-not-zero",null])"), std::string::npos);
    std::string judged = pool.wait_event("share", {{"version", jstr("20002000")}});
    EXPECT_FALSE(judged.empty()) << pool.log();
    net_close(&g_link);
}

}  // namespace

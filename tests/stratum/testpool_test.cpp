// The test pool's own share check, against a header assembled here from the
// job it sent: a share that meets the target is valid, the same share again
// is a duplicate, a weak one is low difficulty, an unknown job is stale.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "hashing/hex.h"
#include "hashing/sha256.h"
#include "hashing/u256.h"
#include "support/pool.h"

namespace {

struct RawClient {
    int fd = -1;
    explicit RawClient(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawClient()
    {
        if (fd >= 0)
            close(fd);
    }
    void send(const std::string &line) { ASSERT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size())); }
};

std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> out(text.size() / 2);
    EXPECT_EQ(from_hex(text.c_str(), out.data(), out.size()), 0);
    return out;
}

// The quoted strings of a notify line, in order.
std::vector<std::string> quoted(const std::string &line)
{
    std::vector<std::string> out;
    for (size_t at = line.find('"'); at != std::string::npos;) {
        size_t end = line.find('"', at + 1);
        out.push_back(line.substr(at + 1, end - at - 1));
        at = line.find('"', end + 1);
    }
    return out;
}

void dsha(const std::vector<uint8_t> &in, uint8_t out[32]) { dsha_evp(in.data(), in.size(), out); }

struct MinedShare {
    std::string job_id, en2, ntime;
    uint32_t good_nonce = 0, weak_nonce = 0;
};

// Assembles the header of the pool's job the way a miner must and finds one
// nonce that meets target and one that does not.
MinedShare mine(const std::string &notify, const std::string &en1, const std::string &en2,
                const U256 &target)
{
    std::vector<std::string> q = quoted(notify);
    // id, method, mining.notify, params, job_id, prevhash, coinb1, coinb2, branches..., version, nbits, ntime
    MinedShare s;
    s.job_id = q[4];
    s.en2 = en2;
    s.ntime = q.back();
    std::vector<uint8_t> coinbase = unhex(q[6] + en1 + en2 + q[7]);
    uint8_t root[32];
    dsha(coinbase, root);
    for (size_t i = 8; i + 3 < q.size(); i++) {
        std::vector<uint8_t> pair(root, root + 32), branch = unhex(q[i]);
        pair.insert(pair.end(), branch.begin(), branch.end());
        dsha(pair, root);
    }
    std::vector<uint8_t> prev = unhex(q[5]), ntime = unhex(s.ntime);
    uint32_t version = uint32_t(strtoul(q[q.size() - 3].c_str(), nullptr, 16));
    uint32_t nbits = uint32_t(strtoul(q[q.size() - 2].c_str(), nullptr, 16));
    uint8_t h[80];
    memcpy(h, &version, 4);
    for (int i = 0; i < 32; i++)
        h[4 + i] = prev[size_t(i / 4 * 4 + 3 - i % 4)];
    memcpy(h + 36, root, 32);
    for (int j = 0; j < 4; j++)
        h[68 + j] = ntime[size_t(3 - j)];
    memcpy(h + 72, &nbits, 4);
    bool have_good = false, have_weak = false;
    for (uint32_t nonce = 0; !(have_good && have_weak); nonce++) {
        memcpy(h + 76, &nonce, 4);
        uint8_t hash[32];
        dsha_evp(h, 80, hash);
        bool good = target_le(hash, target);
        if (good && !have_good)
            s.good_nonce = nonce, have_good = true;
        if (!good && !have_weak)
            s.weak_nonce = nonce, have_weak = true;
    }
    return s;
}

std::string submit_line(const MinedShare &s, const std::string &job_id, uint32_t nonce)
{
    char nonce_hex[9];
    snprintf(nonce_hex, sizeof nonce_hex, "%08x", nonce);
    return "{\"id\":100,\"method\":\"mining.submit\",\"params\":[\"w.1\",\"" + job_id + "\",\"" +
           s.en2 + "\",\"" + s.ntime + "\",\"" + nonce_hex + "\"]}\n";
}

struct PoolCase {
    const char *name;
    std::vector<std::string> options;
    const char *en2;
};

const PoolCase CASES[] = {
    {"en2_size_4_array_shape", {"--en2-size", "4"}, "01000000"},
    {"en2_size_8_false_shape", {"--en2-size", "8", "--reject-shape", "false"}, "0100000000000002"},
};

void PrintTo(const PoolCase &c, std::ostream *os) { *os << c.name; }

class TestPoolShares : public ::testing::TestWithParam<PoolCase> {};

TEST_P(TestPoolShares, VerifiesEverySubmittedShare)
{
    const PoolCase &c = GetParam();
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--difficulty", "0.0000152587890625", "--en1", "a1b2c3d4"});
    TestPool pool(options);
    ASSERT_TRUE(pool.ok());
    RawClient client(pool.port());
    ASSERT_GE(client.fd, 0);
    client.send("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"t\"]}\n");
    client.send("{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"w.1\",\"x\"]}\n");
    // subscribe answer, authorize answer, difficulty, job
    ASSERT_TRUE(pool.wait_events("sent", {}, 4));
    std::string notify;
    for (const std::string &e : pool.events("sent"))
        if (event_str(e, "line").find("mining.notify") != std::string::npos)
            notify = event_str(e, "line");
    MinedShare s = mine(notify, "a1b2c3d4", c.en2, target_from_diff(1.0 / 65536));

    client.send(submit_line(s, s.job_id, s.good_nonce));
    std::string first = pool.wait_event("share", {{"valid", "true"}});
    ASSERT_FALSE(first.empty()) << pool.log();
    EXPECT_NE(first.find("\"result\":true"), std::string::npos);

    client.send(submit_line(s, s.job_id, s.good_nonce));
    EXPECT_FALSE(pool.wait_event("share", {{"duplicate", "true"}, {"valid", "false"}}).empty());
    client.send(submit_line(s, s.job_id, s.weak_nonce));
    EXPECT_FALSE(pool.wait_event("share", {{"reason", jstr("low difficulty share")}}).empty());
    client.send(submit_line(s, "nosuchjob", s.good_nonce));
    EXPECT_FALSE(pool.wait_event("share", {{"stale", "true"}}).empty());
    EXPECT_EQ(pool.count("share", {{"valid", "true"}}), 1u);
    if (c.options.back() == "false") {
        EXPECT_EQ(pool.count("share", {{"reject-reason", jstr("duplicate")}}), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TestPoolShares, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TestPool, ScriptedLinesAndDropReachTheClient)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    RawClient client(pool.port());
    ASSERT_FALSE(pool.wait_event("connect").empty());
    ASSERT_TRUE(pool.send_line("hello \"pool\""));
    ASSERT_TRUE(pool.command(R"({"cmd":"send_hex","hex":"00ff0a"})"));
    ASSERT_TRUE(pool.drop());
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(client.fd, buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    EXPECT_EQ(got, std::string("hello \"pool\"\n\x00\xff\n", 16));
}

}  // namespace

// Why a connection attempt failed, as the user reads it: one [warn] line
// naming host:port and the cause, with a hint when the peer plainly speaks
// the other protocol.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "stratum/certs.h"
#include "stratum/endpoints.h"
#include "stratum/session_record.h"
#include "stratum/handshake.h"
#include "stratum/net.h"
#include "stratum/tls_trust.h"
#include "support/pool.h"
#include "support/process.h"
#include "stratum/pool_link.h"
#include "stratum/version_rolling.h"

namespace {

const char TLS_HINT[] = "; is this a TLS port? use stratum+ssl:// or --tls\n";
const char PLAIN_HINT[] = "; is this a plain port?\n";
// A TLS alert record (fatal, protocol version), as a TLS server sends it to
// a client that does not speak TLS.
const char TLS_ALERT_HEX[] = "15030300020246";

void set_endpoint(const std::string &host, int port, int tls)
{
    signal(SIGPIPE, SIG_IGN);
    tls_trust_set(test_certs().ca.c_str());
    snprintf(N.ep[0].host, sizeof N.ep[0].host, "%s", host.c_str());
    N.ep[0].port = port;
    N.ep[0].tls = tls;
    pool_session_begin(&g_link, 0, N.ep[0], "w", "x");
    g_session_record.slot.store(0);
}

// What one attempt printed: connect, and when connected the handshake, with
// every wait cut to 1 s. before_handshake runs once connected.
std::string attempt(const std::function<void()> &before_handshake = [] {})
{
    // As the session loop's attempt without mining.configure, after a pool
    // hung up on it, reports what it meets.
    g_link.offer_rolling = 0;
    g_net_wait_s.store(1);
    testing::internal::CaptureStderr();
    if (net_connect(&g_link)) {
        before_handshake();
        EXPECT_EQ(handshake_as("w.1", "x"), 0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    net_close(&g_link);
    g_net_wait_s.store(30);
    return err;
}

std::string at(int port)
{
    return "[warn] 127.0.0.1:" + std::to_string(port) + ": ";
}

// Each cause gives exactly one [warn] line, and it is the expected one.
void expect_one_warning(const std::string &err, const std::string &line)
{
    EXPECT_EQ(count_of(err, "[warn] "), 1u) << err;
    EXPECT_NE(err.find(line), std::string::npos) << "want: " << line << "\ngot:\n" << err;
}

TEST(ConnectErrors, NameNotFound)
{
    set_endpoint("no-such-host.invalid", 3333, 0);
    std::string err = attempt();
    EXPECT_EQ(count_of(err, "[warn] "), 1u) << err;
    // Without a resolver the lookup fails as such rather than finding no name.
    EXPECT_TRUE(err.rfind("[warn] no-such-host.invalid:3333: name not found\n", 0) == 0 ||
                err.rfind("[warn] no-such-host.invalid:3333: name lookup failed (", 0) == 0)
        << err;
}

TEST(ConnectErrors, ConnectionRefused)
{
    int port = closed_port();
    set_endpoint("127.0.0.1", port, 0);
    expect_one_warning(attempt(), at(port) + "connection refused\n");
}

TEST(ConnectErrors, IPv6LiteralsAreShownInBrackets)
{
    int port = closed_port();
    set_endpoint("::1", port, 0);
    std::string err = attempt();
    EXPECT_EQ(err.rfind("[warn] [::1]:" + std::to_string(port) + ": ", 0), 0u) << err;
}

TEST(ConnectErrors, SilentPort)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    set_endpoint("127.0.0.1", pool.port(), 0);
    expect_one_warning(attempt(), at(pool.port()) + "no answer to subscribe within 1 s\n");
}

// A TLS server hangs up on a plain subscribe without a word.
TEST(ConnectErrors, PlainToATlsServer)
{
    const TestCerts &certs = test_certs();
    ASSERT_FALSE(certs.dir.empty());
    TestPool pool({"--host", "127.0.0.1", "--tls-cert", certs.crt("good"), "--tls-key", certs.key("good")});
    ASSERT_TRUE(pool.ok());
    set_endpoint("127.0.0.1", pool.port(), 0);
    std::string err = attempt();
    EXPECT_EQ(count_of(err, "[warn] "), 1u) << err;
    EXPECT_EQ(err.rfind(at(pool.port()) + "connection ", 0), 0u) << err;
    EXPECT_NE(err.find(std::string(" during subscribe") + TLS_HINT), std::string::npos) << err;
}

// Another TLS server answers with an alert record before it hangs up.
TEST(ConnectErrors, TlsBytesOnAPlainConnection)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    set_endpoint("127.0.0.1", pool.port(), 0);
    std::string err = attempt([&] {
        ASSERT_FALSE(pool.wait_event("connect").empty());
        ASSERT_TRUE(pool.command(std::string(R"({"cmd":"send_hex","hex":")") + TLS_ALERT_HEX + "\"}"));
        ASSERT_TRUE(pool.drop());
    });
    expect_one_warning(err, at(pool.port()) + "connection closed by the pool during subscribe" + TLS_HINT);
}

TEST(ConnectErrors, TlsToASilentPlainServer)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    set_endpoint("127.0.0.1", pool.port(), 1);
    expect_one_warning(attempt(), at(pool.port()) + "no TLS answer within 1 s" + PLAIN_HINT);
}

// A plain pool that speaks first (a job before any request) answers the
// TLS hello in JSON.
TEST(ConnectErrors, TlsToAPlainServerThatAnswersInJson)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    set_endpoint("127.0.0.1", pool.port(), 1);
    std::thread speak([&] {
        if (!pool.wait_event("connect").empty())
            pool.send_line(R"({"id":null,"method":"mining.set_difficulty","params":[1]})");
    });
    std::string err = attempt();
    speak.join();
    EXPECT_EQ(count_of(err, "[warn] "), 1u) << err;
    EXPECT_EQ(err.rfind(at(pool.port()) + "TLS handshake failed: ", 0), 0u) << err;
    EXPECT_NE(err.find(PLAIN_HINT), std::string::npos) << err;
}

// An untrusted certificate is no plain port: its hint is the CA bundle.
TEST(ConnectErrors, UntrustedCertificateHintsAtTheCaBundle)
{
    const TestCerts &certs = test_certs();
    ASSERT_FALSE(certs.dir.empty());
    TestPool pool({"--manual", "--host", "127.0.0.1", "--tls-cert", certs.crt("untrusted"), "--tls-key",
                   certs.key("untrusted")});
    ASSERT_TRUE(pool.ok());
    set_endpoint("127.0.0.1", pool.port(), 1);
    std::string err = attempt();
    EXPECT_EQ(count_of(err, "[warn] "), 2u) << err;
    EXPECT_EQ(err.rfind(at(pool.port()) + "TLS handshake failed: ", 0), 0u) << err;
    EXPECT_NE(err.find("certificate verify failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[warn] 127.0.0.1: the pool's certificate did not verify: "), std::string::npos)
        << err;
    EXPECT_NE(err.find("give its certificate with --tls-ca FILE\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("is this a"), std::string::npos) << err;
}

// A pool that resets every connection during the subscribe says so on each
// attempt instead of being retried in silence.
TEST(ConnectErrors, ResetDuringSubscribe)
{
    TestPool pool({"--manual"});
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(pool.command(R"({"cmd":"refuse","mode":"reset"})"));
    set_endpoint("127.0.0.1", pool.port(), 0);
    for (int i = 0; i < 2; i++) {
        std::string err = attempt([&] { ASSERT_FALSE(pool.wait_event("refused").empty()); });
        EXPECT_EQ(count_of(err, "[warn] "), 1u) << err;
        EXPECT_EQ(err.rfind(at(pool.port()) + "connection reset by the pool ", 0), 0u) << err;
        EXPECT_NE(err.find(" subscribe"), std::string::npos) << err;
    }
}

}  // namespace

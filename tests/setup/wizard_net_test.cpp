// The setup's connection test against the local test pool (accepted,
// rejected worker, unreachable, verified TLS and failed TLS), the endpoint
// table and slot put back afterwards, and the hand-over to mining.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "launch/cli.h"
#include "setup/wizard.h"
#include "stdin_feed.h"
#include "stratum/endpoints.h"
#include "stratum/session_record.h"
#include "support/pool.h"
#include "util/cpus.h"
#include "wizard_script.h"

namespace {

using namespace wizard_test;

// Must agree with the worker answer "farm" in tested(): the pool is expected to see the wallet, a
// dot and the worker name as one login.
const std::string LOGIN = WALLET + ".farm";

// The answers for a custom server on loopback with the connection test on.
Script tested(int port, bool tls)
{
    Script s;
    s.server = "2\n127.0.0.1:" + std::to_string(port) + "\n" + (tls ? "y" : "") + "\n\n";
    s.password = "s3cret\n";
    s.worker = "farm\n";
    // An empty line takes the default Yes, while Script itself answers "n" here.
    s.test = "\n";
    return s;
}

class WizardPool : public Wizard {
protected:
    // A certificate for 127.0.0.1 made for this test run.
    bool make_cert()
    {
        crt_ = home_ + "/crt.pem";
        key_ = home_ + "/key.pem";
        // The certificate is self-signed, so the same file can serve as the CA in VerifiedTls. The
        // address is put in subjectAltName because verification against an IP address looks there,
        // and -nodes leaves the key without a passphrase that would have to be typed.
        RunResult r = run_program({"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "ec",
                                   "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                   "-keyout", key_, "-out", crt_, "-days", "2", "-subj",
                                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        return r.status == 0;
    }
    std::string crt_, key_;
};

TEST_F(WizardPool, AcceptedWorker)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    RunResult r = run(tested(pool.port(), false).text());
    std::string at = "127.0.0.1:" + std::to_string(pool.port());
    // The text runs unbroken from the question to the summary heading, so an extra or missing line
    // between them fails the test as well.
    EXPECT_NE(r.out.find(STEP8 + "  Connecting to " + at + " ...\n"
                         "  Connection OK. Subscribing and authorizing as '" + LOGIN + "' ...\n"
                         "  SUCCESS: subscribed and authorized. The gateway accepted this worker.\n"
                         "\n" + RULE + " Configuration summary\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    std::string auth = pool.wait_event("authorize", {{"worker", jstr(LOGIN)}});
    EXPECT_EQ(event_str(auth, "password"), "s3cret");
    // The setup has already exited here, so its connection is closed; wait_event allows for the
    // pool noticing that a little later.
    EXPECT_FALSE(pool.wait_event("disconnect").empty());
}

TEST_F(WizardPool, RejectedWorker)
{
    // Only this exact login is named for rejection, so the connection itself still succeeds and
    // the failure comes at authorize.
    TestPool pool({"--reject-worker", LOGIN});
    ASSERT_TRUE(pool.ok());
    RunResult r = run(tested(pool.port(), false).text());
    EXPECT_NE(r.out.find("as '" + LOGIN + "' ...\n"
                         "  Connected, but Stratum subscribe/authorize FAILED (see stderr above).\n"
                         "  Note: a successful connection alone does not mean mining will work.\n"
                         "\n" + RULE),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("authorize rejected: "), std::string::npos) << r.err;
    // A failed connection test is reported but does not end the setup: the summary follows and the
    // exit status stays 0.
    EXPECT_EQ(r.status, 0);
}

TEST_F(WizardPool, UnreachableServer)
{
    int port = closed_port();
    std::string at = "127.0.0.1:" + std::to_string(port);
    RunResult r = run(tested(port, false).text());
    EXPECT_NE(r.out.find("  Connecting to " + at + " ...\n"
                         "  FAILED: could not open a verified connection to " + at + ".\n"
                         "\n" + RULE),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 0);
    // The answers are saved even though the server could not be reached.
    EXPECT_NE(read_text(file_).find("host=127.0.0.1\nport=" + std::to_string(port) + "\n"),
              std::string::npos);
}

TEST_F(WizardPool, VerifiedTls)
{
    ASSERT_TRUE(make_cert());
    TestPool pool({"--tls-cert", crt_, "--tls-key", key_});
    ASSERT_TRUE(pool.ok());
    std::string at = "127.0.0.1:" + std::to_string(pool.port());
    // Calls run_korvalune directly because run() passes no option besides --wizard. Nothing has to
    // be deleted first, as SetUp has just made an empty directory.
    RunResult r = run_korvalune({"--wizard", "--tls-ca", crt_}, tested(pool.port(), true).text(),
                                {"HOME=" + home_, "XDG_CONFIG_HOME=" + xdg_});
    EXPECT_NE(r.out.find("  Connecting to " + at + " (TLS) ...\n"
                         "  Connection OK and TLS-verified. Subscribing and authorizing as '" +
                         LOGIN + "' ...\n  SUCCESS: "),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("  Server:      " + at + " (TLS)\n"), std::string::npos);
    EXPECT_FALSE(pool.wait_event("authorize", {{"worker", jstr(LOGIN)}}).empty());
}

TEST_F(WizardPool, UnverifiedTlsIsRefused)
{
    ASSERT_TRUE(make_cert());
    TestPool pool({"--tls-cert", crt_, "--tls-key", key_});
    ASSERT_TRUE(pool.ok());
    std::string at = "127.0.0.1:" + std::to_string(pool.port());
    // The certificate is of the same kind as in VerifiedTls, but without --tls-ca its issuer is
    // unknown, so verification has to fail.
    RunResult r = run(tested(pool.port(), true).text());
    EXPECT_NE(r.out.find("  FAILED: could not open a verified connection to " + at +
                         " (TCP connect or TLS certificate/hostname verification failed -- see "
                         "stderr above; this engine never falls back to plaintext on a TLS "
                         "failure).\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("tls: "), std::string::npos) << r.err;
    // The login and password must not be sent over a connection that failed verification, so the
    // pool may not have seen a single authorize.
    EXPECT_EQ(pool.count("authorize"), 0u);
}

// Threads of a process: main, control and reader, plus one per worker.
size_t task_count(pid_t pid)
{
    size_t n = 0;
    std::error_code ec;
    // The error_code overloads keep a process that exits during the walk from throwing. A pid that
    // is already gone gives an end iterator and a count of 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

bool wait_task_count(pid_t pid, size_t want, double timeout_s)
{
    // Adds up the nominal sleeps, not clock time: a timeout of 10 means about 500 looks, and the
    // real wait is somewhat longer. The count must match exactly, so too many threads also end in
    // false.
    for (double waited = 0; waited < timeout_s; waited += 0.02) {
        if (task_count(pid) == want)
            return true;
        usleep(20000);
    }
    return false;
}

TEST_F(WizardPool, StartingMinesWithTheAnswersAndLeavesLaterLinesToTheSession)
{
    TestPool pool({"--difficulty", "0.0001"});
    ASSERT_TRUE(pool.ok());
    int workers = usable_cpu_count() >= 2 ? 2 : 1;
    Script s = tested(pool.port(), false);
    s.test = "n\n";
    s.profile = "5\n" + std::to_string(workers) + "\n";
    s.save = "n\n";
    // The command right after the last answer must reach the mining session.
    s.start = "y\nRESUME\n";
    Process p({KORVALUNE_BIN, "--wizard"}, {"HOME=" + home_, "XDG_CONFIG_HOME=" + xdg_});
    ASSERT_TRUE(p.send(s.text()));
    EXPECT_TRUE(p.wait_err("connected to 127.0.0.1:" + std::to_string(pool.port()) +
                           ", worker=" + LOGIN + "\n"))
        << p.err();
    std::string auth = pool.wait_event("authorize", {{"worker", jstr(LOGIN)}});
    EXPECT_EQ(event_str(auth, "password"), "s3cret");
    EXPECT_FALSE(pool.wait_event("share", {{"worker", jstr(LOGIN)}, {"valid", "true"}}).empty());
    EXPECT_TRUE(wait_task_count(p.pid(), 3 + size_t(workers), 10)) << task_count(p.pid());
    EXPECT_TRUE(p.wait_err("[ctrl] resumed\n")) << p.err();
    ASSERT_TRUE(p.send("STOP\n"));
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.out().find(START_ASK), std::string::npos);
}

// wizard_run itself: the test leaves the endpoint table and slot as they
// were, and the hand-over applies the answers.
class WizardInProcess : public WizardPool {
protected:
    // wizard_run is called in the test's own process, so that process's environment has to point
    // at the temporary directories. The base SetUp comes first because it fills home_ and xdg_.
    void SetUp() override
    {
        WizardPool::SetUp();
        for (int i = 0; i < 2; i++) {
            const char *v = getenv(VARS[i]);
            // Being unset and being set to an empty string are different states, and old_ alone
            // could not tell them apart in TearDown.
            had_[i] = v != nullptr;
            old_[i] = v ? v : "";
        }
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", xdg_.c_str(), 1);
    }
    void TearDown() override
    {
        for (int i = 0; i < 2; i++) {
            if (had_[i])
                setenv(VARS[i], old_[i].c_str(), 1);
            else
                unsetenv(VARS[i]);
        }
        // The table outlives the test in this process, so its count is cleared for the tests that
        // follow.
        N.count = 0;
        WizardPool::TearDown();
    }
    static constexpr const char *VARS[2] = {"HOME", "XDG_CONFIG_HOME"};
    bool had_[2];
    std::string old_[2];
};

TEST_F(WizardInProcess, ConnectionTestPutsTheTableBackAndStartHandsOver)
{
    TestPool pool;
    ASSERT_TRUE(pool.ok());
    N.count = 2;
    strcpy(N.ep[1].host, "kept.example");
    N.ep[1].port = 7;
    g_session_record.slot.store(1);
    Script s = tested(pool.port(), false);
    s.profile = "5\n1\n";
    s.start = "y\nSTOP\n";
    int threads = 0;
    Fed f = feed(s.text(), [&] { return wizard_run(&threads, 1); });
    EXPECT_EQ(f.result, -1) << f.out;
    EXPECT_NE(f.out.find("  SUCCESS: "), std::string::npos) << f.out;
    EXPECT_EQ(threads, 1);
    EXPECT_EQ(g_session_record.slot.load(), 1);
    EXPECT_EQ(N.count, 1);
    EXPECT_STREQ(N.ep[0].host, "127.0.0.1");
    EXPECT_EQ(N.ep[0].port, pool.port());
    EXPECT_STREQ(N.ep[1].host, "kept.example");
    EXPECT_STREQ(g_worker, LOGIN.c_str());
    EXPECT_STREQ(g_password, "s3cret");
    // What the mining session's command reader must still see.
    EXPECT_EQ(f.rest, "STOP\n");
}

}  // namespace

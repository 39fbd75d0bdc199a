// The command line as a user meets it: usage, version, the no-terminal
// message, the incomplete-configuration error and the option rules.
#include <gtest/gtest.h>

#include <cstring>

#include "launch/cli.h"
#include "mining/state.h"
#include "stratum/endpoints.h"
#include "support/process.h"

namespace {

const char USAGE[] =
    "Korvalune v1.1.0 (Tessaril CPU miner / Stratum v1 client)\n"
    "\n"
    "Run with no arguments in an interactive terminal for a guided setup wizard.\n"
    "\n"
    "usage: korvalune --mode <pool|solo> --url <host:port> [--url2 <host:port>]\n"
    "                  --worker <wallet.workername> [--password <pw>] [--threads N]\n"
    "                  [--difficulty N] [--engine fast|ref] [--no-affinity]\n"
    "                  [--tls] [--tls2] [--tls-ca <ca_bundle.pem>]\n"
    "       korvalune --wizard            (force the interactive setup wizard)\n"
    "       korvalune --validate-address <addr>   (check a wallet address, no network)\n"
    "       korvalune --benchmark [--threads N] [--seconds N]\n"
    "       korvalune --selftest | --address-test | --help | --version\n"
    "\n"
    "While running (either launch form), commands on stdin control a live session:\n"
    "  PAUSE | RESUME | STOP | RESTART | THREADS <n>\n";

const char INCOMPLETE[] =
    "error: incomplete configuration - both --url <host:port> and --worker "
    "<wallet.workername> are required.\n"
    "Run korvalune --help for usage, or run with no arguments for the setup wizard.\n";

struct StatusCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST(Cli, FixedOutputsAndStatuses)
{
    const StatusCase cases[] = {
        {{"--help"}, 0, USAGE, ""},
        {{"-h"}, 0, USAGE, ""},
        {{"--url", "h:1", "--help"}, 0, USAGE, ""},
        {{"--version"}, 0, "Korvalune v1.1.0\n", ""},
        {{"-v"}, 0, "Korvalune v1.1.0\n", ""},
        {{}, 0,
         "Korvalune v1.1.0 (Tessaril CPU miner / Stratum v1 client)\n"
         "No configuration supplied and no interactive terminal attached; nothing to do.\n"
         "Run with --help for usage, or run interactively for the setup wizard.\n",
         ""},
        {{"--url", "h:1"}, 2, "", INCOMPLETE},
        {{"--worker", "w"}, 2, "", INCOMPLETE},
        {{"-hv"}, 2, "", INCOMPLETE},
        {{"--test-hex"}, 2, "", INCOMPLETE},
        {{"--url", "host", "--worker", "w"}, 2, "", std::string("--url expects host:port\n") + INCOMPLETE},
        {{"--password", "--selftest"}, 0, "", ""},
    };
    for (const StatusCase &c : cases) {
        RunResult r = run_korvalune(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << label;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << label;
        }
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// Resets what parse_settings writes, so each case starts from the defaults.
void reset_settings()
{
    memset(N.ep, 0, sizeof N.ep);
    N.count = 0;
    g_worker[0] = '\0';
    strcpy(g_password, "x");
    g_fast_engine = 1;
    g_affinity = 1;
}

LaunchSettings parse(std::vector<std::string> args)
{
    reset_settings();
    args.insert(args.begin(), "korvalune");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    LaunchSettings s;
    parse_settings(int(argv.size()), argv.data(), &s);
    return s;
}

TEST(Cli, EndpointsFillInOrderAndSplitAtLastColon)
{
    parse({"--url", "a:1", "--url2", "b:2", "--url", "c:3", "--worker", "w"});
    ASSERT_EQ(N.count, 2);
    EXPECT_STREQ(N.ep[0].host, "a");
    EXPECT_EQ(N.ep[0].port, 1);
    EXPECT_STREQ(N.ep[1].host, "b");
    EXPECT_EQ(N.ep[1].port, 2);

    parse({"--url2", "b:2", "--url", "a:1"});
    EXPECT_STREQ(N.ep[0].host, "b");

    parse({"--url", "::1:3333", "--tls"});
    ASSERT_EQ(N.count, 1);
    EXPECT_STREQ(N.ep[0].host, "::1");
    EXPECT_EQ(N.ep[0].port, 3333);
    EXPECT_EQ(N.ep[0].tls, 1);
    EXPECT_EQ(N.ep[1].host[0], '\0');
    EXPECT_EQ(N.ep[1].port, 0);
    EXPECT_EQ(N.ep[1].tls, 0);

    parse({"--url", std::string(200, 'h') + ":7"});
    EXPECT_EQ(strlen(N.ep[0].host), 127u);
    EXPECT_EQ(N.ep[0].port, 7);
}

TEST(Cli, ValuesAreTakenWhateverTheyLookLike)
{
    LaunchSettings s = parse({"--worker", "--tls", "--url", "h:1"});
    EXPECT_STREQ(g_worker, "--tls");
    EXPECT_EQ(s.tls, 0);
    EXPECT_EQ(N.ep[0].tls, 0);

    parse({"--worker", std::string(300, 'w'), "--password", std::string(200, 'p')});
    EXPECT_EQ(strlen(g_worker), 255u);
    EXPECT_EQ(strlen(g_password), 127u);
}

TEST(Cli, ThreadsClampAndEngineChoice)
{
    struct {
        const char *text;
        int threads;
    } threads[] = {{"0", 1}, {"-3", 1}, {"abc", 1}, {"7", 7}, {"256", 256}, {"999", 256}};
    for (auto &c : threads)
        EXPECT_EQ(parse({"--threads", c.text}).threads, c.threads) << c.text;

    struct {
        const char *value;
        int fast;
    } engines[] = {{"fast", 1}, {"ref", 0}, {"FAST", 0}, {"x", 0}};
    for (auto &c : engines) {
        parse({"--engine", c.value});
        EXPECT_EQ(g_fast_engine.load(), c.fast) << c.value;
    }
    LaunchSettings s = parse({"--no-affinity", "--difficulty", "0.5", "--seconds", "2.5",
                              "--benchmark", "--tls-ca", "/x/ca.pem", "--mode", "solo"});
    EXPECT_EQ(g_affinity.load(), 0);
    EXPECT_EQ(s.difficulty, 0.5);
    EXPECT_EQ(s.seconds, 2.5);
    EXPECT_EQ(s.benchmark, 1);
    EXPECT_STREQ(g_tls_ca_path, "/x/ca.pem");
}

TEST(Cli, OversubscribedThreadsWarn)
{
    // --benchmark with --seconds 0 ends at once, so the warning is all there is to see.
    RunResult r = run_korvalune({"--threads", "999", "--benchmark", "--seconds", "0"});
    ASSERT_LT(online_cpus(), 256);
    EXPECT_NE(r.err.find("warning: --threads 256 exceeds " + std::to_string(online_cpus()) +
                         " detected logical CPU(s); oversubscription will slow down, not "
                         "speed up, hashing\n"),
              std::string::npos)
        << r.err;
}

}  // namespace

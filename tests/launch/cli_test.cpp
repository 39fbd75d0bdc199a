// The command line as a user meets it: usage, version, the no-terminal
// message, the incomplete-configuration error and the option rules.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "launch/cli.h"
#include "mining/state.h"
#include "setup/wizard.h"
#include "stratum/endpoints.h"
#include "stratum/tls_trust.h"
#include "support/machine.h"
#include "support/process.h"
#include "util/cpus.h"
#include "version.h"

namespace {

const char USAGE[] =
    "Korvalune v" KORVALUNE_VERSION " (Tessaril CPU miner / Stratum v1 client)\n"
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
    "  PAUSE | RESUME | STOP | RESTART | THREADS <n>\n"
    // The lines above are what front-ends know; newer options follow them.
    "\n"
    "More options:\n"
    "  -o -u -p -t -c -V        short for --url, --worker, --password, --threads,\n"
    "                           --config, --version; --user and --pass also work\n"
    "  --config FILE            mine with a file the setup saved, without a terminal;\n"
    "                           options given beside it override its values\n"
    "  --log-file FILE          also append every standard-error line, time-stamped\n"
    "                           (reopened on SIGHUP, for log rotation)\n"
    "  --name=value             the same as --name value, for every option with a value\n"
    "  --suggest-difficulty D   ask the pool for share difficulty D (a positive number)\n"
    "                           right after authorizing, once per connection\n"
    "  --no-version-rolling     never offer version rolling (mining.configure)\n"
    "  --max-share-rate N       send a pool at most N shares a second (50; 0: no cap);\n"
    "                           a job's first block candidate always goes\n"
    "\nSolo mining on a node (--url http://HOST:PORT or https://HOST:PORT):\n"
    "  --coinbase-addr ADDR     segwit address the block reward is paid to (required)\n"
    "  --rpc-user U --rpc-password P, or -O U:P\n"
    "                           the node's RPC credentials\n"
    "  --rpc-cookie FILE        the node's .cookie file instead, read at each connect\n"
    "  --gbt-poll S             seconds between getblocktemplate polls (5)\n"
    "\nProbing a pool:\n"
    "  --probe URL              report how the pool at URL behaves and exit: at most\n"
    "                           5 connections, 60 s and 10 shares, a few of them\n"
    "                           invalid on purpose (with --worker, --password, --tls)\n"
    "  --json                   with --probe: the report as one JSON object\n"
    "\nPools, threads, waits and what is shown:\n"
    "  -o URL, --url URL        up to 8 pools, tried in order, the first preferred;\n"
    "                           -u/-p after an -o are that pool's own login\n"
    "  -t N, --threads N        1 to 256 (default 1; a value cut to fit is named)\n"
    "  --cpu-affinity LIST      pin workers to these CPUs only, e.g. 0-3,8\n"
    "  -R S, --retry-pause S    wait after a failed connect or handshake (5 s);\n"
    "                           doubled up to 300 s while the pool refuses the login\n"
    "  -T S, --timeout S        give up a pool silent for S seconds (300)\n"
    "  --connect-timeout S      limit for TLS and the pool's first answers (30 s)\n"
    "                           and for each TCP connect (10 s unless given)\n"
    "  -P, --protocol-dump      show lines sent ([net] >) and received ([net] <)\n"
    "  --api-bind ADDR          serve the monitoring API (off; see the man page)\n"
    "  --api-token T            the Bearer token it asks for (needed off loopback)\n"
    "  --config keys            each long option without dashes: key = value;\n"
    "                           url = URL once per pool, e.g. log-file = /var/log/k\n"
    "  HELP on stdin            lists the live commands; each gets a [ctrl] line\n"
    "  -x URL, --proxy URL      reach pools and nodes through a proxy: socks5://HOST:PORT,\n"
    "                           socks5h://HOST:PORT (names resolved by the proxy, as\n"
    "                           for Tor) or http://HOST:PORT (CONNECT); USER:PASS@\n"
    "                           before HOST logs in to it; TLS runs through it\n"
    "  --coinbase-addr ADDR     also a base58 P2PKH or P2SH address (1, 3, m, n, 2...)\n"
    "  --submit-network-only    also send a pool a job's first hash that meets only\n"
    "                           the network target (a test chain's); most refuse it\n"
    "  -q, --quiet              show only warnings, errors, block verdicts and the\n"
    "                           exit line (a --log-file still gets every line)\n"
    "\n"
    "Testing a pool or a node (a run that ends by itself):\n"
    "  --time-limit S           end the run S seconds after it starts; with a goal\n"
    "                           not reached by then the status is 3\n"
    "  --stop-after-shares N    end the run once N shares are accepted\n"
    "  --stop-after-blocks N    end it once N blocks are accepted (by the node, or\n"
    "                           as shares through a pool); none beyond is sent\n"
    "  --summary-json FILE      write the run's figures as one JSON object when it\n"
    "                           ends, however it ends (- for standard output)\n"
    "  --hashrate-limit R       hold the total hash rate at R a second (k, M, G:\n"
    "                           500k, 2.5M), sleeping between batches\n"
    "  --sessions N             open N sessions to the pool at once (1 to 1000),\n"
    "                           each its own login: {n} in --worker becomes the\n"
    "                           session's number, else .n is appended (-n when the\n"
    "                           worker already has a '.'); the threads serve them all\n"
    "  --session-ramp R         sessions opened a second (50)\n";

// Goes to standard error with status 2. It also follows messages about a refused endpoint, when
// too little is left to mine with.
const char INCOMPLETE[] =
    "error: incomplete configuration - both --url <host:port> and --worker "
    "<wallet.workername> are required.\n"
    "Run korvalune --help for usage, or run with no arguments for the setup wizard.\n";

// The refusal keeps the line front-ends know; the node's forms follow it.
const std::string BAD_SCHEME =
    "--url: unsupported scheme; use host:port, [ipv6]:port, stratum+tcp://host:port, "
    "stratum+ssl://host:port or stratum+tls://host:port\n"
    "[info] a node's JSON-RPC is http://host:port or https://host:port\n";

// The digest is that of a fixed input, so the whole text can be compared literally on any machine.
const char SELFTEST[] =
    "dsha(80 zero header bytes) = "
    "4be7570e8f70eb093640c8468274ba759745a7aa2b7d25ab1e0421b259845014  (loose-target-pass=0)\n"
    "selftest OK\n";

// Unlike INCOMPLETE this is no error: it goes to standard output with status 0, and only when
// there are no arguments at all.
const char NO_TERMINAL[] =
    "Korvalune v" KORVALUNE_VERSION " (Tessaril CPU miner / Stratum v1 client)\n"
    "No configuration supplied and no interactive terminal attached; nothing to do.\n"
    "Run with --help for usage, or run interactively for the setup wizard.\n";

// The target for difficulty 1. The diagnostic prints the same line when the argument it takes is
// --selftest, which is no number.
const char DIFF1_HEX[] = "00000000ffff0000000000000000000000000000000000000000000000000000\n";

// An address that passes validation, so the cases using it get as far as the check for credentials
// or for the pool's worker.
const char NODE_ADDRESS[] = "tzrl1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5uadtr6";

// One run of the program: its arguments without the program name, and the exact status and texts
// it must give. An empty text means that nothing may be written to that stream.
struct StatusCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// The array is taken by reference so that its length is deduced from the table. Inside this
// template N is that length and hides the global N that holds the endpoints.
template <size_t N>
void expect_statuses(const StatusCase (&cases)[N])
{
    for (const StatusCase &c : cases) {
        // A fresh process for each row, so nothing set by one case reaches the next and no reset
        // is needed.
        RunResult r = run_korvalune(c.args);
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it;
        // the label tells which command line failed.
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

TEST(Cli, FixedOutputsAndStatuses)
{
    const StatusCase cases[] = {
        {{"--help"}, 0, USAGE, ""},
        {{"-h"}, 0, USAGE, ""},
        {{"--url", "h:1", "--help"}, 0, USAGE, ""},
        {{"--version"}, 0, "Korvalune v" KORVALUNE_VERSION "\n", ""},
        {{"-v"}, 0, "Korvalune v" KORVALUNE_VERSION "\n", ""},
        {{"-V"}, 0, "Korvalune v" KORVALUNE_VERSION "\n", ""},
        {{"--diff-target=1"}, 0, DIFF1_HEX, ""},
        {{"--worker=--version"}, 2, "", INCOMPLETE},  // a value, not the diagnostic
        {{}, 0, NO_TERMINAL, ""},
        {{"--url", "h:1"}, 2, "", INCOMPLETE},
        {{"--worker", "w"}, 2, "", INCOMPLETE},
        {{"--url", "h:1", "--worker", ""}, 2, "", INCOMPLETE},
        {{"-hv"}, 2, "", INCOMPLETE},
        {{"--HELP"}, 2, "", INCOMPLETE},
        {{"--test-hex"}, 2, "", INCOMPLETE},
        {{"--diff-target"}, 2, "", INCOMPLETE},
        {{"--url", "host", "--worker", "w"}, 2, "", std::string("--url expects host:port\n") + INCOMPLETE},
        {{"--url", "ftp://h:1", "--worker", "w"}, 2, "", BAD_SCHEME + INCOMPLETE},
        {{"--url2", "stratum2+tcp://h:1", "--url", "stratum+tcp://h", "--worker", "w"}, 2, "",
         BAD_SCHEME + "--url expects host:port\n" + INCOMPLETE},
        // A third endpoint is read like the first two.
        {{"--url", "a:1", "--url", "b:2", "--url", "host"}, 2, "",
         std::string("--url expects host:port\n") + INCOMPLETE},
        {{"--threads", "1", "--url", "h:1"}, 2, "", INCOMPLETE},
        // --tls over a scheme that names plain TCP: TLS, and the conflict named.
        {{"--url", "stratum+tcp://h:1", "--tls"}, 2, "",
         "[warn] --tls: stratum+tcp://h:1 names plain TCP; connecting over verified TLS as --tls "
         "asks\n" + std::string(INCOMPLETE)},
        {{"--tls2", "--url", "h:1", "--url2", "HTTP://u:URLSECRET@h:2"}, 2, "",
         "[warn] --tls2: HTTP://***@h:2 names plain TCP; connecting over verified TLS as --tls2 "
         "asks\n" + std::string(INCOMPLETE)},
        {{"--url", "h:1", "--tls", "--url2", "stratum+ssl://h:2"}, 2, "", INCOMPLETE},
        // A probe's URL names one endpoint, or the run ends before any connection.
        {{"--probe", "host"}, 2, "",
         "error: --probe host: use host:port, [ipv6]:port, stratum+tcp://host:port, "
         "stratum+ssl://host:port or stratum+tls://host:port\n"},
        {{"--probe", "h:65536", "--json"}, 2, "",
         "error: --probe h:65536: the port must be a whole number from 1 to 65535\n"},
        {{"--probe", "http://h:1"}, 2, "",
         "error: --probe http://h:1: a node's address; the probe speaks Stratum to a pool\n"},
        // A node needs no worker, but an address to pay and its credentials.
        {{"--url", "http://h:1", "-O", "u:p"}, 2, "",
         "error: mining on a node needs --coinbase-addr <segwit address>\n"},
        {{"--url", "http://h:1", "--coinbase-addr", NODE_ADDRESS}, 2, "",
         "error: mining on a node needs --rpc-user and --rpc-password (or -O user:password), "
         "or --rpc-cookie <file>\n"},
        {{"--url", "http://h:1", "-O", "u:p", "--coinbase-addr", "tzrl1qqqq"}, 2, "",
         "error: --coinbase-addr tzrl1qqqq: not a valid Bech32/Bech32m string (bad characters, "
         "separator, or checksum)\n"},
        {{"--url", "h:1", "--url2", "http://h:2", "--coinbase-addr", NODE_ADDRESS, "-O", "u:p"},
         2, "", INCOMPLETE},  // the pool still needs its worker
        {{"--url", "http://h:1", "--gbt-poll", "0"}, 2, "",
         "error: --gbt-poll 0: below 1\n"},
        // A credential too long to keep is refused whole, never shown or cut.
        {{"--url", "http://h:1", "--coinbase-addr", NODE_ADDRESS, "--rpc-user", "u",
          "--rpc-password", std::string(128, 's')},
         2, "", "error: --rpc-password: the password is longer than 127 characters\n"},
        {{"--url", "http://h:1", "--coinbase-addr", NODE_ADDRESS, "-O", "u:" + std::string(128, 's')},
         2, "", "error: --rpc-userpass: the password is longer than 127 characters\n"},
        {{"--url", "http://h:1", "--coinbase-addr", NODE_ADDRESS, "-O", std::string(128, 'u') + ":p"},
         2, "", "error: --rpc-userpass: the user is longer than 127 characters\n"},
        {{"--url", "http://h:1", "--coinbase-addr", NODE_ADDRESS, "--rpc-user", std::string(128, 'u')},
         2, "", "error: --rpc-user: the user is longer than 127 characters\n"},
        // A login before the host is never a host, and no line shows it; a
        // node's is its RPC login, a pool's is refused.
        {{"--url", "stratum+tcp://w.rig:URLSECRET@h:1", "--worker", "w"}, 2, "",
         "error: --url stratum+tcp://***@h:1: a pool's login goes in --worker and --password, "
         "not before its host\n"},
        {{"--url", "http://bob:URLSECRET@h:65536", "--coinbase-addr", NODE_ADDRESS}, 2, "",
         "error: --url http://***@h:65536: the port must be a whole number from 1 to 65535\n"},
        {{"--url", "http://bob:URLSECRET@h:1"}, 2, "",
         "error: mining on a node needs --coinbase-addr <segwit address>\n"},
        {{"--probe", "w:URLSECRET@h:1"}, 2, "",
         "error: --probe ***@h:1: a pool's login goes in --worker and --password, not before "
         "its host\n"},
        // The first diagnostic decides, wherever it stands, and takes the next
        // argument whatever it looks like.
        {{"--password", "--selftest"}, 0, SELFTEST, ""},
        {{"--selftest", "--help"}, 0, SELFTEST, ""},
        {{"--diff-target", "--selftest"}, 0, DIFF1_HEX, ""},
        {{"--test-hex", "--selftest"}, 2, "", "invalid hex at pos 0\n"},
        {{"--wizard", "--version"}, 0, "Korvalune v" KORVALUNE_VERSION "\n", ""},
    };
    expect_statuses(cases);
}

TEST(Cli, WizardRunsWithoutATerminal)
{
    // No saved configuration to offer, and standard input ends at once: the
    // setup starts and is cut off, instead of the no-terminal message.
    std::string home = make_temp_dir();
    // Without this check an empty path would go into both variables below, and the run would no
    // longer be confined to a directory of its own.
    ASSERT_FALSE(home.empty());
    // Both variables point at the empty directory, so a configuration saved by the person running
    // the tests is not found. The empty second argument is the program's standard input.
    RunResult r = run_korvalune({"--wizard"}, "", {"HOME=" + home, "XDG_CONFIG_HOME=" + home});
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed cleanup cannot fail the test. It
    // runs before the checks because the result is already in r.
    std::filesystem::remove_all(home, ignored);
    // Status 1 tells a setup that was cut off from the 0 of the no-terminal message and the 2 of a
    // refused command line.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("nothing to do"), std::string::npos) << r.out;
}

// Resets what parse_settings writes, so each case starts from the defaults.
void reset_settings()
{
    memset(N.ep, 0, sizeof N.ep);
    N.count = 0;
    g_worker[0] = '\0';
    strcpy(g_password, "x");
    tls_trust_set("");
    g_fast_engine = 1;
    g_affinity = 1;
}

LaunchSettings parse(std::vector<std::string> args)
{
    // Must come before parse_settings: endpoints are added to the list, so those of an earlier
    // call would otherwise still be counted.
    reset_settings();
    // parse_settings gets an argv like main's, whose first entry is the program name.
    args.insert(args.begin(), "korvalune");
    std::vector<char *> argv;
    // The pointers are collected only after the insert above, which may move the strings. args
    // must not change from here until parse_settings returns. No null pointer closes the list, so
    // the parser has to go by the count it is given.
    for (std::string &a : args)
        argv.push_back(a.data());
    LaunchSettings s;
    parse_settings(int(argv.size()), argv.data(), &s);
    return s;
}

// The expected part of one endpoint; tls and node are 0 or 1, and node marks an http or https
// address.
struct WantedEndpoint {
    std::string host;
    int port;
    int tls;
    int node;
};

struct EndpointCase {
    std::vector<std::string> args;
    // All endpoints accepted, which may be more than ep lists: the first row expects 3 and spells
    // out two.
    int count;
    WantedEndpoint ep[2];  // an unfilled entry stays all zero
};

// Endpoints fill up in the order given, whichever of --url and --url2 names them, and a refused
// one takes no place: after "host" is refused, b:2 becomes the first. The split is at the last
// colon, so ::1:3333 is host ::1 and port 3333. --tls belongs to the first entry and --tls2 to the
// second, even when the flag stands before the URL.
static const EndpointCase ENDPOINT_CASES[] = {
    {{"--url", "a:1", "--url2", "b:2", "--url", "c:3", "--worker", "w"}, 3,
     {{"a", 1, 0, 0}, {"b", 2, 0, 0}}},
    {{"--url2", "b:2", "--url", "a:1"}, 2, {{"b", 2, 0, 0}, {"a", 1, 0, 0}}},
    {{"--url", "::1:3333", "--tls"}, 1, {{"::1", 3333, 1, 0}, {}}},
    {{"--tls", "--tls2", "--url", "a:1", "--url", "b:2"}, 2, {{"a", 1, 1, 0}, {"b", 2, 1, 0}}},
    {{"--url", "a:1", "--tls2"}, 1, {{"a", 1, 0, 0}, {}}},  // no failover to take it
    {{"--tls", "--tls2"}, 0, {{}, {}}},
    {{"--url", ":5"}, 1, {{"", 5, 0, 0}, {}}},
    {{"--url", "h:65535"}, 1, {{"h", 65535, 0, 0}, {}}},
    {{"--url", "host", "--url2", "b:2"}, 1, {{"b", 2, 0, 0}, {}}},
    {{"--url", "a:1", "--url", "b:2", "--url", "host"}, 2, {{"a", 1, 0, 0}, {"b", 2, 0, 0}}},
    // Forms pasted from pool pages; a TLS scheme gives TLS to its own endpoint
    // only, and a TLS flag is never turned off by a plain scheme.
    {{"--url", "stratum+tcp://a:1", "--url2", "stratum+ssl://b:2"}, 2, {{"a", 1, 0, 0}, {"b", 2, 1, 0}}},
    {{"--url", "stratum+tls://a:1", "--url2", "b:2"}, 2, {{"a", 1, 1, 0}, {"b", 2, 0, 0}}},
    {{"--tls", "--url", "stratum+tcp://a:1"}, 1, {{"a", 1, 1, 0}, {}}},
    {{"--url", "[::1]:3333", "--url2", "stratum+ssl://[2001:db8::1]:443"}, 2,
     {{"::1", 3333, 0, 0}, {"2001:db8::1", 443, 1, 0}}},
    {{"--url", "STRATUM+TCP://a:1"}, 1, {{"a", 1, 0, 0}, {}}},
    {{"--url", "ftp://a:1", "--url", "b:2"}, 1, {{"b", 2, 0, 0}, {}}},
    {{"--url", "stratum2+tcp://a:1"}, 0, {{}, {}}},
    {{"--url", "[::1]"}, 0, {{}, {}}},
    {{"--url", "a:1", "--url", "b:2", "--url", "ftp://c:3"}, 2, {{"a", 1, 0, 0}, {"b", 2, 0, 0}}},
    // A node's JSON-RPC, failing over to a pool or the other way round.
    {{"--url", "http://n:18443", "--url2", "b:2"}, 2, {{"n", 18443, 0, 1}, {"b", 2, 0, 0}}},
    {{"-o", "a:1", "-o", "https://[::1]:8332/"}, 2, {{"a", 1, 0, 0}, {"::1", 8332, 1, 1}}},
};

TEST(Cli, EndpointsFillInOrderAndSplitAtLastColon)
{
    for (const EndpointCase &c : ENDPOINT_CASES) {
        parse(c.args);
        // The label is built from the first two arguments; the size check covers a row with only
        // one.
        std::string label = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(N.count, c.count) << label;
        // Both entries are compared even when fewer are expected, so a refused endpoint that left
        // a host or port behind would be noticed.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(N.ep[i].host, c.ep[i].host) << label << " entry " << i;
            EXPECT_EQ(N.ep[i].port, c.ep[i].port) << label << " entry " << i;
            EXPECT_EQ(N.ep[i].tls, c.ep[i].tls) << label << " entry " << i;
            EXPECT_EQ(N.ep[i].node, c.ep[i].node) << label << " entry " << i;
        }
    }
    // 127 characters is the longest host accepted, and it must arrive whole; the next test shows
    // 128 being refused.
    parse({"--url", std::string(127, 'h') + ":7"});
    EXPECT_EQ(std::string(N.ep[0].host), std::string(127, 'h'));
    EXPECT_EQ(N.ep[0].port, 7);
}

// A value korvalune would have to cut or wrap names another server or trust
// store than the one asked for: the run ends at once with status 2 and one line.
TEST(Cli, ValuesThatWouldBeCutOrWrappedAreRefused)
{
    const std::string PORT_RULE = ": the port must be a whole number from 1 to 65535\n";
    // Gives the --tls-ca cases a path that is a directory and, inside it, a file that does not
    // exist.
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string long_host = std::string(128, 'h') + ":7";
    // One slash and 399 letters make 400 characters, one more than allowed. The error quotes only
    // the first 255 of them.
    const std::string long_ca = std::string(1, '/') + std::string(399, 'c');
    // Cut to 16 bits, port 69869 would become 4333 (69869 - 65536), a different server. The escape
    // byte in a port must come out as the visible text \x1b, so that a pasted value cannot drive
    // the terminal that shows the error.
    const StatusCase cases[] = {
        {{"--url", "h:69869", "--worker", "w"}, 2, "", std::string("error: --url h:69869") + PORT_RULE},
        {{"--url", "h:", "--worker", "w"}, 2, "", std::string("error: --url h:") + PORT_RULE},
        {{"--url", "h:abc", "--worker", "w"}, 2, "", std::string("error: --url h:abc") + PORT_RULE},
        {{"--url", "h:0", "--worker", "w"}, 2, "", std::string("error: --url h:0") + PORT_RULE},
        {{"--url", "h:1", "--url2", "stratum+tcp://h:-5", "--worker", "w"}, 2, "",
         std::string("error: --url2 stratum+tcp://h:-5") + PORT_RULE},
        {{"--url", "h:\x1b[2J", "--worker", "w"}, 2, "", std::string("error: --url h:\\x1b[2J") + PORT_RULE},
        {{"--url", long_host, "--worker", "w"}, 2, "",
         std::string("error: --url ") + long_host + ": the host is longer than 127 characters\n"},
        {{"--url", "h:1", "--worker", "w", "--tls-ca", dir + "/missing.pem"}, 2, "",
         std::string("error: --tls-ca ") + dir + "/missing.pem: No such file or directory\n"},
        {{"--url", "h:1", "--worker", "w", "--tls-ca", dir}, 2, "",
         std::string("error: --tls-ca ") + dir + ": Is a directory\n"},
        {{"--url", "h:1", "--worker", "w", "--tls-ca", long_ca}, 2, "",
         std::string("error: --tls-ca ") + long_ca.substr(0, 255) + ": the path is longer than 399 characters\n"},
    };
    for (const StatusCase &c : cases) {
        RunResult r = run_korvalune(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
    // Only after the loop, since the directory row needs it to exist while the program runs.
    std::filesystem::remove_all(dir);
}

TEST(Cli, ValuesAreTakenUnlessTheyAreOptions)
{
    parse({"--worker", "-y", "--password", "--", "--url", "h:1"});
    EXPECT_STREQ(g_worker, "-y");
    EXPECT_STREQ(g_password, "--");

    parse({"--worker", std::string(300, 'w'), "--password", std::string(200, 'p')});
    EXPECT_EQ(std::string(g_worker), std::string(255, 'w'));
    EXPECT_EQ(std::string(g_password), std::string(127, 'p'));
}

TEST(Cli, EightPoolsInOrderEachWithItsOwnLoginWhereGiven)
{
    // -u all stands before the first -o and so applies to every pool without a worker of its own.
    // A -u or -p after an -o belongs to that pool: bw and bp to b, gp to g.
    parse({"-u", "all", "-o", "a:1", "-o", "b:2", "-u", "bw", "-p", "bp", "-o",
           "stratum+ssl://c:3", "-o", "d:4", "-o", "e:5", "-o", "f:6", "-o", "g:7", "-p", "gp",
           "-o", "h:8", "-o", "i:9"});
    // ASSERT, because the checks below read eight entries and mean nothing with fewer.
    ASSERT_EQ(N.count, 8);  // the ninth is named and dropped
    const char *const HOSTS[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (int i = 0; i < 8; i++) {
        EXPECT_STREQ(N.ep[i].host, HOSTS[i]) << i;
        EXPECT_EQ(N.ep[i].port, i + 1) << i;
        // Only the third pool was given with a TLS scheme; it must not spread to its neighbours.
        EXPECT_EQ(N.ep[i].tls, i == 2) << i;
    }
    // No password for all: the first one given stands in.
    EXPECT_STREQ(endpoint_worker(0), "all");
    // Pool a has no password and none was given for all, so it gets bp, the first on the command
    // line, though that was given for pool b.
    EXPECT_STREQ(endpoint_password(0), "bp");
    EXPECT_STREQ(endpoint_worker(1), "bw");
    EXPECT_STREQ(endpoint_password(1), "bp");
    // Worker and password fall back separately: pool g uses the common worker with a password of
    // its own.
    EXPECT_STREQ(endpoint_worker(6), "all");
    EXPECT_STREQ(endpoint_password(6), "gp");

    // A login given only after a pool is every pool's, as with two pools.
    parse({"-o", "a:1", "-u", "w", "-p", "pw", "-o", "b:2"});
    // Pool b has no login of its own, and none stands before the first -o, so the one given after
    // pool a serves it too.
    EXPECT_STREQ(endpoint_worker(1), "w");
    EXPECT_STREQ(endpoint_password(1), "pw");
    EXPECT_STREQ(g_worker, "w");
}

TEST(Cli, NumbersInRangeAreTaken)
{
    struct {
        const char *text;
        double value;
    } difficulties[] = {{"0.5", 0.5}, {"1e-3", 1e-3}, {"0", 0}, {"16384", 16384}};
    for (auto &c : difficulties)
        EXPECT_EQ(parse({"--difficulty", c.text}).pool.difficulty, c.value) << c.text;
    EXPECT_EQ(parse({"--seconds", "1"}).seconds, 1);
    EXPECT_EQ(parse({"--seconds=2.5"}).seconds, 2.5);
    for (int n : {1, 7, 256})
        EXPECT_EQ(parse({"-t", std::to_string(n)}).threads, n);
}

// What a command line that cannot be taken as typed prints: a value that is
// missing or no number ends the run in one line; a thread count that the
// miner has always clamped is clamped and named.
TEST(Cli, ValuesThatAreMissingOrNoNumbersAreNamed)
{
    const std::string INCOMPLETE =
        "error: incomplete configuration - both --url <host:port> and --worker "
        "<wallet.workername> are required.\n"
        "Run korvalune --help for usage, or run with no arguments for the setup wizard.\n";
    const StatusCase cases[] = {
        {{"-p", "-t", "2", "-o", "h:1", "-u", "w"}, 2, "", "error: --password needs a value\n"},
        {{"-o", "X", "-t", "-u", "w.rig1"}, 2, "",
         "--url expects host:port\nerror: --threads needs a value\n"},
        {{"--url", "h:1", "--worker"}, 2, "", "error: --worker needs a value\n"},
        {{"--worker", "--tls", "--url", "h:1"}, 2, "", "error: --worker needs a value\n"},
        {{"--url"}, 2, "", "error: --url needs a value\n"},
        {{"-u", "w", "--password=--url", "--url", "-c"}, 2, "", "error: --url needs a value\n"},
        {{"-t", "0", "--url", "h:1"}, 2, "", "[warn] --threads 0: below 1; using 1\n" + INCOMPLETE},
        {{"-t", "-3", "--url", "h:1"}, 2, "", "[warn] --threads -3: below 1; using 1\n" + INCOMPLETE},
        {{"-t", "abc", "--url", "h:1"}, 2, "",
         "[warn] --threads abc: not a number; using 1\n" + INCOMPLETE},
        {{"--threads=12abc", "--url", "h:1"}, 2, "",
         "[warn] --threads 12abc: not a number; using 1\n" + INCOMPLETE},
        {{"--difficulty", "nan", "--url", "h:1"}, 2, "", "error: --difficulty nan: not a number\n"},
        {{"--difficulty", "inf"}, 2, "", "error: --difficulty inf: not a number\n"},
        {{"--difficulty", "-1"}, 2, "", "error: --difficulty -1: below 0\n"},
        {{"--difficulty", "1e999"}, 2, "", "error: --difficulty 1e999: not a finite number\n"},
        {{"--difficulty", "12abc"}, 2, "", "error: --difficulty 12abc: not a number\n"},
        {{"--benchmark", "--seconds", "0"}, 2, "", "error: --seconds 0: below 1\n"},
        {{"--benchmark", "--seconds", "0.5"}, 2, "", "error: --seconds 0.5: below 1\n"},
        {{"--benchmark", "--seconds", "-2"}, 2, "", "error: --seconds -2: below 1\n"},
        {{"--benchmark", "--seconds", "abc"}, 2, "", "error: --seconds abc: not a number\n"},
        {{"--retry-pause", "0"}, 2, "", "error: --retry-pause 0: below 1\n"},
        {{"-R", "5s"}, 2, "", "error: --retry-pause 5s: not a number\n"},
        {{"-T", "abc"}, 2, "", "error: --timeout abc: not a number\n"},
        {{"--connect-timeout", "86401"}, 2, "", "error: --connect-timeout 86401: above 86400\n"},
        {{"--timeout", "\x1b[2J"}, 2, "", "error: --timeout \\x1b[2J: not a number\n"},
        {{"--cpu-affinity", "x"}, 2, "",
         "error: --cpu-affinity x: expected CPU numbers and ranges such as 0-3,8\n"},
        {{"--cpu-affinity", "3-1"}, 2, "",
         "error: --cpu-affinity 3-1: expected CPU numbers and ranges such as 0-3,8\n"},
        {{"--cpu-affinity", ","}, 2, "",
         "error: --cpu-affinity ,: expected CPU numbers and ranges such as 0-3,8\n"},
        {{"--cpu-affinity", "0-1023"}, 2, "",
         "error: --cpu-affinity 0-1023: CPU " + std::to_string(first_cpu_not_own()) +
             " is not one this process may run on\n"},
    };
    expect_statuses(cases);
}

// Sessions side by side: a count from 1 to 1000 and a ramp above 0 are
// taken; anything else, several sessions for the probe or a node, and a
// login too long to take the sessions' numbers whole end the run in one line.
TEST(Cli, SessionsAreForAPoolAndEachKeepsItsOwnLogin)
{
    LaunchSettings s = parse({});
    EXPECT_EQ(s.sessions, 1);
    EXPECT_EQ(s.session_ramp_per_s, 50);
    s = parse({"--sessions", "1000", "--session-ramp=2.5", "-o", "h:1", "-u", "w.{n}"});
    EXPECT_EQ(s.sessions, 1000);
    EXPECT_EQ(s.session_ramp_per_s, 2.5);
    const std::string fits(245, 'w'), too_long(246, 'w');  // with ".1000": 250 and 251
    EXPECT_EQ(parse({"--sessions", "1000", "-o", "h:1", "-u", fits}).sessions, 1000);
    const StatusCase cases[] = {
        {{"--sessions", "0"}, 2, "", "error: --sessions 0: below 1\n"},
        {{"--sessions", "1001"}, 2, "", "error: --sessions 1001: above 1000\n"},
        {{"--sessions", "abc"}, 2, "", "error: --sessions abc: not a number\n"},
        {{"--session-ramp", "0"}, 2, "",
         "error: --session-ramp 0: the ramp must be above 0 sessions a second\n"},
        {{"--session-ramp", "5X"}, 2, "", "error: --session-ramp 5X: not a number\n"},
        {{"--sessions", "3", "--probe", "127.0.0.1:1", "-u", "w"}, 2, "",
         "error: --sessions 3: the probe makes its own connections; give one or the other\n"},
        {{"--sessions", "3", "--url", "http://127.0.0.1:1", "--coinbase-addr", NODE_ADDRESS}, 2,
         "", "error: --sessions 3: a node is mined in one session; several are for a pool\n"},
        {{"--sessions", "2", "-o", "127.0.0.1:1", "-u", "w", "-o", "http://127.0.0.1:2"}, 2, "",
         "error: --sessions 2: a node is mined in one session; several are for a pool\n"},
        {{"--sessions", "1000", "-o", "h:1", "-u", too_long}, 2, "",
         "error: --worker " + too_long +
             ": too long for the sessions' numbered names to stay within 250 characters\n"},
    };
    expect_statuses(cases);
}

// The node's settings land in the run's record, from every form that gives
// them: its own options, -O and a URL's login.
TEST(Cli, NodeSettingsAreTheRunsOwn)
{
    struct {
        std::vector<std::string> args;
        const char *user, *password, *cookie;
        int poll_s;
    } cases[] = {
        {{}, "", "", "", 5},
        {{"--rpc-user", "u", "--rpc-password", "p"}, "u", "p", "", 5},
        {{"-O", "ou:op:x", "--gbt-poll", "9"}, "ou", "op:x", "", 9},
        {{"--url", "http://lu:lp@127.0.0.1:18443"}, "lu", "lp", "", 5},
        {{"--rpc-cookie", "/tmp/.cookie"}, "", "", "/tmp/.cookie", 5},
    };
    for (auto &c : cases) {
        LaunchSettings s = parse(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_STREQ(s.node.rpc_user, c.user) << shown;
        EXPECT_STREQ(s.node.rpc_password, c.password) << shown;
        EXPECT_STREQ(s.node.rpc_cookie, c.cookie) << shown;
        EXPECT_EQ(s.node.gbt_poll_s, c.poll_s) << shown;
    }
}

TEST(Cli, EngineChoiceAndFlags)
{
    struct {
        const char *value;
        int fast;
    } engines[] = {{"fast", 1}, {"ref", 0}, {"FAST", 0}, {"x", 0}};
    for (auto &c : engines) {
        parse({"--engine", c.value});
        EXPECT_EQ(g_fast_engine.load(), c.fast) << c.value;
    }
    const std::string ca = KORVALUNE_SOURCE_DIR "/README.md";  // any readable file
    LaunchSettings s = parse({"--no-affinity", "--difficulty", "0.5", "--seconds", "2.5",
                              "--benchmark", "--tls-ca", ca, "--mode", "solo"});
    EXPECT_EQ(g_affinity.load(), 0);
    EXPECT_EQ(s.pool.difficulty, 0.5);
    EXPECT_EQ(s.seconds, 2.5);
    EXPECT_EQ(s.benchmark, 1);
    EXPECT_EQ(tls_trust_ca_path(), ca);
    // The pool sessions' settings, as the run hands them to its pool source.
    EXPECT_EQ(s.pool.version_rolling, 1);
    EXPECT_EQ(s.pool.submit_network_only, 0);
    EXPECT_EQ(s.pool.max_share_rate, SHARE_RATE_DEFAULT);
    s = parse({"--no-version-rolling", "--submit-network-only", "--max-share-rate", "7"});
    EXPECT_EQ(s.pool.version_rolling, 0);
    EXPECT_EQ(s.pool.submit_network_only, 1);
    EXPECT_EQ(s.pool.max_share_rate, 7);
}

TEST(Cli, OversubscribedThreadsWarn)
{
    // Under taskset the CPUs the process may use are the ones counted.
    cpu_set_t own, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    CPU_ZERO(&one);
    CPU_SET(own_cpus().back(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    RunResult narrowed = run_korvalune({"-t", "2", "--seconds", "0"});
    sched_setaffinity(0, sizeof own, &own);
    EXPECT_EQ(narrowed.err, "warning: --threads 2 exceeds 1 detected logical CPU(s); "
                            "oversubscription will slow down, not speed up, hashing\n"
                            "error: --seconds 0: below 1\n");

    // A refused --seconds ends the run at once, so the warnings are all there is to see.
    RunResult r = run_korvalune({"--threads", "999", "--benchmark", "--seconds", "0"});
    EXPECT_NE(r.err.find("[warn] --threads 999: above 256; using 256\n"), std::string::npos)
        << r.err;
    ASSERT_LT(usable_cpu_count(), 256);
    EXPECT_NE(r.err.find("warning: --threads 256 exceeds " + std::to_string(usable_cpu_count()) +
                         " detected logical CPU(s); oversubscription will slow down, not "
                         "speed up, hashing\n"),
              std::string::npos)
        << r.err;
}

}  // namespace

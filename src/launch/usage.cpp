#include "launch/usage.h"

#include <cstdio>
#include <cstring>

namespace {

// The lines front-ends know, kept as they are; newer options are rows below.
const char LAUNCH_FORMS[] =
    "Run with no arguments in an interactive terminal for a guided setup wizard.\n\n"
    "usage: korvalune --mode <pool|solo> --url <host:port> [--url2 <host:port>]\n"
    "                  --worker <wallet.workername> [--password <pw>] [--threads N]\n"
    "                  [--difficulty N] [--engine fast|ref] [--no-affinity]\n"
    "                  [--tls] [--tls2] [--tls-ca <ca_bundle.pem>]\n"
    "       korvalune --wizard            (force the interactive setup wizard)\n"
    "       korvalune --validate-address <addr>   (check a wallet address, no network)\n"
    "       korvalune --benchmark [--threads N] [--seconds N]\n"
    "       korvalune --selftest | --address-test | --help | --version\n"
    "\nWhile running (either launch form), commands on stdin control a live session:\n"
    "  PAUSE | RESUME | STOP | RESTART | THREADS <n>\n";

// One row of the option list: what is typed and what it does, one line of
// the text for each line shown; a row without left is a section's title.
struct UsageRow {
    const char *left;
    const char *text;
};

const UsageRow OPTION_ROWS[] = {
    {nullptr, "More options:"},
    {"-o -u -p -t -c -V", "short for --url, --worker, --password, --threads,\n" "--config, --version; --user and --pass also work"},
    {"--config FILE", "mine with a file the setup saved, without a terminal;\n" "options given beside it override its values"},
    {"--log-file FILE", "also append every standard-error line, time-stamped\n" "(reopened on SIGHUP, for log rotation)"},
    {"--name=value", "the same as --name value, for every option with a value"},
    {"--suggest-difficulty D", "ask the pool for share difficulty D (a positive number)\n" "right after authorizing, once per connection"},
    {"--no-version-rolling", "never offer version rolling (mining.configure)"},
    {"--max-share-rate N", "send a pool at most N shares a second (50; 0: no cap);\n" "a job's first block candidate always goes"},
    {nullptr, "Solo mining on a node (--url http://HOST:PORT or https://HOST:PORT):"},
    {"--coinbase-addr ADDR", "segwit address the block reward is paid to (required)"},
    {"--rpc-user U --rpc-password P, or -O U:P", "the node's RPC credentials"},
    {"--rpc-cookie FILE", "the node's .cookie file instead, read at each connect"},
    {"--gbt-poll S", "seconds between getblocktemplate polls (5)"},
    {nullptr, "Probing a pool:"},
    {"--probe URL", "report how the pool at URL behaves and exit: at most\n" "5 connections, 60 s and 10 shares, a few of them\n" "invalid on purpose (with --worker, --password, --tls)"},
    {"--json", "with --probe: the report as one JSON object"},
    {nullptr, "Pools, threads, waits and what is shown:"},
    {"-o URL, --url URL", "up to 8 pools, tried in order, the first preferred;\n" "-u/-p after an -o are that pool's own login"},
    {"-t N, --threads N", "1 to 256 (default 1; a value cut to fit is named)"},
    {"--cpu-affinity LIST", "pin workers to these CPUs only, e.g. 0-3,8"},
    {"-R S, --retry-pause S", "wait after a failed connect or handshake (5 s);\n" "doubled up to 300 s while the pool refuses the login"},
    {"-T S, --timeout S", "give up a pool silent for S seconds (300)"},
    {"--connect-timeout S", "limit for TLS and the pool's first answers (30 s)\n" "and for each TCP connect (10 s unless given)"},
    {"-P, --protocol-dump", "show lines sent ([net] >) and received ([net] <)"},
    {"--api-bind ADDR", "serve the monitoring API (off; see the man page)"},
    {"--api-token T", "the Bearer token it asks for (needed off loopback)"},
    {"--config keys", "each long option without dashes: key = value;\n" "url = URL once per pool, e.g. log-file = /var/log/k"},
    {"HELP on stdin", "lists the live commands; each gets a [ctrl] line"},
    {"-x URL, --proxy URL", "reach pools and nodes through a proxy: socks5://HOST:PORT,\n"
                            "socks5h://HOST:PORT (names resolved by the proxy, as\n"
                            "for Tor) or http://HOST:PORT (CONNECT); USER:PASS@\n"
                            "before HOST logs in to it; TLS runs through it"},
    {"--coinbase-addr ADDR", "also a base58 P2PKH or P2SH address (1, 3, m, n, 2...)"},
    {"--submit-network-only", "also send a pool a job's first hash that meets only\n"
                              "the network target (a test chain's); most refuse it"},
    {"-q, --quiet", "show only warnings, errors, block verdicts and the\n"
                    "exit line (a --log-file still gets every line)"},
    {nullptr, "Testing a pool or a node (a run that ends by itself):"},
    {"--time-limit S", "end the run S seconds after it starts; with a goal\n"
                       "not reached by then the status is 3"},
    {"--stop-after-shares N", "end the run once N shares are accepted"},
    {"--stop-after-blocks N", "end it once N blocks are accepted (by the node, or\n"
                              "as shares through a pool); none beyond is sent"},
    {"--summary-json FILE", "write the run's figures as one JSON object when it\n"
                            "ends, however it ends (- for standard output)"},
    {"--hashrate-limit R", "hold the total hash rate at R a second (k, M, G:\n"
                           "500k, 2.5M), sleeping between batches"},
    {"--sessions N", "open N sessions to the pool at once (1 to 1000),\n"
                     "each its own login: {n} in --worker becomes the\n"
                     "session's number, else .n is appended (-n when the\n"
                     "worker already has a '.'); the threads serve them all"},
    {"--session-ramp R", "sessions opened a second (50)"},
};

// Rows are indented by two; the text starts in the column after the name's.
constexpr int INDENT = 2;
constexpr int NAME_COLUMN = 25;

void print_row(const UsageRow &row)
{
    if (!row.left) {
        printf("\n%s\n", row.text);
        return;
    }
    // A name as wide as its column stands on a line of its own.
    bool own_line = strlen(row.left) >= NAME_COLUMN;
    if (own_line)
        printf("%*s%s\n", INDENT, "", row.left);
    for (const char *line = row.text; line;) {
        const char *end = strchr(line, '\n');
        int len = end ? int(end - line) : int(strlen(line));
        if (line == row.text && !own_line)
            printf("%*s%-*s%.*s\n", INDENT, "", NAME_COLUMN, row.left, len, line);
        else
            printf("%*s%.*s\n", INDENT + NAME_COLUMN, "", len, line);
        line = end ? end + 1 : nullptr;
    }
}

}  // namespace

int print_usage(const char *)
{
    printf("%s\n\n%s", BANNER, LAUNCH_FORMS);
    for (const UsageRow &row : OPTION_ROWS)
        print_row(row);
    return 0;
}

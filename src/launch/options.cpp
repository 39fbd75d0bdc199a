#include "launch/options.h"

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "address/address_cli.h"
#include "diagnostics/engine_checks.h"
#include "diagnostics/json_fuzz.h"
#include "diagnostics/selftests.h"
#include "launch/option_word.h"
#include "mining/run_goal.h"
#include "launch/run_summary.h"
#include "launch/usage.h"
#include "mining/pacing.h"
#include "mining/state.h"
#include "mining/workers.h"
#include "node/settings.h"
#include "stratum/endpoint_url.h"
#include "stratum/endpoints.h"
#include "stratum/inject.h"
#include "stratum/net.h"
#include "stratum/protocol_dump.h"
#include "stratum/proxy.h"
#include "stratum/suggest.h"
#include "stratum/tls_trust.h"
#include "stratum/waits.h"
#include "util/cpus.h"

namespace {

// A whole number from min to max, or the end of the run.
long take_whole(const ParsePass *p, const char *value, long min, long max)
{
    long n = 0;
    NumberRead r = read_whole_number(value, min, max, &n);
    if (r != NUMBER_OK) {
        char lo[24], hi[24], why[64];
        snprintf(lo, sizeof lo, "%ld", min);
        snprintf(hi, sizeof hi, "%ld", max);
        number_read_why(r, lo, hi, why, sizeof why);
        refuse(p, value, why);
    }
    return n;
}

// A decimal number from min up, or the end of the run.
double take_decimal(const ParsePass *p, const char *value, double min)
{
    double v = 0;
    NumberRead r = read_decimal_number(value, min, DBL_MAX, &v);
    if (r != NUMBER_OK) {
        char lo[32], why[64];
        snprintf(lo, sizeof lo, "%g", min);
        number_read_why(r, lo, "the largest number", why, sizeof why);
        refuse(p, value, r == NUMBER_ABOVE ? "not a finite number" : why);
    }
    return v;
}

// A number above 0, or the end of the run: 0 would end the run before it
// began, or hold it at no rate at all.
double take_positive(const ParsePass *p, const char *value, const char *what)
{
    double v = take_decimal(p, value, 0);
    if (v <= 0)
        refuse(p, value, what);
    return v;
}

// The longest goal a run may set: far beyond any test's.
constexpr long GOAL_MAX = 1000000000;

// A rate in hashes a second, with k, M or G for thousands, millions or
// billions (2.5M); anything else after the number ends the run.
void set_hashrate_limit(const char *value, ParsePass *p)
{
    static const char SUFFIXES[] = "kMG";
    static const double SCALES[] = {1e3, 1e6, 1e9};
    char number[OPTION_SHOWN_MAX];
    if (strlen(value) >= sizeof number)
        refuse(p, value, "not a rate such as 500k, 2.5M or 1G");
    safe_copy(number, sizeof number, value);
    size_t len = strlen(number);
    double scale = 1;
    const char *suffix = len > 0 ? strchr(SUFFIXES, number[len - 1]) : nullptr;
    if (suffix && *suffix) {
        scale = SCALES[suffix - SUFFIXES];
        number[len - 1] = '\0';
    }
    double v = 0;
    if (read_decimal_number(number, 0, DBL_MAX, &v) != NUMBER_OK)
        refuse(p, value, "not a rate such as 500k, 2.5M or 1G");
    if (v <= 0)
        refuse(p, value, "the rate must be above 0");
    g_hashrate_limit = v * scale;
}

// An endpoint value of --url or --url2; a TLS scheme gives its endpoint TLS
// as --tls or --tls2 would. The first one given replaces the endpoints of a
// --config file.
void take_endpoint(const char *value, ParsePass *p)
{
    LaunchSettings *s = p->s;
    if (s->endpoints_from_config) {
        s->endpoints_from_config = 0;
        N.count = 0;
        p->plain_url[0] = p->plain_url[1] = nullptr;
    }
    int slot = N.count;
    // A node's password may stand in the value; no line shows it.
    char hidden[OPTION_SHOWN_MAX];
    endpoint_url_shown(value, hidden, sizeof hidden);
    if (slot >= ENDPOINTS_MAX) {
        char shown[OPTION_SHOWN_MAX];
        printable_copy(shown, sizeof shown, hidden);
        fprintf(stderr, "[warn] %s %s: no more than %d pools are tried; ignored\n", p->subject,
                shown, ENDPOINTS_MAX);
        return;
    }
    int result = add_endpoint(value, &p->s->node);
    if (result == ENDPOINT_URL_MALFORMED)
        fprintf(stderr, "--url expects host:port\n");
    else if (result == ENDPOINT_URL_BAD_SCHEME)
        fprintf(stderr, "--url: unsupported scheme; use %s\n[info] a node's JSON-RPC is %s\n",
                ENDPOINT_URL_FORMS, ENDPOINT_URL_NODE_FORMS);
    else if (result == ENDPOINT_URL_BAD_PORT)
        refuse(p, hidden, BAD_PORT_TEXT);
    else if (result == ENDPOINT_URL_HOST_TOO_LONG)
        refuse(p, hidden, LONG_HOST_TEXT);
    else if (result == ENDPOINT_URL_BAD_LOGIN)
        refuse(p, hidden, BAD_LOGIN_TEXT);
    else if (result == ENDPOINT_URL_POOL_LOGIN)
        refuse(p, hidden, POOL_LOGIN_TEXT);
    if (N.count > slot && N.ep[slot].tls && slot < 2)
        (slot == 0 ? s->tls : s->tls2) = 1;
    if (N.count > slot && slot < 2)
        p->plain_url[slot] = endpoint_url_plain_scheme(value) ? value : nullptr;
    if (N.count > slot)
        p->url_slot = slot;
}

// An RPC credential whole, or the end of the run: one cut short would only
// get a 401 whose hint points elsewhere. Its text is never shown.
void take_credential(char *dst, size_t size, const char *value, size_t len, const char *what,
                     const char *subject)
{
    if (len >= size) {
        fprintf(stderr, "error: %s: the %s is longer than %zu characters\n", subject, what,
                size - 1);
        exit(2);
    }
    memcpy(dst, value, len);
    dst[len] = '\0';
}

// -O user:password, split at the first colon as HTTP Basic does.
void set_rpc_userpass(NodeSettings *node, const char *value, const char *subject)
{
    const char *colon = strchr(value, ':');
    size_t user_len = colon ? size_t(colon - value) : strlen(value);
    const char *password = colon ? colon + 1 : "";
    take_credential(node->rpc_user, sizeof node->rpc_user, value, user_len, "user", subject);
    take_credential(node->rpc_password, sizeof node->rpc_password, password, strlen(password),
                    "password", subject);
}

// A worker or password given after a --url on the command line is that
// pool's own; one given before any is every pool's.
void take_login(char *shared, size_t shared_size, char *own, size_t own_size, int *given,
                const char *value, const ParsePass *p)
{
    if (p->url_slot >= 0) {
        safe_copy(own, own_size, value);
        return;
    }
    safe_copy(shared, shared_size, value);
    *given = 1;
}

void take_worker(const char *value, ParsePass *p)
{
    Endpoint &ep = N.ep[p->url_slot < 0 ? 0 : p->url_slot];
    take_login(g_worker, sizeof g_worker, ep.worker, sizeof ep.worker, &p->worker_given, value, p);
}

void take_password(const char *value, ParsePass *p)
{
    Endpoint &ep = N.ep[p->url_slot < 0 ? 0 : p->url_slot];
    take_login(g_password, sizeof g_password, ep.password, sizeof ep.password,
               &p->password_given, value, p);
}

// The thread count keeps to 1..256; a value it had to
// change is named, with the count it gave.
void set_threads(const char *text, ParsePass *p)
{
    long n = 1;
    NumberRead r = read_whole_number(text, 1, WORKERS_MAX, &n);
    if (r != NUMBER_OK) {
        char shown[OPTION_SHOWN_MAX], why[64];
        printable_copy(shown, sizeof shown, text);
        number_read_why(r, "1", "256", why, sizeof why);
        fprintf(stderr, "[warn] %s %s: %s; using %ld\n", p->subject, shown, why, n);
    }
    LaunchSettings *s = p->s;
    s->threads = int(n);
    s->threads_given = 1;
    int cpus = usable_cpu_count();
    if (s->threads > cpus)
        fprintf(stderr,
                "warning: --threads %d exceeds %d detected logical CPU(s); oversubscription "
                "will slow down, not speed up, hashing\n",
                s->threads, cpus);
}

// A CA bundle the transport can read whole. A missing one must not leave
// the system's store in its place, which trusts more than the user asked for.
void set_tls_ca(const char *path, ParsePass *p)
{
    if (strlen(path) > size_t(TLS_CA_PATH_MAX))
        refuse(p, path, "the path is longer than 399 characters");
    FILE *f = fopen(path, "r");
    int readable = f && (fgetc(f), !ferror(f));
    int err = errno;
    if (f)
        fclose(f);
    if (!readable)
        refuse(p, path, strerrordesc_np(err));
    tls_trust_set(path);
}

// One CPU number or range of a --cpu-affinity list into *cpus; 0 when it
// is none.
int add_cpu_range(const char *part, cpu_set_t *cpus)
{
    char lo_text[16], hi_text[16];
    const char *dash = strchr(part, '-');
    size_t lo_len = dash ? size_t(dash - part) : strlen(part);
    if (lo_len >= sizeof lo_text || strlen(dash ? dash + 1 : part) >= sizeof hi_text)
        return 0;
    memcpy(lo_text, part, lo_len);
    lo_text[lo_len] = '\0';
    safe_copy(hi_text, sizeof hi_text, dash ? dash + 1 : part);
    long lo, hi;
    if (read_whole_number(lo_text, 0, CPU_SETSIZE - 1, &lo) != NUMBER_OK ||
        read_whole_number(hi_text, 0, CPU_SETSIZE - 1, &hi) != NUMBER_OK || lo > hi)
        return 0;
    for (long cpu = lo; cpu <= hi; cpu++)
        CPU_SET(int(cpu), cpus);
    return 1;
}

// --cpu-affinity LIST: the CPUs the workers are pinned to, as taskset and
// /proc write them ("0-3,8"), all of them ones the process may run on. The
// whole process is kept to them, every thread it starts later too, so that
// two miners given lists apart never share a CPU.
void set_cpu_affinity(const char *list, ParsePass *p)
{
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    char copy[OPTION_SHOWN_MAX];
    if (strlen(list) >= sizeof copy)
        refuse(p, list, "the list is too long");
    safe_copy(copy, sizeof copy, list);
    char *save = nullptr;
    for (char *part = strtok_r(copy, ",", &save); part; part = strtok_r(nullptr, ",", &save))
        if (!add_cpu_range(part, &chosen))
            refuse(p, list, "expected CPU numbers and ranges such as 0-3,8");
    if (CPU_COUNT(&chosen) == 0)
        refuse(p, list, "expected CPU numbers and ranges such as 0-3,8");
    cpu_set_t allowed = allowed_cpus();
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &chosen) && !CPU_ISSET(cpu, &allowed)) {
            char why[64];
            snprintf(why, sizeof why, "CPU %d is not one this process may run on", cpu);
            refuse(p, list, why);
        }
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0)
        fprintf(stderr, "[warn] --cpu-affinity: the process could not be kept to its CPUs (%s); "
                        "only the workers are pinned\n", strerror(errno));
    workers_choose_cpus(chosen);
}

// -x/--proxy URL. A value that does not parse is named without its
// credentials.
void set_proxy(const char *url, ParsePass *p)
{
    const char *why = nullptr;
    if (proxy_parse(url, &g_proxy, &why))
        return;
    char shown[OPTION_SHOWN_MAX];
    proxy_text_without_credentials(url, shown, sizeof shown);
    fprintf(stderr, "error: %s %s: %s\n", p->subject, shown, why);
    exit(2);
}

// The longest wait a user may set: a day.
constexpr long WAIT_MAX_S = 86400;

// A usage line that parses nothing: the forms every option takes, the
// config keys, a live command, or one more line about an option above.
constexpr Option note(const char *shown, const char *help)
{
    return {nullptr, USAGE_ONLY, nullptr, {shown, help}};
}

constexpr Option title(const char *text)
{
    return note(nullptr, text);
}

// --help: the launch forms, then the table's lines in order.
int print_usage(const char *);

// Every option, in the order of the usage text's lines: the rows without a
// line first (the launch forms show them, or nothing does: the diagnostics
// the tests use), then the option list. A new option is one row at the end,
// with its line.
constexpr Option OPTIONS[] = {
    // The pool or the node is told by the URL; the value is taken and unused.
    {"--mode", OPTION_VALUE, [](const char *, ParsePass *) {}},
    {"--url2", OPTION_VALUE, take_endpoint},
    {"--worker", OPTION_VALUE, take_worker},
    {"--password", OPTION_VALUE, take_password},
    // 0 leaves the difficulty to the pool.
    {"--difficulty", OPTION_VALUE,
     [](const char *v, ParsePass *p) { p->s->pool.difficulty = take_decimal(p, v, 0); }},
    {"--seconds", OPTION_VALUE,
     [](const char *v, ParsePass *p) { p->s->seconds = take_decimal(p, v, 1); }},
    {"--engine", OPTION_VALUE,
     [](const char *v, ParsePass *) { g_fast_engine.store(!strcmp(v, "fast")); }},
    {"--tls-ca", OPTION_VALUE, set_tls_ca},
    {"--benchmark", OPTION_FLAG, [](const char *, ParsePass *p) { p->s->benchmark = 1; }},
    {"--no-affinity", OPTION_FLAG, [](const char *, ParsePass *) { g_affinity.store(0); }},
    {"--tls", OPTION_FLAG, [](const char *, ParsePass *p) { p->s->tls = 1; }},
    {"--tls2", OPTION_FLAG, [](const char *, ParsePass *p) { p->s->tls2 = 1; }},
    {"--wizard", OPTION_FLAG, nullptr},
    {"--help", DIAGNOSTIC, nullptr, {}, print_usage},
    {"-h", DIAGNOSTIC, nullptr, {}, print_usage},
    {"--version", DIAGNOSTIC, nullptr, {}, print_version},
    {"-v", DIAGNOSTIC, nullptr, {}, print_version},
    {"-V", DIAGNOSTIC, nullptr, {}, print_version},
    {"--selftest", DIAGNOSTIC, nullptr, {}, diag_selftest},
    {"--engine-check", DIAGNOSTIC, nullptr, {}, diag_engine_check},
    {"--compact-test", DIAGNOSTIC, nullptr, {}, diag_compact_test},
    {"--diff-target", DIAGNOSTIC_VALUE, nullptr, {}, diag_diff_target},
    {"--target-test", DIAGNOSTIC, nullptr, {}, diag_target_test},
    {"--json-fuzz-file", DIAGNOSTIC_VALUE, nullptr, {}, json_fuzz_file},
    {"--header-test", DIAGNOSTIC, nullptr, {}, diag_header_test},
    {"--nonce-test", DIAGNOSTIC, nullptr, {}, diag_nonce_test},
    {"--address-test", DIAGNOSTIC, nullptr, {}, address_test_cmd},
    {"--validate-address", DIAGNOSTIC_VALUE, nullptr, {}, validate_address_cmd},
    {"--test-hex", DIAGNOSTIC_VALUE, nullptr, {}, diag_test_hex},
    {"--test-dsha", DIAGNOSTIC_VALUE, nullptr, {}, diag_test_dsha},
    {"--test-hexfile", DIAGNOSTIC_VALUE, nullptr, {}, diag_test_hexfile},
    {"--test-dshafile", DIAGNOSTIC_VALUE, nullptr, {}, diag_test_dshafile},

    title("More options:"),
    note("-o -u -p -t -c -V", "short for --url, --worker, --password, --threads,\n"
                              "--config, --version; --user and --pass also work"),
    // Read before every other option, which then overrides the file.
    {"--config", OPTION_VALUE, nullptr,
     {"--config FILE", "mine with a file the setup saved, without a terminal;\n"
                       "options given beside it override its values"}},
    {"--log-file", OPTION_VALUE, [](const char *v, ParsePass *p) { p->s->log_file = v; },
     {"--log-file FILE", "also append every standard-error line, time-stamped\n"
                         "(reopened on SIGHUP, for log rotation)"}},
    note("--name=value", "the same as --name value, for every option with a value"),
    {"--suggest-difficulty", OPTION_VALUE,
     [](const char *v, ParsePass *) {
         if (!suggest_difficulty_take(v))
             exit(2);
     },
     {"--suggest-difficulty D", "ask the pool for share difficulty D (a positive number)\n"
                                "right after authorizing, once per connection"}},
    {"--no-version-rolling", OPTION_FLAG,
     [](const char *, ParsePass *p) { p->s->pool.version_rolling = 0; },
     {"--no-version-rolling", "never offer version rolling (mining.configure)"}},
    {"--max-share-rate", OPTION_VALUE,
     [](const char *v, ParsePass *p) { p->s->pool.max_share_rate = take_decimal(p, v, 0); },
     {"--max-share-rate N", "send a pool at most N shares a second (50; 0: no cap);\n"
                            "a job's first block candidate always goes"}},

    title("Solo mining on a node (--url http://HOST:PORT or https://HOST:PORT):"),
    {"--coinbase-addr", OPTION_VALUE, [](const char *v, ParsePass *p) { p->s->coinbase_addr = v; },
     {"--coinbase-addr ADDR", "segwit address the block reward is paid to (required)"}},
    // The one line below stands for all three.
    {"--rpc-user", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         NodeSettings &node = p->s->node;
         take_credential(node.rpc_user, sizeof node.rpc_user, v, strlen(v), "user", p->subject);
     },
     {"--rpc-user U --rpc-password P, or -O U:P", "the node's RPC credentials"}},
    {"--rpc-password", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         NodeSettings &node = p->s->node;
         take_credential(node.rpc_password, sizeof node.rpc_password, v, strlen(v), "password",
                         p->subject);
     }},
    {"--rpc-userpass", OPTION_VALUE,
     [](const char *v, ParsePass *p) { set_rpc_userpass(&p->s->node, v, p->subject); }},
    {"--rpc-cookie", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         NodeSettings &node = p->s->node;
         if (strlen(v) >= sizeof node.rpc_cookie)
             refuse(p, v, "the path is longer than 399 characters");
         safe_copy(node.rpc_cookie, sizeof node.rpc_cookie, v);
     },
     {"--rpc-cookie FILE", "the node's .cookie file instead, read at each connect"}},
    {"--gbt-poll", OPTION_VALUE,
     [](const char *v, ParsePass *p) { p->s->node.gbt_poll_s = int(take_whole(p, v, 1, 3600)); },
     {"--gbt-poll S", "seconds between getblocktemplate polls (5)"}},

    title("Probing a pool:"),
    {"--probe", OPTION_VALUE, [](const char *v, ParsePass *p) { p->s->probe = v; },
     {"--probe URL", "report how the pool at URL behaves and exit: at most\n"
                     "5 connections, 60 s and 10 shares, a few of them\n"
                     "invalid on purpose (with --worker, --password, --tls)"}},
    {"--json", OPTION_FLAG, [](const char *, ParsePass *p) { p->s->json = 1; },
     {"--json", "with --probe: the report as one JSON object"}},

    title("Pools, threads, waits and what is shown:"),
    {"--url", OPTION_VALUE, take_endpoint,
     {"-o URL, --url URL", "up to 8 pools, tried in order, the first preferred;\n"
                           "-u/-p after an -o are that pool's own login"}},
    {"--threads", OPTION_VALUE, set_threads,
     {"-t N, --threads N", "1 to 256 (default 1; a value cut to fit is named)"}},
    {"--cpu-affinity", OPTION_VALUE, set_cpu_affinity,
     {"--cpu-affinity LIST", "pin workers to these CPUs only, e.g. 0-3,8"}},
    {"--retry-pause", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         g_waits.retry_after_failure_s = int(take_whole(p, v, 1, WAIT_MAX_S));
     },
     {"-R S, --retry-pause S", "wait after a failed connect or handshake (5 s);\n"
                               "doubled up to 300 s while the pool refuses the login"}},
    {"--timeout", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         g_waits.silence_limit_s = int(take_whole(p, v, 1, WAIT_MAX_S));
     },
     {"-T S, --timeout S", "give up a pool silent for S seconds (300)"}},
    {"--connect-timeout", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         int s = int(take_whole(p, v, 1, WAIT_MAX_S));
         g_waits.connect_timeout_s = s;
         g_net_wait_s.store(s);
     },
     {"--connect-timeout S", "limit for TLS and the pool's first answers (30 s)\n"
                             "and for each TCP connect (10 s unless given)"}},
    {"--protocol-dump", OPTION_FLAG, [](const char *, ParsePass *) { protocol_dump_enable(); },
     {"-P, --protocol-dump", "show lines sent ([net] >) and received ([net] <)"}},
    {"--api-bind", OPTION_VALUE, [](const char *v, ParsePass *p) { p->api.bind = p->s->api_bind = v; },
     {"--api-bind ADDR", "serve the monitoring API (off; see the man page)"}},
    {"--api-token", OPTION_VALUE, [](const char *v, ParsePass *p) { p->api.token = v; },
     {"--api-token T", "the Bearer token it asks for (needed off loopback)"}},
    note("--config keys", "each long option without dashes: key = value;\n"
                          "url = URL once per pool, e.g. log-file = /var/log/k"),
    note("HELP on stdin", "lists the live commands; each gets a [ctrl] line"),
    {"--proxy", OPTION_VALUE, set_proxy,
     {"-x URL, --proxy URL", "reach pools and nodes through a proxy: socks5://HOST:PORT,\n"
                             "socks5h://HOST:PORT (names resolved by the proxy, as\n"
                             "for Tor) or http://HOST:PORT (CONNECT); USER:PASS@\n"
                             "before HOST logs in to it; TLS runs through it"}},
    note("--coinbase-addr ADDR", "also a base58 P2PKH or P2SH address (1, 3, m, n, 2...)"),
    {"--submit-network-only", OPTION_FLAG,
     [](const char *, ParsePass *p) { p->s->pool.submit_network_only = 1; },
     {"--submit-network-only", "also send a pool a job's first hash that meets only\n"
                               "the network target (a test chain's); most refuse it"}},
    {"--quiet", OPTION_FLAG, [](const char *, ParsePass *p) { p->s->quiet = 1; },
     {"-q, --quiet", "show only warnings, errors, block verdicts and the\n"
                     "exit line (a --log-file still gets every line)"}},

    title("Testing a pool or a node (a run that ends by itself):"),
    {"--time-limit", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         p->s->goal.time_limit_s = take_positive(p, v, "the time limit must be above 0 s");
     },
     {"--time-limit S", "end the run S seconds after it starts; with a goal\n"
                        "not reached by then the status is 3"}},
    {"--stop-after-shares", OPTION_VALUE,
     [](const char *v, ParsePass *p) { p->s->goal.shares = take_whole(p, v, 1, GOAL_MAX); },
     {"--stop-after-shares N", "end the run once N shares are accepted"}},
    {"--stop-after-blocks", OPTION_VALUE,
     [](const char *v, ParsePass *p) { p->s->goal.blocks = take_whole(p, v, 1, GOAL_MAX); },
     {"--stop-after-blocks N", "end it once N blocks are accepted (by the node, or\n"
                               "as shares through a pool); none beyond is sent"}},
    {"--summary-json", OPTION_VALUE, [](const char *v, ParsePass *) { run_summary_to(v); },
     {"--summary-json FILE", "write the run's figures as one JSON object when it\n"
                             "ends, however it ends (- for standard output)"}},
    {"--hashrate-limit", OPTION_VALUE, set_hashrate_limit,
     {"--hashrate-limit R", "hold the total hash rate at R a second (k, M, G:\n"
                            "500k, 2.5M), sleeping between batches"}},
    {"--inject", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         const char *why = nullptr;
         if (!inject_plan_take(v, &p->s->pool.inject, &why))
             refuse(p, v, why);
     },
     {"--inject KIND:RATE", "also send RATE wrong shares a second of KIND, each a\n"
                            "real share with one field changed (repeatable): stale,\n"
                            "duplicate, low-difficulty, bad-ntime, bad-version,\n"
                            "unknown-job, bad-extranonce2; counted apart"}},
    {"--sessions", OPTION_VALUE,
     [](const char *v, ParsePass *p) { p->s->sessions = int(take_whole(p, v, 1, SESSIONS_MAX)); },
     {"--sessions N", "open N sessions to the pool at once (1 to 1000),\n"
                      "each its own login: {n} in --worker becomes the\n"
                      "session's number, else .n is appended (-n when the\n"
                      "worker already has a '.'); the threads serve them all"}},
    {"--session-ramp", OPTION_VALUE,
     [](const char *v, ParsePass *p) {
         p->s->session_ramp_per_s =
             take_positive(p, v, "the ramp must be above 0 sessions a second");
     },
     {"--session-ramp R", "sessions opened a second (50)"}},
};

int print_usage(const char *)
{
    usage_print_head();
    for (const Option &o : OPTIONS)
        if (o.usage.help)
            usage_print_line(o.usage.shown, o.usage.help);
    return 0;
}

void note_unknown(const char *arg, LaunchSettings *s)
{
    if (s->unknown_count < UNKNOWN_ARGS_MAX)
        s->unknown[s->unknown_count] = arg;
    s->unknown_count++;
}

// 1 when arg is an option korvalune knows, so that it cannot be a value.
int names_option(const char *arg)
{
    if (arg[0] != '-')
        return 0;
    OptionWord w = read_word(arg);
    return find_option(w.name) != nullptr;
}

}  // namespace

[[noreturn]] void refuse_value(const char *option, const char *value, const char *why, int line)
{
    char shown[OPTION_SHOWN_MAX];
    printable_copy(shown, sizeof shown, value);
    if (line > 0)
        fprintf(stderr, "error: %s %s line %d: %s\n", option, shown, line, why);
    else
        fprintf(stderr, "error: %s %s: %s\n", option, shown, why);
    exit(2);
}

[[noreturn]] void refuse(const ParsePass *p, const char *value, const char *why)
{
    char shown[OPTION_SHOWN_MAX];
    printable_copy(shown, sizeof shown, value);
    fprintf(stderr, "error: %s %s: %s\n", p->subject, shown, why);
    exit(2);
}

[[noreturn]] void needs_value(const ParsePass *p)
{
    fprintf(stderr, "error: %s needs a value\n", p->subject);
    exit(2);
}

const Option *find_option(const char *name)
{
    for (const Option &o : OPTIONS)
        if (o.name && !strcmp(name, o.name))
            return &o;
    return nullptr;
}

std::span<const Option> option_table()
{
    return OPTIONS;
}

void walk_arguments(int argc, char **argv, ParsePass *p, int applying)
{
    for (int i = 1; i < argc; i++) {
        OptionWord w = read_word(argv[i]);
        const Option *option = find_option(w.name);
        // A diagnostic the first pass did not run lacks its argument; it is
        // no stranger.
        if (option && (option->kind == DIAGNOSTIC || option->kind == DIAGNOSTIC_VALUE))
            continue;
        if (option && option->kind == OPTION_FLAG && !w.value) {
            if (applying && option->take)
                option->take(nullptr, p);
            continue;
        }
        if (!option || option->kind != OPTION_VALUE) {
            if (applying)
                note_unknown(argv[i], p->s);
            continue;
        }
        safe_copy(p->subject, sizeof p->subject, option->name);
        const char *value = w.value;
        if (!value) {
            if (i + 1 >= argc || names_option(argv[i + 1])) {
                if (applying)
                    needs_value(p);
                continue;
            }
            value = argv[++i];
        }
        if (applying && option->take)
            option->take(value, p);
        else if (!applying && !strcmp(option->name, "--config"))
            p->s->config = value;
    }
}

void share_first_login(const ParsePass *p)
{
    for (int i = N.count - 1; i >= 0; i--) {
        if (!p->worker_given && N.ep[i].worker[0])
            safe_copy(g_worker, sizeof g_worker, N.ep[i].worker);
        if (!p->password_given && N.ep[i].password[0])
            safe_copy(g_password, sizeof g_password, N.ep[i].password);
    }
}

int add_endpoint(const char *value, NodeSettings *node)
{
    if (N.count >= ENDPOINTS_MAX)
        return ENDPOINT_URL_OK;
    EndpointUrl url;
    EndpointUrlResult result = parse_endpoint_url(value, &url);
    if (result != ENDPOINT_URL_OK)
        return result;
    N.ep[N.count++] = endpoint_from_url(url);
    // As -O at this place on the command line would give them.
    if (url.login[0])
        set_rpc_userpass(node, url.login, "--url");
    return ENDPOINT_URL_OK;
}

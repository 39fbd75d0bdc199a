#include "launch/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "launch/benchmark.h"
#include "launch/config_merge.h"
#include "launch/control.h"
#include "launch/diagnostic_pass.h"
#include "launch/log_file.h"
#include "launch/run_report.h"
#include "launch/run_summary.h"
#include "launch/session.h"
#include "launch/usage.h"
#include "mining/state.h"
#include "mining/workers.h"
#include "monitor/api.h"
#include "node/settings.h"
#include "probe/probe.h"
#include "setup/wizard.h"
#include "stratum/endpoint_url.h"
#include "stratum/endpoints.h"
#include "stratum/inject.h"
#include "stratum/net.h"
#include "stratum/pool_session.h"
#include "stratum/session_record.h"
#include "stratum/proxy.h"
#include "stratum/waits.h"
#include "util/cpus.h"

namespace {

int wizard_requested(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--wizard"))
            return 1;
    return 0;
}

int no_terminal_message()
{
    printf("%s\n", BANNER);
    printf("No configuration supplied and no interactive terminal attached; nothing to do.\n");
    printf("Run with --help for usage, or run interactively for the setup wizard.\n");
    return 0;
}

// What a user should know before mining starts with these settings.
void warn_before_mining(const LaunchSettings &s)
{
    char shown[OPTION_SHOWN_MAX];
    for (int i = 0; i < s.unknown_count && i < UNKNOWN_ARGS_MAX; i++) {
        printable_copy(shown, sizeof shown, s.unknown[i]);
        fprintf(stderr, "[warn] unknown option ignored: %s\n", shown);
    }
    if (s.unknown_count > UNKNOWN_ARGS_MAX)
        fprintf(stderr, "[warn] %d more unknown options ignored\n",
                s.unknown_count - UNKNOWN_ARGS_MAX);
    if (g_worker[0])
        warn_worker_name(g_worker);
    if (g_proxy.kind != PROXY_NONE)
        fprintf(stderr, "[info] every pool and node connection goes through the proxy %s\n",
                proxy_shown(g_proxy).text);
    if (!s.threads_given)
        fprintf(stderr,
                "[info] mining on %d thread(s) of the %d CPU(s) this process may use; "
                "--threads N runs more\n",
                s.threads, usable_cpu_count());
}

int has_endpoint_of_kind(int node)
{
    for (int i = 0; i < N.count; i++)
        if (N.ep[i].node == node)
            return 1;
    return 0;
}

// --coinbase-addr with only pool endpoints: the user most likely meant a
// node and gave its address without the scheme that marks one.
void hint_node_scheme(const LaunchSettings &s)
{
    if (!s.coinbase_addr || N.count == 0 || has_endpoint_of_kind(1))
        return;
    EndpointShown first = endpoint_shown(N.ep[0]);
    fprintf(stderr,
            "[warn] --coinbase-addr is for mining on a node, and a node's address needs "
            "http:// (or https://): --url http://%s; %s is read as a Stratum pool\n",
            first.text, first.text);
}

// Mining on a node pays the block to an address and needs the node's
// RPC credentials: without either nothing could be mined or asked.
void check_node_settings(LaunchSettings *s)
{
    if (!s->coinbase_addr) {
        fprintf(stderr, "error: mining on a node needs --coinbase-addr <segwit address>\n");
        exit(2);
    }
    char why[NODE_WHY_MAX];
    if (!node_take_address(&s->node, s->coinbase_addr, why))
        refuse_value("--coinbase-addr", s->coinbase_addr, why);
    const NodeSettings &node = s->node;
    if (!node.rpc_cookie[0] && !node.rpc_user[0]) {
        fprintf(stderr, "error: mining on a node needs --rpc-user and --rpc-password (or -O "
                        "user:password), or --rpc-cookie <file>\n");
        exit(2);
    }
    if (node.rpc_cookie[0] && node.rpc_user[0])
        fprintf(stderr, "[warn] both --rpc-cookie and --rpc-user (or -O) are given; the cookie "
                        "file's credentials are used\n");
}

// The worker a probe authorizes when none is given.
const char PROBE_WORKER[] = "korvalune.probe";

// --tls or --tls2 asks for TLS where the endpoint's scheme asked for plain
// TCP: TLS is kept, the safer of the two, and the conflict named.
void warn_tls_over_plain(const char *option, const char *value)
{
    char hidden[OPTION_SHOWN_MAX], shown[OPTION_SHOWN_MAX];
    endpoint_url_shown(value, hidden, sizeof hidden);
    printable_copy(shown, sizeof shown, hidden);
    fprintf(stderr, "[warn] %s: %s names plain TCP; connecting over verified TLS as %s asks\n",
            option, shown, option);
}

// --probe URL: the URL alone is the endpoint (a TLS scheme or --tls makes
// it TLS); a value that names no endpoint ends the run with status 2.
int run_probe(const LaunchSettings &s)
{
    EndpointUrl url;
    EndpointUrlResult result = parse_endpoint_url(s.probe, &url);
    std::string forms = std::string("use ") + ENDPOINT_URL_FORMS;
    char hidden[OPTION_SHOWN_MAX];
    endpoint_url_shown(s.probe, hidden, sizeof hidden);
    if (result != ENDPOINT_URL_OK)
        refuse_value("--probe", hidden,
                     result == ENDPOINT_URL_BAD_PORT        ? BAD_PORT_TEXT
                     : result == ENDPOINT_URL_HOST_TOO_LONG ? LONG_HOST_TEXT
                     : result == ENDPOINT_URL_POOL_LOGIN    ? POOL_LOGIN_TEXT
                                                            : forms.c_str());
    if (url.node)
        refuse_value("--probe", hidden, "a node's address; the probe speaks Stratum to a pool");
    Endpoint ep = endpoint_from_url(url);
    ep.tls |= s.tls;
    if (s.tls && endpoint_url_plain_scheme(s.probe))
        warn_tls_over_plain("--tls", s.probe);
    ctrl_start();
    net_watch_stop(&g_stop);
    return probe_run(ep, s.probe, g_worker[0] ? g_worker : PROBE_WORKER,
                     g_password[0] ? g_password : "x", s.json);
}

// Every launch form that mines goes through here.
[[noreturn]] void start_mining(const LaunchSettings &s)
{
    log_stream_start();
    if (s.quiet)
        log_stream_quiet();
    warn_before_mining(s);
    report_start(s.threads, s.api_bind);
    report_run_limits(s.threads, s.goal);
    inject_report_plan(s.pool.inject);
    run_mining_session(s);
}

// Started with standard input, output or error closed (by a service
// manager or "<&-"), the process would give the number to the first socket
// it opens: the pool's lines would be read as live commands, and messages
// would go to the pool. Each closed one is opened onto /dev/null first.
void open_missing_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd == fd)
            continue;
        // Nothing is open yet that a message could reach by mistake.
        fprintf(stderr, "error: a standard stream is closed and /dev/null cannot be opened\n");
        exit(2);
    }
}

// Sessions side by side are a pool's: the probe makes connections of its
// own, and a node's templates are mined by one session. Each session logs in
// with its own numbered name, which must reach the pool whole to stay its
// own.
void check_sessions(const LaunchSettings &s)
{
    if (s.sessions < 2)
        return;
    char count[16];  // any int
    snprintf(count, sizeof count, "%d", s.sessions);
    if (s.probe)
        refuse_value("--sessions", count, "the probe makes its own connections; give one or the other");
    // A tunnel is opened by waiting on the proxy, which the one loop that
    // serves many sessions cannot do.
    if (g_proxy.kind != PROXY_NONE)
        refuse_value("--sessions", count, "many sessions do not go through a proxy; give one or "
                                          "the other");
    for (int slot = 0; slot < N.count; slot++) {
        if (N.ep[slot].node)
            refuse_value("--sessions", count,
                         "a node is mined in one session; several are for a pool");
        char name[WORKER_CUT + 1];
        if (!session_worker_name(endpoint_worker(slot), s.sessions, name, sizeof name))
            refuse_value("--worker", endpoint_worker(slot),
                         "too long for the sessions' numbered names to stay within 250 "
                         "characters");
    }
}

}  // namespace

void parse_settings(int argc, char **argv, LaunchSettings *s)
{
    ParsePass pass = {s, {}, "", -1, 0, 0, {}};
    SavedConfig config = {};
    walk_arguments(argc, argv, &pass, 0);
    if (s->config)
        take_config_file(&pass, &config);
    walk_arguments(argc, argv, &pass, 1);
    share_first_login(&pass);
    if (s->endpoints_from_config) {
        s->tls |= config.tls;
        s->tls2 |= config.tls2;
    }
    const char *why = nullptr;
    if (s->log_file && !log_file_open(s->log_file, &why))
        refuse_value("--log-file", s->log_file, why);
    if (!run_summary_writable(&why))
        refuse_value("--summary-json", run_summary_path(), why);
    // A monitoring API asked for but not servable safely ends the run at
    // once, before anything listens or connects.
    if (!api_configure(pass.api.bind, pass.api.token))
        exit(2);
    if (N.count >= 1)
        N.ep[0].tls = s->tls;
    if (N.count == 2)
        N.ep[1].tls = s->tls2;
    for (int slot = 0; slot < 2 && slot < N.count; slot++)
        if (N.ep[slot].tls && pass.plain_url[slot])
            warn_tls_over_plain(slot == 0 ? "--tls" : "--tls2", pass.plain_url[slot]);
    check_sessions(*s);
}

int launch_main(int argc, char **argv)
{
    open_missing_standard_streams();
    int status = run_diagnostic_pass(argc, argv);
    if (status >= 0)
        return status;
    LaunchSettings s;
    // Options given set the waits over what the environment set.
    waits_read_environment();
    probe_waits_read_environment();
    api_waits_read_environment();
    nonce_span_read_environment();
    if (argc > 1)
        parse_settings(argc, argv, &s);
    signal(SIGPIPE, SIG_IGN);

    if (s.benchmark)
        return run_benchmark(s.threads, s.seconds);
    if (s.probe)
        return run_probe(s);
    int wizard = wizard_requested(argc, argv);
    if (argc <= 1 || wizard) {
        if (!wizard && !isatty(STDIN_FILENO))
            return no_terminal_message();
        status = wizard_run(&s.threads, s.pool.version_rolling);
        if (status >= 0)
            return status;
        // A run the setup hands over starts at the pool's difficulty.
        s.threads_given = 1;
        s.pool.difficulty = 0;
        start_mining(s);
    }
    if (N.count == 0 || (g_worker[0] == '\0' && has_endpoint_of_kind(0))) {
        fprintf(stderr, "error: incomplete configuration - both --url <host:port> and --worker "
                        "<wallet.workername> are required.\n");
        fprintf(stderr, "Run korvalune --help for usage, or run with no arguments for the setup "
                        "wizard.\n");
        hint_node_scheme(s);
        return 2;
    }
    hint_node_scheme(s);
    if (has_endpoint_of_kind(1) && inject_planned(s.pool.inject)) {
        fprintf(stderr, "error: --inject sends wrong shares to a pool; a node is sent blocks "
                        "only\n");
        return 2;
    }
    if (has_endpoint_of_kind(1))
        check_node_settings(&s);
    start_mining(s);
}

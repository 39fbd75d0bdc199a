#include "launch/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "address/address_cli.h"
#include "diagnostics/engine_checks.h"
#include "diagnostics/json_fuzz.h"
#include "diagnostics/selftests.h"
#include "hashing/hex.h"
#include "hashing/text.h"
#include "launch/api.h"
#include "launch/benchmark.h"
#include "launch/session.h"
#include "mining/state.h"
#include "setup/wizard.h"
#include "stratum/endpoint_url.h"
#include "stratum/endpoints.h"
#include "stratum/suggest.h"
#include "stratum/waits.h"

namespace {

const char BANNER[] = "Korvalune v1.1.0 (Tessaril CPU miner / Stratum v1 client)";

int print_usage(const char *)
{
    printf("%s\n\n", BANNER);
    printf("Run with no arguments in an interactive terminal for a guided setup wizard.\n\n");
    printf("usage: korvalune --mode <pool|solo> --url <host:port> [--url2 <host:port>]\n");
    printf("                  --worker <wallet.workername> [--password <pw>] [--threads N]\n");
    printf("                  [--difficulty N] [--engine fast|ref] [--no-affinity]\n");
    printf("                  [--tls] [--tls2] [--tls-ca <ca_bundle.pem>]\n");
    printf("       korvalune --wizard            (force the interactive setup wizard)\n");
    printf("       korvalune --validate-address <addr>   (check a wallet address, no network)\n");
    printf("       korvalune --benchmark [--threads N] [--seconds N]\n");
    printf("       korvalune --selftest | --address-test | --help | --version\n");
    printf("\nWhile running (either launch form), commands on stdin control a live session:\n");
    printf("  PAUSE | RESUME | STOP | RESTART | THREADS <n>\n");
    printf("\nMore options:\n");
    printf("  --suggest-difficulty D   ask the pool for share difficulty D (a positive number)\n");
    printf("                           right after authorizing, once per connection\n");
    return 0;
}

int print_version(const char *)
{
    printf("Korvalune v1.1.0\n");
    return 0;
}

struct Diagnostic {
    const char *name;
    int takes_arg;
    int (*run)(const char *arg);
};

const Diagnostic DIAGNOSTICS[] = {
    {"--help", 0, print_usage},
    {"-h", 0, print_usage},
    {"--version", 0, print_version},
    {"-v", 0, print_version},
    {"--selftest", 0, diag_selftest},
    {"--engine-check", 0, diag_engine_check},
    {"--compact-test", 0, diag_compact_test},
    {"--diff-target", 1, diag_diff_target},
    {"--target-test", 0, diag_target_test},
    {"--json-fuzz-file", 1, json_fuzz_file},
    {"--header-test", 0, diag_header_test},
    {"--nonce-test", 0, diag_nonce_test},
    {"--address-test", 0, address_test_cmd},
    {"--validate-address", 1, validate_address_cmd},
    {"--test-hex", 1, diag_test_hex},
    {"--test-dsha", 1, diag_test_dsha},
    {"--test-hexfile", 1, diag_test_hexfile},
    {"--test-dshafile", 1, diag_test_dshafile},
};

// Ends the run before anything connects: a value that would be cut or
// wrapped names another server or file than the one the user gave.
[[noreturn]] void refuse_value(const char *option, const char *value, const char *why)
{
    char shown[256];  // enough of the value to recognise it
    printable_copy(shown, sizeof shown, value);
    fprintf(stderr, "error: %s %s: %s\n", option, shown, why);
    exit(2);
}

// An endpoint value of --url or --url2; a TLS scheme gives its endpoint TLS
// as --tls or --tls2 would.
void take_endpoint(const char *name, const char *value, LaunchSettings *s)
{
    int slot = N.count;
    int result = add_endpoint(value);
    if (result == ENDPOINT_URL_MALFORMED)
        fprintf(stderr, "--url expects host:port\n");
    else if (result == ENDPOINT_URL_BAD_SCHEME)
        fprintf(stderr, "--url: unsupported scheme; use %s\n", ENDPOINT_URL_FORMS);
    else if (result == ENDPOINT_URL_BAD_PORT)
        refuse_value(name, value, "the port must be a whole number from 1 to 65535");
    else if (result == ENDPOINT_URL_HOST_TOO_LONG)
        refuse_value(name, value, "the host is longer than 127 characters");
    if (N.count > slot && N.ep[slot].tls)
        (slot == 0 ? s->tls : s->tls2) = 1;
}

int clamp_threads(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v < 1)
        return 1;
    return v > 256 ? 256 : int(v);
}

void set_threads(const char *text, LaunchSettings *s)
{
    s->threads = clamp_threads(text);
    int cpus = online_cpus();
    if (s->threads > cpus)
        fprintf(stderr,
                "warning: --threads %d exceeds %d detected logical CPU(s); oversubscription "
                "will slow down, not speed up, hashing\n",
                s->threads, cpus);
}

// A CA bundle the transport can read whole. A missing one must not leave
// the system's store in its place, which trusts more than the user asked for.
void set_tls_ca(const char *path)
{
    if (strlen(path) >= sizeof g_tls_ca_path)
        refuse_value("--tls-ca", path, "the path is longer than 399 characters");
    FILE *f = fopen(path, "r");
    int readable = f && (fgetc(f), !ferror(f));
    int err = errno;
    if (f)
        fclose(f);
    if (!readable)
        refuse_value("--tls-ca", path, strerrordesc_np(err));
    safe_copy(g_tls_ca_path, sizeof g_tls_ca_path, path);
}

// The monitoring API's values, taken once the whole line is read because
// whether an address needs a token depends on both.
struct ApiOptions {
    const char *bind = nullptr;
    const char *token = nullptr;
};

// Applies one option that takes a value; 0 when name is no such option.
int apply_valued_option(const char *name, const char *value, LaunchSettings *s, ApiOptions *api)
{
    if (!strcmp(name, "--mode")) {
    } else if (!strcmp(name, "--url") || !strcmp(name, "--url2")) {
        take_endpoint(name, value, s);
    } else if (!strcmp(name, "--worker")) {
        safe_copy(g_worker, sizeof g_worker, value);
    } else if (!strcmp(name, "--password")) {
        safe_copy(g_password, sizeof g_password, value);
    } else if (!strcmp(name, "--threads")) {
        set_threads(value, s);
    } else if (!strcmp(name, "--difficulty")) {
        s->difficulty = strtod(value, nullptr);
    } else if (!strcmp(name, "--seconds")) {
        s->seconds = strtod(value, nullptr);
    } else if (!strcmp(name, "--engine")) {
        g_fast_engine.store(!strcmp(value, "fast") ? 1 : 0);
    } else if (!strcmp(name, "--tls-ca")) {
        set_tls_ca(value);
    } else if (!strcmp(name, "--suggest-difficulty")) {
        if (!suggest_difficulty_take(value))
            exit(2);
    } else if (!strcmp(name, "--api-bind")) {
        api->bind = value;
    } else if (!strcmp(name, "--api-token")) {
        api->token = value;
    } else {
        return 0;
    }
    return 1;
}

// Applies one flag; 0 when name is no flag.
int apply_flag(const char *name, LaunchSettings *s)
{
    if (!strcmp(name, "--benchmark"))
        s->benchmark = 1;
    else if (!strcmp(name, "--no-affinity"))
        g_affinity.store(0);
    else if (!strcmp(name, "--tls"))
        s->tls = 1;
    else if (!strcmp(name, "--tls2"))
        s->tls2 = 1;
    else
        return 0;
    return 1;
}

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

// Runs the first diagnostic named among the arguments and returns its exit
// status; -1 when the arguments name none.
int run_diagnostic_pass(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        for (const Diagnostic &d : DIAGNOSTICS) {
            if (strcmp(argv[i], d.name) != 0)
                continue;
            if (!d.takes_arg)
                return d.run(nullptr);
            if (i + 1 < argc)
                return d.run(argv[i + 1]);
        }
    return -1;
}

}  // namespace

int online_cpus()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : int(n);
}

int add_endpoint(const char *value)
{
    if (N.count >= 2)
        return ENDPOINT_URL_OK;
    EndpointUrl url;
    EndpointUrlResult result = parse_endpoint_url(value, &url);
    if (result != ENDPOINT_URL_OK)
        return result;
    Endpoint &ep = N.ep[N.count];
    memcpy(ep.host, url.host, sizeof ep.host);
    ep.port = url.port;
    ep.tls = url.tls;
    N.count++;
    return ENDPOINT_URL_OK;
}


void parse_settings(int argc, char **argv, LaunchSettings *s)
{
    ApiOptions api;
    for (int i = 1; i < argc; i++) {
        if (apply_flag(argv[i], s))
            continue;
        if (i + 1 < argc && apply_valued_option(argv[i], argv[i + 1], s, &api))
            i++;
    }
    // A monitoring API asked for but not servable safely ends the run at
    // once, before anything listens or connects.
    if (!api_configure(api.bind, api.token))
        exit(2);
    if (N.count >= 1)
        N.ep[0].tls = s->tls;
    if (N.count == 2)
        N.ep[1].tls = s->tls2;
}

int launch_main(int argc, char **argv)
{
    int status = run_diagnostic_pass(argc, argv);
    if (status >= 0)
        return status;
    LaunchSettings s;
    if (argc > 1)
        parse_settings(argc, argv, &s);
    waits_read_environment();
    G.stats_interval.store(g_waits.stats_interval_s);
    signal(SIGPIPE, SIG_IGN);

    if (s.benchmark)
        return run_benchmark(s.threads, s.seconds);
    int wizard = wizard_requested(argc, argv);
    if (argc <= 1 || wizard) {
        if (!wizard && !isatty(STDIN_FILENO))
            return no_terminal_message();
        status = wizard_run(&s.threads);
        if (status >= 0)
            return status;
        run_mining_session(s.threads, 0);
    }
    if (N.count == 0 || g_worker[0] == '\0') {
        fprintf(stderr, "error: incomplete configuration - both --url <host:port> and --worker "
                        "<wallet.workername> are required.\n");
        fprintf(stderr, "Run korvalune --help for usage, or run with no arguments for the setup "
                        "wizard.\n");
        return 2;
    }
    run_mining_session(s.threads, s.difficulty);
}

#include "launch/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "address/address_cli.h"
#include "diagnostics/engine_checks.h"
#include "diagnostics/json_fuzz.h"
#include "diagnostics/selftests.h"
#include "hashing/hex.h"
#include "hashing/text.h"
#include "launch/api.h"
#include "launch/benchmark.h"
#include "launch/control.h"
#include "launch/log_file.h"
#include "launch/run_report.h"
#include "launch/session.h"
#include "mining/state.h"
#include "setup/config.h"
#include "setup/wizard.h"
#include "stratum/endpoint_url.h"
#include "stratum/endpoints.h"
#include "stratum/net.h"
#include "stratum/probe.h"
#include "stratum/suggest.h"
#include "stratum/waits.h"
#include "version.h"

namespace {

const char BANNER[] = "Korvalune v" KORVALUNE_VERSION " (Tessaril CPU miner / Stratum v1 client)";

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
    printf("  -o -u -p -t -c -V        short for --url, --worker, --password, --threads,\n");
    printf("                           --config, --version; --user and --pass also work\n");
    printf("  --config FILE            mine with a file the setup saved, without a terminal;\n");
    printf("                           options given beside it override its values\n");
    printf("  --log-file FILE          also append every standard-error line, time-stamped\n");
    printf("                           (reopened on SIGHUP, for log rotation)\n");
    printf("  --name=value             the same as --name value, for every option with a value\n");
    printf("  --suggest-difficulty D   ask the pool for share difficulty D (a positive number)\n");
    printf("                           right after authorizing, once per connection\n");
    printf("  --probe URL              report how the pool at URL behaves and exit: at most\n");
    printf("                           5 connections, 60 s and 10 shares, a few of them\n");
    printf("                           invalid on purpose (with --worker, --password, --tls)\n");
    printf("  --json                   with --probe: the report as one JSON object\n");
    return 0;
}

int print_version(const char *)
{
    printf("Korvalune v%s\n", KORVALUNE_VERSION);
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
    {"-V", 0, print_version},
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

// An argument as shown in a message: 255 characters or so, its escapes
// included; longer ones are cut, as they are only named.
constexpr int OPTION_SHOWN_MAX = 256;

// Ends the run before anything connects, in one line naming the value (and
// the line of a file at fault, when line > 0): a value that would be cut or
// wrapped names another server or file than the one the user gave.
[[noreturn]] void refuse_value(const char *option, const char *value, const char *why,
                               int line = 0)
{
    char shown[OPTION_SHOWN_MAX];
    printable_copy(shown, sizeof shown, value);
    if (line > 0)
        fprintf(stderr, "error: %s %s line %d: %s\n", option, shown, line, why);
    else
        fprintf(stderr, "error: %s %s: %s\n", option, shown, why);
    exit(2);
}

// An endpoint value of --url or --url2; a TLS scheme gives its endpoint TLS
// as --tls or --tls2 would. The first one given replaces the endpoints of a
// --config file.
// Why a port or a host of an endpoint value is refused.
const char BAD_PORT_TEXT[] = "the port must be a whole number from 1 to 65535";
const char LONG_HOST_TEXT[] = "the host is longer than 127 characters";

void take_endpoint(const char *name, const char *value, LaunchSettings *s)
{
    if (s->endpoints_from_config) {
        s->endpoints_from_config = 0;
        N.count = 0;
    }
    int slot = N.count;
    int result = add_endpoint(value);
    if (result == ENDPOINT_URL_MALFORMED)
        fprintf(stderr, "--url expects host:port\n");
    else if (result == ENDPOINT_URL_BAD_SCHEME)
        fprintf(stderr, "--url: unsupported scheme; use %s\n", ENDPOINT_URL_FORMS);
    else if (result == ENDPOINT_URL_BAD_PORT)
        refuse_value(name, value, BAD_PORT_TEXT);
    else if (result == ENDPOINT_URL_HOST_TOO_LONG)
        refuse_value(name, value, LONG_HOST_TEXT);
    if (N.count > slot && N.ep[slot].tls)
        (slot == 0 ? s->tls : s->tls2) = 1;
}

void set_threads(const char *text, LaunchSettings *s)
{
    s->threads = limit_threads(strtol(text, nullptr, 10));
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

struct ParsePass {
    LaunchSettings *s;
    ApiOptions api;
};

struct ValuedOption {
    const char *name;
    void (*take)(const char *value, ParsePass *p);
};

const ValuedOption VALUED_OPTIONS[] = {
    {"--mode", [](const char *, ParsePass *) {}},
    {"--url", [](const char *v, ParsePass *p) { take_endpoint("--url", v, p->s); }},
    {"--url2", [](const char *v, ParsePass *p) { take_endpoint("--url2", v, p->s); }},
    {"--worker", [](const char *v, ParsePass *) { safe_copy(g_worker, sizeof g_worker, v); }},
    {"--password",
     [](const char *v, ParsePass *) { safe_copy(g_password, sizeof g_password, v); }},
    {"--threads", [](const char *v, ParsePass *p) { set_threads(v, p->s); }},
    {"--difficulty", [](const char *v, ParsePass *p) { p->s->difficulty = strtod(v, nullptr); }},
    {"--seconds", [](const char *v, ParsePass *p) { p->s->seconds = strtod(v, nullptr); }},
    {"--engine", [](const char *v, ParsePass *) { g_fast_engine.store(!strcmp(v, "fast")); }},
    {"--tls-ca", [](const char *v, ParsePass *) { set_tls_ca(v); }},
    {"--suggest-difficulty",
     [](const char *v, ParsePass *) {
         if (!suggest_difficulty_take(v))
             exit(2);
     }},
    {"--api-bind", [](const char *v, ParsePass *p) { p->api.bind = p->s->api_bind = v; }},
    {"--api-token", [](const char *v, ParsePass *p) { p->api.token = v; }},
    // Read before every other option, which then overrides the file.
    {"--config", [](const char *, ParsePass *) {}},
    {"--log-file", [](const char *v, ParsePass *p) { p->s->log_file = v; }},
    {"--probe", [](const char *v, ParsePass *p) { p->s->probe = v; }},
};

struct Flag {
    const char *name;
    void (*set)(LaunchSettings *s);
};

const Flag FLAGS[] = {
    {"--benchmark", [](LaunchSettings *s) { s->benchmark = 1; }},
    {"--no-affinity", [](LaunchSettings *) { g_affinity.store(0); }},
    {"--tls", [](LaunchSettings *s) { s->tls = 1; }},
    {"--tls2", [](LaunchSettings *s) { s->tls2 = 1; }},
    {"--wizard", [](LaunchSettings *) {}},  // looked for when the launch form is chosen
    {"--json", [](LaunchSettings *s) { s->json = 1; }},
};

// The spellings users bring from other miners, and short forms.
struct Alias {
    const char *name;
    const char *means;
};

const Alias ALIASES[] = {
    {"-o", "--url"},     {"-u", "--worker"},   {"--user", "--worker"}, {"-p", "--password"},
    {"--pass", "--password"}, {"-t", "--threads"}, {"-c", "--config"},
};

// Option name capacity: the longest name, 20 characters, with room; a
// longer one names no option.
constexpr int OPTION_NAME_MAX = 32;

// One argument read as an option: the option it names (an alias read as its
// option) and, in the --name=value form, the value it carries.
struct OptionWord {
    char name[OPTION_NAME_MAX];
    const char *value;  // null unless --name=value
};

OptionWord read_word(const char *arg)
{
    OptionWord w = {};
    const char *eq = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : nullptr;
    size_t len = eq ? size_t(eq - arg) : strlen(arg);
    if (len >= sizeof w.name)
        return w;
    memcpy(w.name, arg, len);
    w.value = eq ? eq + 1 : nullptr;
    for (const Alias &a : ALIASES)
        if (!strcmp(w.name, a.name))
            safe_copy(w.name, sizeof w.name, a.means);
    return w;
}

const ValuedOption *find_valued(const char *name)
{
    for (const ValuedOption &o : VALUED_OPTIONS)
        if (!strcmp(name, o.name))
            return &o;
    return nullptr;
}

const Flag *find_flag(const char *name)
{
    for (const Flag &f : FLAGS)
        if (!strcmp(name, f.name))
            return &f;
    return nullptr;
}

int is_diagnostic(const char *name)
{
    for (const Diagnostic &d : DIAGNOSTICS)
        if (!strcmp(name, d.name))
            return 1;
    return 0;
}

void note_unknown(const char *arg, LaunchSettings *s)
{
    if (s->unknown_count < UNKNOWN_ARGS_MAX)
        s->unknown[s->unknown_count] = arg;
    s->unknown_count++;
}

// Reads the arguments left to right: an option takes the next argument as
// its value whatever it looks like, or the text after "=" in the
// --name=value form. With applying 0 only --config is taken, so that the
// file is read before the options that override it.
void walk_arguments(int argc, char **argv, ParsePass *p, int applying)
{
    for (int i = 1; i < argc; i++) {
        OptionWord w = read_word(argv[i]);
        const Flag *flag = w.value ? nullptr : find_flag(w.name);
        if (flag) {
            if (applying)
                flag->set(p->s);
            continue;
        }
        const ValuedOption *option = find_valued(w.name);
        if (!option) {
            // A diagnostic standing last lacks its argument; it is no stranger.
            if (applying && !is_diagnostic(w.name))
                note_unknown(argv[i], p->s);
            continue;
        }
        const char *value = w.value;
        if (!value) {
            if (i + 1 >= argc)
                continue;
            value = argv[++i];
        }
        if (applying)
            option->take(value, p);
        else if (!strcmp(option->name, "--config"))
            p->s->config = value;
    }
}

// Mines with the file's settings where the command line gives none: the
// file is applied first and the options read after it.
void take_config_file(LaunchSettings *s, WizardConfig *c)
{
    ConfigFault fault = {};
    if (!config_read(s->config, c, &fault))
        refuse_value("--config", s->config, strerror(errno));
    if (fault.what[0])
        refuse_value("--config", s->config, fault.what, fault.line);
    s->threads = config_apply(*c);
    s->endpoints_from_config = 1;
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
// status; -1 when the arguments name none. One that takes an argument takes
// the next one, or the text after "=" in the --name=value form.
int run_diagnostic_pass(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        OptionWord w = read_word(argv[i]);
        for (const Diagnostic &d : DIAGNOSTICS) {
            if (strcmp(w.name, d.name) != 0)
                continue;
            if (!d.takes_arg && !w.value)
                return d.run(nullptr);
            if (d.takes_arg && w.value)
                return d.run(w.value);
            if (d.takes_arg && i + 1 < argc)
                return d.run(argv[i + 1]);
        }
    }
    return -1;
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
    warn_worker_name(g_worker);
}

// The worker a probe authorizes when none is given.
const char PROBE_WORKER[] = "korvalune.probe";

// --probe URL: the URL alone is the endpoint (a TLS scheme or --tls makes
// it TLS); a value that names no endpoint ends the run with status 2.
int run_probe(const LaunchSettings &s)
{
    EndpointUrl url;
    EndpointUrlResult result = parse_endpoint_url(s.probe, &url);
    std::string forms = std::string("use ") + ENDPOINT_URL_FORMS;
    if (result != ENDPOINT_URL_OK)
        refuse_value("--probe", s.probe,
                     result == ENDPOINT_URL_BAD_PORT        ? BAD_PORT_TEXT
                     : result == ENDPOINT_URL_HOST_TOO_LONG ? LONG_HOST_TEXT
                                                            : forms.c_str());
    N.count = 0;
    add_endpoint(s.probe);
    N.ep[0].tls |= s.tls;
    ctrl_start();
    net_watch_stop(&g_stop);
    return probe_run(g_worker[0] ? g_worker : PROBE_WORKER, g_password[0] ? g_password : "x",
                     s.json);
}

// Every launch form that mines goes through here.
[[noreturn]] void start_mining(const LaunchSettings &s, double difficulty)
{
    warn_before_mining(s);
    report_start(s.threads, s.api_bind);
    run_mining_session(s.threads, difficulty);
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

}  // namespace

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
    ParsePass pass = {s, {}};
    WizardConfig config = {};
    walk_arguments(argc, argv, &pass, 0);
    if (s->config)
        take_config_file(s, &config);
    walk_arguments(argc, argv, &pass, 1);
    if (s->endpoints_from_config) {
        s->tls |= config.tls;
        s->tls2 |= config.tls2;
    }
    if (s->log_file && !log_file_open(s->log_file))
        refuse_value("--log-file", s->log_file, strerror(errno));
    // A monitoring API asked for but not servable safely ends the run at
    // once, before anything listens or connects.
    if (!api_configure(pass.api.bind, pass.api.token))
        exit(2);
    if (N.count >= 1)
        N.ep[0].tls = s->tls;
    if (N.count == 2)
        N.ep[1].tls = s->tls2;
}

int launch_main(int argc, char **argv)
{
    open_missing_standard_streams();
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
    if (s.probe)
        return run_probe(s);
    int wizard = wizard_requested(argc, argv);
    if (argc <= 1 || wizard) {
        if (!wizard && !isatty(STDIN_FILENO))
            return no_terminal_message();
        status = wizard_run(&s.threads);
        if (status >= 0)
            return status;
        start_mining(s, 0);
    }
    if (N.count == 0 || g_worker[0] == '\0') {
        fprintf(stderr, "error: incomplete configuration - both --url <host:port> and --worker "
                        "<wallet.workername> are required.\n");
        fprintf(stderr, "Run korvalune --help for usage, or run with no arguments for the setup "
                        "wizard.\n");
        return 2;
    }
    start_mining(s, s.difficulty);
}

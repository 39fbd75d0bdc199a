#include "launch/options.h"

#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "launch/diagnostic_pass.h"
#include "launch/option_word.h"
#include "mining/run_goal.h"
#include "launch/run_summary.h"
#include "mining/pacing.h"
#include "mining/state.h"
#include "mining/workers.h"
#include "node/settings.h"
#include "stratum/endpoint_url.h"
#include "stratum/endpoints.h"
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

const ValuedOption VALUED_OPTIONS[] = {
    {"--mode", [](const char *, ParsePass *) {}},
    {"--url", take_endpoint},
    {"--url2", take_endpoint},
    {"--worker", take_worker},
    {"--password", take_password},
    {"--threads", set_threads},
    {"--cpu-affinity", set_cpu_affinity},
    // 0 leaves the difficulty to the pool.
    {"--difficulty", [](const char *v, ParsePass *p) { p->s->pool.difficulty = take_decimal(p, v, 0); }},
    {"--seconds", [](const char *v, ParsePass *p) { p->s->seconds = take_decimal(p, v, 1); }},
    {"--engine", [](const char *v, ParsePass *) { g_fast_engine.store(!strcmp(v, "fast")); }},
    {"--tls-ca", set_tls_ca},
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
    {"--max-share-rate",
     [](const char *v, ParsePass *p) { p->s->pool.max_share_rate = take_decimal(p, v, 0); }},
    {"--probe", [](const char *v, ParsePass *p) { p->s->probe = v; }},
    {"--retry-pause",
     [](const char *v, ParsePass *p) {
         g_waits.retry_after_failure_s = int(take_whole(p, v, 1, WAIT_MAX_S));
     }},
    {"--timeout",
     [](const char *v, ParsePass *p) {
         g_waits.silence_limit_s = int(take_whole(p, v, 1, WAIT_MAX_S));
     }},
    {"--connect-timeout",
     [](const char *v, ParsePass *p) {
         int s = int(take_whole(p, v, 1, WAIT_MAX_S));
         g_waits.connect_timeout_s = s;
         g_net_wait_s.store(s);
     }},
    {"--rpc-user",
     [](const char *v, ParsePass *p) {
         NodeSettings &node = p->s->node;
         take_credential(node.rpc_user, sizeof node.rpc_user, v, strlen(v), "user", p->subject);
     }},
    {"--rpc-password",
     [](const char *v, ParsePass *p) {
         NodeSettings &node = p->s->node;
         take_credential(node.rpc_password, sizeof node.rpc_password, v, strlen(v), "password",
                         p->subject);
     }},
    {"--rpc-userpass", [](const char *v, ParsePass *p) { set_rpc_userpass(&p->s->node, v, p->subject); }},
    {"--rpc-cookie",
     [](const char *v, ParsePass *p) {
         NodeSettings &node = p->s->node;
         if (strlen(v) >= sizeof node.rpc_cookie)
             refuse(p, v, "the path is longer than 399 characters");
         safe_copy(node.rpc_cookie, sizeof node.rpc_cookie, v);
     }},
    {"--coinbase-addr", [](const char *v, ParsePass *p) { p->s->coinbase_addr = v; }},
    {"--proxy", set_proxy},
    {"--time-limit",
     [](const char *v, ParsePass *p) {
         p->s->goal.time_limit_s = take_positive(p, v, "the time limit must be above 0 s");
     }},
    {"--stop-after-shares",
     [](const char *v, ParsePass *p) { p->s->goal.shares = take_whole(p, v, 1, GOAL_MAX); }},
    {"--stop-after-blocks",
     [](const char *v, ParsePass *p) { p->s->goal.blocks = take_whole(p, v, 1, GOAL_MAX); }},
    {"--summary-json", [](const char *v, ParsePass *) { run_summary_to(v); }},
    {"--hashrate-limit", set_hashrate_limit},
    {"--sessions",
     [](const char *v, ParsePass *p) { p->s->sessions = int(take_whole(p, v, 1, SESSIONS_MAX)); }},
    {"--session-ramp",
     [](const char *v, ParsePass *p) {
         p->s->session_ramp_per_s =
             take_positive(p, v, "the ramp must be above 0 sessions a second");
     }},
    {"--gbt-poll",
     [](const char *v, ParsePass *p) { p->s->node.gbt_poll_s = int(take_whole(p, v, 1, 3600)); }},
};

const Flag FLAGS[] = {
    {"--benchmark", [](LaunchSettings *s) { s->benchmark = 1; }},
    {"--no-affinity", [](LaunchSettings *) { g_affinity.store(0); }},
    {"--tls", [](LaunchSettings *s) { s->tls = 1; }},
    {"--tls2", [](LaunchSettings *s) { s->tls2 = 1; }},
    {"--wizard", [](LaunchSettings *) {}},  // looked for when the launch form is chosen
    {"--json", [](LaunchSettings *s) { s->json = 1; }},
    {"--protocol-dump", [](LaunchSettings *) { protocol_dump_enable(); }},
    {"--no-version-rolling", [](LaunchSettings *s) { s->pool.version_rolling = 0; }},
    {"--submit-network-only", [](LaunchSettings *s) { s->pool.submit_network_only = 1; }},
    {"--quiet", [](LaunchSettings *s) { s->quiet = 1; }},
};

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
    return find_flag(w.name) || find_valued(w.name) || is_diagnostic(w.name);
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
        if (applying)
            option->take(value, p);
        else if (!strcmp(option->name, "--config"))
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

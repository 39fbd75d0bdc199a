#include "launch/api.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "launch/cli.h"
#include "mining/state.h"
#include "stratum/endpoints.h"
#include "stratum/verdict.h"
#include "version.h"

namespace {

using Clock = std::chrono::steady_clock;
using httplib::Server;

const char SUMMARY_PATH[] = "/api/summary";
const char LOOPBACK[] = "127.0.0.1";
const int TOKEN_MAX = 256;
const int RATE_WINDOWS = 3;
const int RATE_WINDOW_S[RATE_WINDOWS] = {10, 60, 15 * 60};
const char *const RATE_NAMES[RATE_WINDOWS] = {"10s", "60s", "15m"};
// One sample a second across the longest window, plus the newest one.
const int RING = 15 * 60 + 1;
// Requests are tiny: two threads keep one slow client from holding up another.
const int HTTP_THREADS = 2;
// Connections that may wait for a thread; past this the accept loop serves
// them itself and stops accepting, so a flood of clients holds a bounded
// number of descriptors and never starves the pool connection of one.
const int WAITING_MAX = 8;
const int IO_TIMEOUT_S = 2;

struct ApiConfig {
    int enabled;
    char host[INET6_ADDRSTRLEN];  // an IP literal: the longest IPv6 text and a NUL
    int port;                     // 0 = any free port
    char auth[sizeof "Bearer " + TOKEN_MAX];  // the Authorization value required; empty: none
};

ApiConfig g_api = {};
// Set before the API's threads start; read by them only.
Clock::time_point g_started;
std::atomic<double> g_rates[RATE_WINDOWS];

struct Sample {
    Clock::time_point at;
    uint64_t hashes;
};

// Hashes a second over the last window seconds, or over every sample while
// fewer than that have been taken.
double rate_over(const Sample ring[RING], uint64_t taken, int window)
{
    const Sample &now = ring[(taken - 1) % RING];
    uint64_t back = taken - 1 < uint64_t(window) ? taken - 1 : uint64_t(window);
    const Sample &then = ring[(taken - 1 - back) % RING];
    double seconds = std::chrono::duration<double>(now.at - then.at).count();
    return seconds > 0 ? double(now.hashes - then.hashes) / seconds : 0;
}

// Reads the hash counter once a second; the workers never see this thread.
void sampler_fn()
{
    Sample ring[RING];
    uint64_t taken = 0;
    Clock::time_point next = Clock::now();
    for (;;) {
        ring[taken % RING] = {Clock::now(), G.hashes.load()};
        taken++;
        for (int i = 0; i < RATE_WINDOWS; i++)
            g_rates[i].store(rate_over(ring, taken, RATE_WINDOW_S[i]));
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
    }
}

// A JSON string; bytes outside printable ASCII are written as \u00XX so that
// whatever a pool or a command line put into a text, the document stays valid.
std::string json_text(const char *text)
{
    std::string out = "\"";
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += char(*p);
        } else if (*p < 0x20 || *p >= 0x7f) {
            char escape[7];  // \u00XX and a NUL
            snprintf(escape, sizeof escape, "\\u%04x", *p);
            out += escape;
        } else {
            out += char(*p);
        }
    }
    return out + '"';
}

std::string json_real(double v)
{
    if (!std::isfinite(v))
        return "null";
    char text[32];  // %.10g of any double
    snprintf(text, sizeof text, "%.10g", v);
    return text;
}

std::string json_bool(int v)
{
    return v ? "true" : "false";
}

void add_field(std::string &object, const char *key, const std::string &json)
{
    object += object.size() > 1 ? ",\"" : "\"";
    object += key;
    object += "\":";
    object += json;
}

std::string endpoint_json()
{
    int slot = g_slot.load();
    Endpoint ep = endpoint_get(slot == 1 ? 1 : 0);
    std::string o = "{";
    add_field(o, "host", json_text(ep.host));
    add_field(o, "port", std::to_string(ep.port));
    add_field(o, "tls", json_bool(ep.tls));
    add_field(o, "connected", json_bool(N.connected.load()));
    return o + '}';
}

std::string hashrate_json()
{
    std::string o = "{";
    for (int i = 0; i < RATE_WINDOWS; i++)
        add_field(o, RATE_NAMES[i], json_real(g_rates[i].load()));
    return o + '}';
}

// The id of the job being hashed; empty while the session has none.
std::string job_id_json()
{
    char id[sizeof G.job.job_id];  // the job record's own field
    id[0] = '\0';
    if (G.has_job.load()) {
        std::lock_guard<std::mutex> hold(G.lock);
        memcpy(id, G.job.job_id, sizeof id);
    }
    id[sizeof id - 1] = '\0';
    return json_text(id);
}

std::string reject_reasons_json()
{
    char reasons[RECENT_REASONS][REASON_MAX];  // as many as the verdicts keep
    int n = recent_reject_reasons(reasons);
    std::string a = "[";
    for (int i = 0; i < n; i++) {
        if (i)
            a += ',';
        a += json_text(reasons[i]);
    }
    return a + ']';
}

std::string summary_json()
{
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - g_started);
    std::string o = "{";
    add_field(o, "version", json_text(KORVALUNE_VERSION));
    add_field(o, "uptime", std::to_string(uptime.count()));
    add_field(o, "endpoint", endpoint_json());
    add_field(o, "worker", json_text(g_worker));
    add_field(o, "threads", std::to_string(g_running_threads.load()));
    add_field(o, "paused", json_bool(g_paused.load()));
    add_field(o, "hashrate", hashrate_json());
    add_field(o, "accepted", std::to_string(G.accepted.load()));
    add_field(o, "rejected", std::to_string(G.rejected.load()));
    add_field(o, "stale", std::to_string(G.stale.load()));
    add_field(o, "duplicate", std::to_string(G.dup.load()));
    add_field(o, "blocks", std::to_string(G.blocks.load()));
    add_field(o, "difficulty", json_real(G.diff.load()));
    add_field(o, "job_id", job_id_json());
    add_field(o, "reject_reasons", reject_reasons_json());
    return o + '}';
}

// Compares the whole header in constant time, so its timing tells nothing
// about how much of a guessed token was right.
int authorized(const httplib::Request &req)
{
    std::string given = req.get_header_value("Authorization");
    size_t n = strlen(g_api.auth);
    return given.size() == n && CRYPTO_memcmp(given.data(), g_api.auth, n) == 0;
}

// Refuses a request without the token, then anything but GET, before any
// handler runs.
Server::HandlerResponse screen_request(const httplib::Request &req, httplib::Response &res)
{
    if (g_api.auth[0] && !authorized(req)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        return Server::HandlerResponse::Handled;
    }
    if (req.method != "GET") {
        res.status = 405;
        res.set_header("Allow", "GET");
        return Server::HandlerResponse::Handled;
    }
    return Server::HandlerResponse::Unhandled;
}

const char *error_word(int status)
{
    switch (status) {
    case 401:
        return "unauthorized";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    default:
        return "bad request";
    }
}

void error_body(const httplib::Request &, httplib::Response &res)
{
    res.set_content("{\"error\":" + json_text(error_word(res.status)) + "}", "application/json");
}

void summary(const httplib::Request &, httplib::Response &res)
{
    res.set_header("Cache-Control", "no-store");
    res.set_content(summary_json(), "application/json");
}

class BoundedQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override
    {
        if (waiting_.load() >= WAITING_MAX) {
            fn();
            return;
        }
        waiting_.fetch_add(1);
        pool_.enqueue([this, fn = std::move(fn)] {
            waiting_.fetch_sub(1);
            fn();
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_{HTTP_THREADS};
    std::atomic<int> waiting_{0};
};

void set_up(Server &server)
{
    server.new_task_queue = [] { return new BoundedQueue; };
    server.set_read_timeout(IO_TIMEOUT_S);
    server.set_write_timeout(IO_TIMEOUT_S);
    server.set_keep_alive_timeout(IO_TIMEOUT_S);
    server.set_payload_max_length(0);
    server.set_pre_routing_handler(screen_request);
    server.set_error_handler(error_body);
    server.Get(SUMMARY_PATH, summary);
}

// Binds the configured address; the port bound, or -1.
int bind_configured(Server &server)
{
    if (g_api.port == 0)
        return server.bind_to_any_port(g_api.host);
    return server.bind_to_port(g_api.host, g_api.port) ? g_api.port : -1;
}

int parse_port(const char *text, int *port)
{
    size_t n = strlen(text);
    if (n < 1 || n > 5 || strspn(text, "0123456789") != n)
        return 0;
    *port = atoi(text);
    return *port <= 65535;
}

int is_ip_literal(const char *host)
{
    unsigned char addr[sizeof(in6_addr)];  // the larger of the two address forms
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

int is_loopback(const char *host)
{
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host, &v6) != 1)
        return 0;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// Reads "HOST:PORT", "[HOST]:PORT", ":PORT" or "PORT"; a missing host is
// loopback, and "localhost" is taken as 127.0.0.1. 0 when the text is none
// of those or the host is no IP literal.
int parse_bind(const char *text, ApiConfig *c)
{
    const char *colon = strrchr(text, ':');
    if (!parse_port(colon ? colon + 1 : text, &c->port))
        return 0;
    const char *host = text;
    size_t len = colon ? size_t(colon - text) : 0;
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
        host++;
        len -= 2;
        if (len == 0)
            return 0;
    }
    if (len >= sizeof c->host)
        return 0;
    memcpy(c->host, host, len);
    c->host[len] = '\0';
    if (len == 0 || !strcmp(c->host, "localhost"))
        strcpy(c->host, LOOPBACK);
    return is_ip_literal(c->host);
}

void print_listening(int port)
{
    const char *open = strchr(g_api.host, ':') ? "[" : "";
    const char *close = open[0] ? "]" : "";
    fprintf(stderr, "[api] listening on http://%s%s%s:%d%s%s\n", open, g_api.host, close, port,
            SUMMARY_PATH, g_api.auth[0] ? " (token required)" : "");
}

}  // namespace

int api_configure(const char *bind, const char *token)
{
    g_api = {};
    if (!bind)
        return 1;
    ApiConfig c = {};
    if (!parse_bind(bind, &c)) {
        fprintf(stderr, "error: --api-bind expects [HOST:]PORT with HOST an IP address or "
                        "localhost and PORT 0 to 65535\n");
        return 0;
    }
    if (token && (!token[0] || strlen(token) > size_t(TOKEN_MAX))) {
        fprintf(stderr, "error: --api-token expects a token of 1 to %d characters\n", TOKEN_MAX);
        return 0;
    }
    if (!token && !is_loopback(c.host)) {
        fprintf(stderr, "error: --api-bind %s is not a loopback address; serving it needs "
                        "--api-token <token>\n", bind);
        return 0;
    }
    if (token)
        snprintf(c.auth, sizeof c.auth, "Bearer %s", token);
    c.enabled = 1;
    g_api = c;
    return 1;
}

void api_start()
{
    static std::atomic<int> started{0};
    if (!g_api.enabled || started.exchange(1))
        return;
    g_started = Clock::now();
    // Lives as long as the process: its threads are never stopped or joined.
    Server *server = new Server;
    set_up(*server);
    int port = bind_configured(*server);
    if (port < 0) {
        fprintf(stderr, "[warn] api: cannot listen on %s port %d; mining goes on without the "
                        "monitoring API\n", g_api.host, g_api.port);
        delete server;
        return;
    }
    print_listening(port);
    std::thread(sampler_fn).detach();
    std::thread([server] { server->listen_after_bind(); }).detach();
}

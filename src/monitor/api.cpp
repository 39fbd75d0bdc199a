#include "monitor/api.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <string>
#include <thread>

#include "monitor/api_pages.h"
#include "monitor/history.h"
#include "monitor/monitor.h"
#include "monitor/page.h"
#include "stratum/verdict.h"
#include "util/clock.h"
#include "util/text.h"

ApiWaits g_api_waits = PRODUCTION_API_WAITS;

namespace {

const char PAGE_PATH[] = "/";
const char SUMMARY_PATH[] = "/api/summary";
const char HISTORY_PATH[] = "/api/history";
const char METRICS_PATH[] = "/metrics";
const char JSON_TYPE[] = "application/json";
const char HTML_TYPE[] = "text/html; charset=utf-8";
const char LOOPBACK[] = "127.0.0.1";
const int TOKEN_MAX = 256;

// Limits that keep any client, or many, from costing the miner more than a
// little memory and some descriptors. Connections past the limit wait in
// the kernel's queue, not in the process; the event loop holds hundreds at
// once, so idle ones reopened as fast as they are cut leave room for a scrape.
const unsigned CONNECTIONS_MAX = 512;
// Everything one connection holds: its request head (a head that does not
// fit is answered 431) and its reply's buffers. Requests are one short line
// and a few headers.
const size_t CONNECTION_MEMORY = 16 * 1024;
const unsigned HEADERS_MAX = 64;
// A connection with nothing sent or received for g_api_waits.idle_s is
// closed, and so is one whose request head is not all in g_api_waits.request_s
// after it connected or after its previous answer, however steadily it
// trickles: a scraper sends its head at once. The server's thread looks for
// such overdue requests, and samples the hash counters and the history,
// this often when no client keeps it busy:
const int POLL_MS = 200;

struct ApiConfig {
    int enabled;
    char host[INET6_ADDRSTRLEN];  // an IP literal: the longest IPv6 text and a NUL
    int port;                     // 0 = any free port
    char token[TOKEN_MAX + 1];    // empty: none required
    char auth[sizeof "Bearer " + TOKEN_MAX];  // the Authorization value scripts send
};

// Written by api_configure as the option pass ends, before the server's
// thread starts; only read after.
ApiConfig g_api = {};

// A connection as the overdue-request check sees it. Only the server's thread
// touches these, and only between MHD's turns, when every recorded socket is
// still open.
struct Client {
    int used;
    int fd;
    int waiting;                // its request is not all in yet
    int64_t due_ms;             // when that request must be in, on the monotonic clock
};
Client g_clients[CONNECTIONS_MAX];

Client *client_open(int fd)
{
    for (Client &c : g_clients)
        if (!c.used) {
            c = {1, fd, 1, monotonic_deadline_ms(g_api_waits.request_s)};
            return &c;
        }
    return nullptr;  // never: MHD holds no more connections than there are records
}

void on_connection(void *, MHD_Connection *connection, void **context,
                   MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *context = info ? client_open(info->connect_fd) : nullptr;
    } else if (*context) {
        static_cast<Client *>(*context)->used = 0;
    }
}

Client *client_of(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Client *>(info->socket_context) : nullptr;
}

// The request is in: the next one on this connection gets a time of its own
// once this one is answered.
void request_arrived(MHD_Connection *connection)
{
    if (Client *c = client_of(connection))
        c->waiting = 0;
}

void on_completed(void *, MHD_Connection *connection, void **, MHD_RequestTerminationCode)
{
    if (Client *c = client_of(connection)) {
        c->waiting = 1;
        c->due_ms = monotonic_deadline_ms(g_api_waits.request_s);
    }
}

// Ends the connections whose request is overdue. A shut-down socket reads as
// closed, so MHD closes it and forgets it on its next turn.
void cut_overdue_requests()
{
    int64_t now_ms = monotonic_ms();
    for (Client &c : g_clients)
        if (c.used && c.waiting && now_ms >= c.due_ms) {
            shutdown(c.fd, SHUT_RDWR);
            c.waiting = 0;
        }
}

[[noreturn]] void server_fn(MHD_Daemon *daemon)
{
    for (;;) {
        MHD_run_wait(daemon, POLL_MS);
        cut_overdue_requests();
        rates_tick();
        history_tick();
    }
}

struct Header {
    const char *name, *value;
};

MHD_Result answer(MHD_Connection *connection, unsigned status, const std::string &body,
                  const char *type, std::initializer_list<Header> headers = {})
{
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const Header &h : headers)
        MHD_add_response_header(response, h.name, h.value);
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer_error(MHD_Connection *connection, unsigned status, const char *text,
                        std::initializer_list<Header> headers = {})
{
    return answer(connection, status, error_page(text), JSON_TYPE, headers);
}

// Both ways of giving the token: scripts send "Bearer <token>", and a
// browser asked by the Basic challenge sends any user name with the token as
// its password. Checks a candidate in constant time, so its timing tells
// nothing about how much of a guessed token was right.
int same_secret(const char *given, size_t given_len, const char *secret)
{
    size_t n = strlen(secret);
    return given_len == n && CRYPTO_memcmp(given, secret, n) == 0;
}

// The password of a Basic credential: base64 of "user:password", the user
// name free. 0 when the text is no such credential.
int basic_password(const char *encoded, std::string *password)
{
    size_t len = strlen(encoded);
    if (len == 0 || len % 4 != 0 || len > 4 * TOKEN_MAX)
        return 0;
    std::string plain(len / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(plain.data()),
                            reinterpret_cast<const unsigned char *>(encoded), int(len));
    if (n < 0)
        return 0;
    // The decoder counts the zero bytes the padding stands for.
    size_t padding = (encoded[len - 1] == '=') + (encoded[len - 2] == '=');
    plain.resize(size_t(n) - padding);
    size_t colon = plain.find(':');
    if (colon == std::string::npos)
        return 0;
    *password = plain.substr(colon + 1);
    return 1;
}

int authorized(MHD_Connection *connection)
{
    const char *given =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!given)
        return 0;
    std::string password;
    if (!strncasecmp(given, "Basic ", 6) && basic_password(given + 6, &password))
        return same_secret(password.data(), password.size(), g_api.token);
    return same_secret(given, strlen(given), g_api.auth);
}

// Without a token only a loopback name or address may stand in Host: a web
// page that points its own name at 127.0.0.1 (DNS rebinding) sends that
// name, and is refused. A request without Host (HTTP/1.0) comes from no
// browser.
int host_allowed(MHD_Connection *connection)
{
    const char *host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (g_api.auth[0] || !host)
        return 1;
    char name[INET6_ADDRSTRLEN + 2];  // a bracketed IPv6 literal at most
    const char *end = host[0] == '[' ? strchr(host, ']') : strchr(host, ':');
    size_t len = end ? size_t(end - host) + (host[0] == '[') : strlen(host);
    if (len >= sizeof name)
        return 0;
    memcpy(name, host, len);
    name[len] = '\0';
    if (end && *end == ']' && end[1] != '\0' && end[1] != ':')
        return 0;
    in_addr v4;
    if (inet_pton(AF_INET, name, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return !strcasecmp(name, "localhost") || !strcmp(name, "[::1]");
}

// Two Content-Length headers let two readers of one request disagree on
// where it ends.
MHD_Result count_length_header(void *count, MHD_ValueKind, const char *key, const char *)
{
    *static_cast<int *>(count) += !strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return MHD_YES;
}

int length_headers(MHD_Connection *connection)
{
    int count = 0;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, count_length_header, &count);
    return count;
}

// Paths are matched as they came: undecoded, "/api/summary%00.txt" is no
// path of ours.
size_t keep_escapes(void *, MHD_Connection *, char *text)
{
    return strlen(text);
}

double uptime_s()
{
    return monotonic_s() - monitor_started_s();
}

// Every request is answered as soon as its head is in; a body, which no
// request here should have, is never read.
MHD_Result on_request(void *, MHD_Connection *connection, const char *url, const char *method,
                      const char *, const char *, size_t *upload_size, void **request)
{
    static int answered;  // marks a request already answered
    if (*request) {
        *upload_size = 0;
        return MHD_YES;
    }
    *request = &answered;
    request_arrived(connection);
    if (unsigned(MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr)) >
        HEADERS_MAX)
        return answer_error(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                            "too many header fields");
    if (length_headers(connection) > 1)
        return answer_error(connection, MHD_HTTP_BAD_REQUEST, "more than one Content-Length");
    if (!host_allowed(connection))
        return answer_error(connection, MHD_HTTP_FORBIDDEN, "not a loopback host");
    if (g_api.auth[0] && !authorized(connection))
        return answer_error(connection, MHD_HTTP_UNAUTHORIZED, "unauthorized",
                            {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer"},
                             {MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                              "Basic realm=\"korvalune\", charset=\"UTF-8\""}});
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return answer_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed",
                            {{MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET}});
    if (!strcmp(url, PAGE_PATH))
        return answer(connection, MHD_HTTP_OK, page_document(), HTML_TYPE,
                      {{"Content-Security-Policy", page_policy().c_str()},
                       {"Referrer-Policy", "no-referrer"}});
    if (!strcmp(url, SUMMARY_PATH))
        return answer(connection, MHD_HTTP_OK, summary_page(uptime_s()), JSON_TYPE);
    if (!strcmp(url, HISTORY_PATH))
        return answer(connection, MHD_HTTP_OK, history_page(monitor_started_s()), JSON_TYPE);
    if (!strcmp(url, METRICS_PATH))
        return answer(connection, MHD_HTTP_OK, metrics_page(uptime_s()), METRICS_TYPE);
    return answer_error(connection, MHD_HTTP_NOT_FOUND, "not found");
}

// The address of c as a socket address; 0 when its host is no IP literal.
int bind_address(const ApiConfig &c, sockaddr_storage *addr)
{
    memset(addr, 0, sizeof *addr);
    auto *v4 = reinterpret_cast<sockaddr_in *>(addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(addr);
    if (inet_pton(AF_INET, c.host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(c.port));
        return 1;
    }
    if (inet_pton(AF_INET6, c.host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(c.port));
        return 1;
    }
    return 0;
}

// Listens on the configured address with every limit set; null when it cannot.
// Why the address cannot be listened on, as the system says it: the
// server library keeps the reason to itself, so a plain socket tries the
// same bind. 0 when that bind succeeds.
int bind_error(const sockaddr_storage &addr)
{
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int err = bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 ? 0 : errno;
    close(fd);
    return err;
}

MHD_Daemon *start_server(sockaddr_storage &addr)
{
    if (!bind_address(g_api, &addr))
        return nullptr;
    unsigned flags = MHD_USE_EPOLL | (addr.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
    return MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, nullptr,
                            MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
                            MHD_OPTION_CONNECTION_LIMIT, CONNECTIONS_MAX,
                            MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
                            MHD_OPTION_CONNECTION_TIMEOUT, unsigned(g_api_waits.idle_s),
                            MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
                            MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
                            MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_END);
}

int bound_port(MHD_Daemon *daemon)
{
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : g_api.port;
}

// A bind port: 0 (any free port) or what parse_port takes.
int parse_bind_port(const char *text, int *port)
{
    if (!strcmp(text, "0")) {
        *port = 0;
        return 1;
    }
    return parse_port(text, port);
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
    if (!parse_bind_port(colon ? colon + 1 : text, &c->port))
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
    sockaddr_storage addr;
    return bind_address(*c, &addr);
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
    if (token) {
        safe_copy(c.token, sizeof c.token, token);
        snprintf(c.auth, sizeof c.auth, "Bearer %s", token);
    }
    c.enabled = 1;
    g_api = c;
    return 1;
}

void api_start()
{
    static std::atomic<int> started{0};
    if (!g_api.enabled || started.exchange(1))
        return;
    sockaddr_storage addr = {};
    MHD_Daemon *daemon = start_server(addr);
    if (!daemon) {
        fprintf(stderr, "[warn] api: cannot listen on %s port %d; mining goes on without the "
                        "monitoring API\n", g_api.host, g_api.port);
        if (int err = addr.ss_family ? bind_error(addr) : 0)
            fprintf(stderr, "[warn] api: %s port %d: %s\n", g_api.host, g_api.port,
                    strerror(err));
        return;
    }
    print_listening(bound_port(daemon));
    verdict_on_round_trip(monitor_answer_timed);
    verdict_on_refusal(history_refused);
    // Serves as long as the process lives; never stopped or joined.
    std::thread(server_fn, daemon).detach();
}

void api_waits_read_environment()
{
    wait_from_environment("KORVALUNE_TEST_API_REQUEST_S", &g_api_waits.request_s);
    wait_from_environment("KORVALUNE_TEST_API_IDLE_S", &g_api_waits.idle_s);
}

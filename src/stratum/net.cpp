#include "stratum/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "stratum/endpoints.h"
#include "stratum/protocol_dump.h"
#include "stratum/proxy.h"
#include "stratum/tls_trust.h"
#include "stratum/waits.h"
#include "util/clock.h"
#include "util/session_line.h"
#include "util/text.h"

std::atomic<int> g_net_wait_s{30};

// How a TLS session is shared by the reader thread and the share writer:
// the socket of a TLS connection stays non-blocking, and every call into the
// TLS library for a session is made under its tls_lock. The reader polls
// the socket for readability without holding any lock and takes the lock
// only for one non-blocking SSL_read; the writer takes it for SSL_write and
// waits out WANT_READ/WANT_WRITE by polling. So the reader never blocks in
// the library while holding what a writer needs, and a share goes out as
// soon as the reader's current (non-blocking) call returns. shutdown(2) of
// the socket wakes the reader's poll and ends the session. Plain TCP needs
// no lock: a blocking socket may be read and written by two threads at once.
namespace {

// One poll step: the longest single wait, so that stop requests and
// deadlines are noticed within half a second.
constexpr int POLL_STEP_MS = 500;

// The run's stop flag, which every wait of the transport looks at: set by
// net_watch_stop, which the session frame and the probe call before they
// first connect; null until then.
std::atomic<const std::atomic<int32_t> *> g_stop_flag{nullptr};

// The run's wait, or a session's cap when that is shorter.
int capped(int run_s, int cap_s)
{
    return cap_s > 0 ? std::min(run_s, cap_s) : run_s;
}

// A cause of a failure, as a person reads it.
struct Cause {
    char text[320];  // an OpenSSL reason (256 bytes at most) and the words around it
};

}  // namespace

NetWait net_wait_fd(int fd, short events, const NetDeadline &d)
{
    for (;;) {
        int ms = POLL_STEP_MS;
        if (d.bounded) {
            if (net_stop_requested())
                return NET_EXPIRED;
            int64_t left = d.at_ms - monotonic_ms();
            if (left <= 0)
                return NET_EXPIRED;
            ms = left < ms ? int(left) : ms;
        }
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r > 0)
            return NET_READY;
        if (r < 0 && errno != EINTR)
            return NET_ERROR;
    }
}

namespace {

void set_nonblocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return;
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// 0 connected, ECANCELED when a stop was requested, ETIMEDOUT after the
// connect time-out, else the socket's error.
int finish_connect(int fd, int timeout_s)
{
    NetWait w = net_wait_fd(fd, POLLOUT, {true, monotonic_deadline_ms(timeout_s)});
    if (w == NET_ERROR)
        return errno;
    if (w == NET_EXPIRED)
        return net_stop_requested() ? ECANCELED : ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

// 0 connected, else as finish_connect.
int connect_socket(int s, const addrinfo *a, int timeout_s)
{
    set_nonblocking(s, true);
    int err = 0;
    if (connect(s, a->ai_addr, a->ai_addrlen) != 0)
        err = errno == EINPROGRESS ? finish_connect(s, timeout_s) : errno;
    set_nonblocking(s, false);
    return err;
}

const char *error_text(int err)
{
    const char *text = strerrordesc_np(err);
    return text ? text : "unknown error";
}

// A reset met while the connect completes came after the pool accepted the
// connection (a refused one is ECONNREFUSED): it is named as the reset
// during the first exchange, which it is whenever the miner is slower to
// look than the pool is to hang up.
void connect_cause(int err, const Endpoint &ep, int to_proxy, int timeout_s, Cause *why)
{
    if (err == ECONNREFUSED)
        snprintf(why->text, sizeof why->text, "connection refused");
    else if (err == ECONNRESET && to_proxy)
        snprintf(why->text, sizeof why->text, "connection reset by the proxy");
    else if (err == ECONNRESET)
        snprintf(why->text, sizeof why->text, "connection reset by the pool before the %s",
                 ep.tls ? "TLS handshake" : "subscribe");
    else if (err == ETIMEDOUT)
        snprintf(why->text, sizeof why->text, "no answer within %d s", timeout_s);
    else
        snprintf(why->text, sizeof why->text, "%s", error_text(err));
}

void lookup_cause(int rc, Cause *why)
{
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
        snprintf(why->text, sizeof why->text, "name not found");
    else
        snprintf(why->text, sizeof why->text, "name lookup failed (%s)", gai_strerror(rc));
}

// Keep-alive probes after a minute of quiet, so that a pool host that has
// vanished is noticed within two minutes rather than the system's two hours.
void keep_alive(int fd)
{
    const int ON = 1, IDLE_S = 60, INTERVAL_S = 15, PROBES = 4;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &ON, sizeof ON);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &IDLE_S, sizeof IDLE_S);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &INTERVAL_S, sizeof INTERVAL_S);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &PROBES, sizeof PROBES);
}

// The stream addresses of host:port of ep into *list, for the caller to
// free; 0 with the cause.
int resolve(const Endpoint &ep, addrinfo **list, Cause *why)
{
    char port[16];  // a decimal int
    snprintf(port, sizeof port, "%d", ep.port);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    *list = nullptr;
    int rc = getaddrinfo(ep.host, port, &hints, list);
    if (rc == 0 && *list)
        return 1;
    if (*list)
        freeaddrinfo(*list);
    *list = nullptr;
    lookup_cause(rc != 0 ? rc : EAI_NODATA, why);
    return 0;
}

// A connected TCP socket to host:port of ep (a pool, or the proxy when
// to_proxy is set), blocking, or -1 with the cause of the last address's
// failure (empty when a stop was requested), each address given timeout_s.
int tcp_connect(const Endpoint &ep, int to_proxy, int timeout_s, Cause *why)
{
    addrinfo *list = nullptr;
    if (!resolve(ep, &list, why))
        return -1;
    int fd = -1;
    snprintf(why->text, sizeof why->text, "no address to connect to");
    for (addrinfo *a = list; a && fd < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            connect_cause(errno, ep, to_proxy, timeout_s, why);
            continue;
        }
        int err = connect_socket(s, a, timeout_s);
        if (err == 0) {
            fd = s;
            continue;
        }
        close(s);
        if (err == ECANCELED) {
            why->text[0] = '\0';
            break;
        }
        connect_cause(err, ep, to_proxy, timeout_s, why);
    }
    freeaddrinfo(list);
    if (fd >= 0)
        keep_alive(fd);
    return fd;
}

// The first address host resolves to, as numeric text, for a proxy that
// is given addresses; 0 with the cause.
int resolve_numeric(const Endpoint &ep, std::string *out, Cause *why)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(ep.host, nullptr, &hints, &list);
    char text[NI_MAXHOST];
    if (rc == 0 && list)
        rc = getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0,
                         NI_NUMERICHOST);
    if (list)
        freeaddrinfo(list);
    if (rc != 0 || !list) {
        lookup_cause(rc != 0 ? rc : EAI_NODATA, why);
        return 0;
    }
    out->assign(text);
    return 1;
}

// A socket tunnelled through the proxy to the endpoint of s, or -1 after
// the one line that says why (none on a stop): a failure of the proxy's
// own names the proxy, one of reaching the pool names the pool.
int proxy_connect(const PoolSession *s)
{
    const Endpoint &ep = s->ep;
    EndpointShown target = endpoint_shown(ep);
    Cause why;
    std::string host = ep.host;
    if (g_proxy.kind == PROXY_SOCKS5 && !resolve_numeric(ep, &host, &why)) {
        net_report_failure(ep, why.text, nullptr);
        return -1;
    }
    Endpoint hop = {};
    safe_copy(hop.host, sizeof hop.host, g_proxy.host);
    hop.port = g_proxy.port;
    int fd = tcp_connect(hop, 1, net_connect_timeout_s(s), &why);
    if (fd < 0) {
        if (why.text[0])
            proxy_report_failure(g_proxy, why.text, target.text);
        return -1;
    }
    char reason[256];  // a proxy's status line, escaped and cut, with words around it
    TunnelResult r = proxy_open_tunnel(fd, g_proxy, host.c_str(), ep.port,
                                       net_deadline_in_ms(1000 * net_answer_wait_s(s)), reason,
                                       sizeof reason);
    if (r == TUNNEL_OPEN)
        return fd;
    close(fd);
    if (r == TUNNEL_PROXY_FAILED) {
        proxy_report_failure(g_proxy, reason, target.text);
    } else if (r == TUNNEL_TARGET_FAILED) {
        char cause[sizeof reason + sizeof(ProxyShown) + 24];
        snprintf(cause, sizeof cause, "%s, says the proxy %s", reason,
                 proxy_shown(g_proxy).text);
        net_report_failure(ep, cause, nullptr);
    }
    return -1;
}

// The error queue's earliest entry (or the verification result) as text.
void tls_error_text(SSL *ssl, char *out, size_t size)
{
    unsigned long e = ERR_get_error();
    long verify = SSL_get_verify_result(ssl);
    if (e)
        ERR_error_string_n(e, out, size);
    else if (verify != X509_V_OK)
        snprintf(out, size, "%s", X509_verify_cert_error_string(verify));
    else
        snprintf(out, size, "connection closed by the server");
    ERR_clear_error();
}

enum HandshakeResult { HS_FAILED, HS_TIMED_OUT };

// Reasons of a failed handshake that mean the peer answered in plain text
// or hung up on the hello, as a plain Stratum port does.
const char *const PLAIN_PEER_REASONS[] = {"wrong version number", "packet length too long",
                                          "unexpected eof", "closed by the server",
                                          "record layer failure"};

const char *plain_port_hint(const char *reason)
{
    for (const char *r : PLAIN_PEER_REASONS)
        if (strstr(reason, r))
            return NET_HINT_PLAIN_PORT;
    return nullptr;
}

// A certificate that did not verify, in the verifier's words, and what to
// do about a pool with a certificate authority of its own.
void report_unverified(const Endpoint &ep, SSL *ssl)
{
    long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK)
        return;
    session_line(
            "[warn] %s: the pool's certificate did not verify: %s; if the pool uses a "
            "certificate authority of its own, give its certificate with --tls-ca FILE\n",
            Printable(ep.host).text, X509_verify_cert_error_string(result));
}

// Reports a failed handshake: the [warn] line first, then the TLS line.
void report_handshake(const Endpoint &ep, HandshakeResult hs, SSL *ssl, int wait_s)
{
    Printable host(ep.host);
    Cause why;
    char reason[256];  // OpenSSL error strings fit in 256 bytes
    if (hs == HS_FAILED) {
        tls_error_text(ssl, reason, sizeof reason);
        snprintf(why.text, sizeof why.text, "TLS handshake failed: %s", reason);
        net_report_failure(ep, why.text, plain_port_hint(reason));
        session_line("tls: handshake to %s failed: %s\n", host.text, reason);
        report_unverified(ep, ssl);
    } else if (hs == HS_TIMED_OUT) {
        snprintf(why.text, sizeof why.text, "no TLS answer within %d s", wait_s);
        net_report_failure(ep, why.text, NET_HINT_PLAIN_PORT);
        session_line("tls: handshake to %s timed out after %d s\n", host.text,
                wait_s);
    }
}

// Ends a TLS attempt that did not finish: nothing is ever sent on the
// socket in the clear.
void tls_abandon(PoolSession *s)
{
    SSL_free(s->ssl);
    s->ssl = nullptr;
    close(s->fd);
    s->fd = -1;
}

// A finished handshake whose certificate did not verify is refused.
int tls_verified(PoolSession *s)
{
    if (SSL_get_verify_result(s->ssl) == X509_V_OK)
        return 1;
    const Endpoint &ep = s->ep;
    net_report_failure(ep, "TLS certificate verification failed", nullptr);
    session_line("tls: certificate verification FAILED for %s (refusing to mine over this "
                 "connection)\n",
                 Printable(ep.host).text);
    report_unverified(ep, s->ssl);
    SSL_shutdown(s->ssl);
    return 0;
}

// Wraps the connected socket of s in a verified TLS session; on any failure
// the socket is closed and nothing is ever sent on it in the clear.
int tls_connect(PoolSession *s)
{
    if (!net_tls_start(s))
        return 0;
    int wait_s = net_answer_wait_s(s);
    NetDeadline d = net_deadline_in_ms(1000 * wait_s);
    for (;;) {
        NetTlsStep step = net_tls_step(s);
        if (step == TLS_STEP_DONE)
            return 1;
        if (step == TLS_STEP_FAILED)
            return 0;
        NetWait w = net_wait_fd(s->fd, step == TLS_STEP_WANT_READ ? POLLIN : POLLOUT, d);
        if (w == NET_READY)
            continue;
        if (w == NET_ERROR)
            report_handshake(s->ep, HS_FAILED, s->ssl, wait_s);
        else if (!net_stop_requested())
            report_handshake(s->ep, HS_TIMED_OUT, s->ssl, wait_s);
        tls_abandon(s);
        return 0;
    }
}

enum FillResult { FILL_READ, FILL_END, FILL_EXPIRED };

// Whatever the TLS session has, up to the buffer's room; waits for the
// socket outside the session lock.
FillResult tls_fill(PoolSession *s, const NetDeadline &d)
{
    for (;;) {
        NetRead r;
        {
            std::lock_guard<std::mutex> hold(s->tls_lock);
            r = net_read_some(s);
        }
        if (r == NET_READ_SOME || r == NET_READ_END)
            return r == NET_READ_SOME ? FILL_READ : FILL_END;
        NetWait w = net_wait_fd(s->fd, r == NET_READ_WANT_READ ? POLLIN : POLLOUT, d);
        if (w != NET_READY)
            return w == NET_EXPIRED ? FILL_EXPIRED : FILL_END;
    }
}

FillResult tcp_fill(PoolSession *s, const NetDeadline &d)
{
    for (;;) {
        if (d.bounded) {
            NetWait w = net_wait_fd(s->fd, POLLIN, d);
            if (w != NET_READY)
                return w == NET_EXPIRED ? FILL_EXPIRED : FILL_END;
        }
        NetRead r = net_read_some(s);
        if (r == NET_READ_SOME || r == NET_READ_END)
            return r == NET_READ_SOME ? FILL_READ : FILL_END;
    }
}

// Room after the unread bytes of in: an empty buffer starts over, and unread
// bytes that reach the end move to the start.
void make_room(ReadBuffer *in)
{
    if (in->start == in->end) {
        in->start = in->end = 0;
    } else if (in->end == int(sizeof in->bytes)) {
        memmove(in->bytes, in->bytes + in->start, size_t(in->end - in->start));
        in->end -= in->start;
        in->start = 0;
    }
}

// Reads one line as net_readline does, a buffer's worth per system call;
// -2 when the deadline passed first.
int read_line(PoolSession *s, char *buf, int *overflow, const NetDeadline &d)
{
    ReadBuffer &in = s->in;
    LineTake t = {};
    for (;;) {
        if (in.start == in.end) {
            FillResult r = s->ssl ? tls_fill(s, d) : tcp_fill(s, d);
            if (r != FILL_READ) {
                buf[t.kept] = '\0';
                return r == FILL_EXPIRED ? -2 : -1;
            }
            net_mark_read(s);
        }
        if (line_take(&in, buf, &t)) {
            if (t.overflow)
                *overflow = 1;
            return line_taken_length(t);
        }
    }
}

// Sends the whole text over TLS; a stalled peer fails the write after the
// usual wait limit rather than holding the session forever.
int tls_write_all(PoolSession *s, const char *text, size_t len)
{
    std::lock_guard<std::mutex> hold(s->tls_lock);
    NetDeadline d = net_deadline_in_ms(1000 * net_answer_wait_s(s));
    size_t sent = 0;
    while (sent < len) {
        ERR_clear_error();
        int r = SSL_write(s->ssl, text + sent, int(len - sent));
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        int err = SSL_get_error(s->ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            s->end_errno.store(err == SSL_ERROR_SYSCALL ? errno : 0);
            return 0;
        }
        if (net_wait_fd(s->fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d) != NET_READY)
            return 0;
    }
    return 1;
}

// Waits for room in the socket until d, so that a bounded write gives up on
// a peer that has stopped reading.
int tcp_write_all(PoolSession *s, const char *text, size_t len, const NetDeadline &d)
{
    size_t sent = 0;
    while (sent < len) {
        ssize_t r = send(s->fd, text + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            sent += size_t(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (net_wait_fd(s->fd, POLLOUT, d) != NET_READY)
                return 0;
        } else if (r == 0 || errno != EINTR) {
            s->end_errno.store(r < 0 ? errno : 0);
            return 0;
        }
    }
    return 1;
}

// A queue that would grow past its bound takes nothing: the connection has
// stopped taking what was written.
int queue_text(WriteQueue *out, const char *text, size_t len)
{
    if (out->bytes.size() + len > WRITE_QUEUE_MAX)
        return 0;
    out->bytes.append(text, len);
    return 1;
}

// A TLS write is bounded by the session's answer wait whatever tcp_d says;
// a connection its event loop writes takes the text into its queue.
int write_text(PoolSession *s, const char *text, const NetDeadline &tcp_d)
{
    size_t len = strlen(text);
    if (len == 0)
        return 1;
    protocol_dump('>', text, len);
    if (s->out.on)
        return queue_text(&s->out, text, len);
    return s->ssl ? tls_write_all(s, text, len) : tcp_write_all(s, text, len, tcp_d);
}

// What the socket takes of the queue now, without waiting: bytes sent, or
// 0 when it takes none now, -1 when the connection has ended.
long send_some(PoolSession *s, const std::string &bytes)
{
    if (!s->ssl) {
        ssize_t r = send(s->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return r > 0 ? long(r) : 0;
        s->end_errno.store(errno);
        return -1;
    }
    ERR_clear_error();
    int r = SSL_write(s->ssl, bytes.data(), int(bytes.size()));
    if (r > 0)
        return r;
    int err = SSL_get_error(s->ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return 0;
    s->end_errno.store(err == SSL_ERROR_SYSCALL ? errno : 0);
    return -1;
}

}  // namespace

int line_take(ReadBuffer *in, char *line, LineTake *t)
{
    const char *from = in->bytes + in->start;
    size_t ready = size_t(in->end - in->start);
    const char *nl = static_cast<const char *>(memchr(from, '\n', ready));
    size_t take = nl ? size_t(nl - from) : ready;
    size_t copy = std::min(take, size_t(NET_LINE_MAX - 1) - t->kept);
    memcpy(line + t->kept, from, copy);
    t->kept += copy;
    t->whole += take;
    in->start += int(take) + (nl ? 1 : 0);
    if (t->whole > size_t(NET_LINE_MAX - 1))
        t->overflow = 1;
    if (!nl)
        return 0;
    line[t->kept] = '\0';
    protocol_dump('<', line, t->kept);
    return 1;
}

int line_taken_length(const LineTake &t)
{
    return t.overflow ? int(std::min(t.whole, size_t(INT_MAX))) : int(t.kept);
}

NetRead net_read_some(PoolSession *s)
{
    ReadBuffer &in = s->in;
    make_room(&in);
    char *to = in.bytes + in.end;
    size_t room = sizeof in.bytes - size_t(in.end);
    if (s->ssl) {
        ERR_clear_error();
        int r = SSL_read(s->ssl, to, int(room));
        if (r > 0) {
            in.end += r;
            return NET_READ_SOME;
        }
        int err = SSL_get_error(s->ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            return err == SSL_ERROR_WANT_READ ? NET_READ_WANT_READ : NET_READ_WANT_WRITE;
        s->end_errno.store(err == SSL_ERROR_SYSCALL ? errno : 0);
        return NET_READ_END;
    }
    ssize_t r = read(s->fd, to, room);
    if (r > 0) {
        in.end += int(r);
        return NET_READ_SOME;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return NET_READ_WANT_READ;
    s->end_errno.store(r < 0 ? errno : 0);
    return NET_READ_END;
}

int net_resolve(const Endpoint &ep, addrinfo **list)
{
    Cause why;
    if (resolve(ep, list, &why))
        return 1;
    net_report_failure(ep, why.text, nullptr);
    return 0;
}

int net_connect_start(const addrinfo *a, int *err)
{
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    // A session's lines are small: a pool that stops reading is found out
    // from a full queue long before the kernel would hold megabytes for it,
    // as it may for a socket left to grow its buffer (a thousand of them).
    const int SEND_BUFFER = 32 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER, sizeof SEND_BUFFER);
    *err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (*err == 0 || *err == EINPROGRESS)
        return fd;
    close(fd);
    return -1;
}

int net_connect_outcome(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    if (err == 0)
        keep_alive(fd);
    return err;
}

void net_report_connect_failure(const Endpoint &ep, int err, int timeout_s)
{
    Cause why;
    connect_cause(err, ep, 0, timeout_s, &why);
    net_report_failure(ep, why.text, nullptr);
}

int net_tls_start(PoolSession *s)
{
    SSL_CTX *ctx = tls_trust_context();
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl || SSL_set_fd(ssl, s->fd) != 1 || !net_tls_identity(ssl, s->ep.host)) {
        net_report_failure(s->ep, "TLS could not be set up", nullptr);
        SSL_free(ssl);
        close(s->fd);
        s->fd = -1;
        return 0;
    }
    // Writes may take part of a line and be retried from a queue that has
    // moved meanwhile.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    set_nonblocking(s->fd, true);
    s->ssl = ssl;
    return 1;
}

NetTlsStep net_tls_step(PoolSession *s)
{
    ERR_clear_error();
    int r = SSL_connect(s->ssl);
    if (r == 1) {
        if (!tls_verified(s)) {
            tls_abandon(s);
            return TLS_STEP_FAILED;
        }
        session_line("tls: connection to %s verified OK (%s)\n", Printable(s->ep.host).text,
                     SSL_get_version(s->ssl));
        return TLS_STEP_DONE;
    }
    int err = SSL_get_error(s->ssl, r);
    if (err == SSL_ERROR_WANT_READ)
        return TLS_STEP_WANT_READ;
    if (err == SSL_ERROR_WANT_WRITE)
        return TLS_STEP_WANT_WRITE;
    report_handshake(s->ep, HS_FAILED, s->ssl, net_answer_wait_s(s));
    tls_abandon(s);
    return TLS_STEP_FAILED;
}

void net_tls_expired(PoolSession *s)
{
    report_handshake(s->ep, HS_TIMED_OUT, s->ssl, net_answer_wait_s(s));
    tls_abandon(s);
}

void net_watch_stop(const std::atomic<int32_t> *stop)
{
    g_stop_flag.store(stop);
}

int net_stop_requested()
{
    const std::atomic<int32_t> *stop = g_stop_flag.load();
    return stop && stop->load();
}

NetDeadline net_deadline_in_ms(int ms)
{
    return NetDeadline{true, monotonic_ms() + ms};
}

int net_connect_timeout_s(const PoolSession *s)
{
    return capped(g_waits.connect_timeout_s, s->caps.connect_s);
}

int net_answer_wait_s(const PoolSession *s)
{
    return capped(g_net_wait_s.load(), s->caps.answer_s);
}

void net_report_failure(const Endpoint &ep, const char *cause, const char *hint)
{
    session_line("[warn] %s: %s%s%s\n", endpoint_shown(ep).text, cause,
            hint ? "; " : "", hint ? hint : "");
}

void net_end_cause(const PoolSession *s, char *out, size_t size)
{
    int err = s->end_errno.load();
    // Through a proxy, either end of the tunnel may have closed it.
    const char *by = g_proxy.kind != PROXY_NONE ? "the pool or the proxy" : "the pool";
    if (err == 0)
        snprintf(out, size, "connection closed by %s", by);
    else if (err == ECONNRESET)
        snprintf(out, size, "connection reset by %s", by);
    else
        snprintf(out, size, "%s", error_text(err));
}

int net_text_looks_like_tls(const char *text)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(text);
    const unsigned char ALERT = 0x15, HANDSHAKE = 0x16, MAJOR_VERSION = 0x03;
    return (b[0] == ALERT || b[0] == HANDSHAKE) && b[1] == MAJOR_VERSION;
}

int net_tls_identity(SSL *ssl, const char *host)
{
    unsigned char addr[16];  // an IPv6 address, the larger form
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, host);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host) == 1 && X509_VERIFY_PARAM_set1_host(param, host, 0) == 1;
}

void net_mark_read(PoolSession *s)
{
    s->last_read_s.store(monotonic_whole_s());
}

int64_t net_silent_s(const PoolSession *s)
{
    return monotonic_whole_s() - s->last_read_s.load();
}

int net_connect(PoolSession *s)
{
    Cause why = {};
    int fd = g_proxy.kind != PROXY_NONE ? proxy_connect(s)
                                        : tcp_connect(s->ep, 0, net_connect_timeout_s(s), &why);
    if (fd < 0) {
        if (why.text[0])
            net_report_failure(s->ep, why.text, nullptr);
        return 0;
    }
    s->fd = fd;
    if (!s->ep.tls)
        return 1;
    return tls_connect(s);
}

int net_write(PoolSession *s, const char *text)
{
    return write_text(s, text, NetDeadline{false, 0});
}

int net_write_within(PoolSession *s, const char *text, int ms)
{
    return write_text(s, text, net_deadline_in_ms(ms));
}

void net_write_shared(PoolSession *s, const char *text)
{
    std::lock_guard<std::mutex> hold(s->write_lock);
    if (!net_write_within(s, text, 1000 * net_answer_wait_s(s)))
        net_shutdown(s);
}

NetFlush net_flush_queue(PoolSession *s)
{
    std::string &bytes = s->out.bytes;
    while (!bytes.empty()) {
        long sent = send_some(s, bytes);
        if (sent < 0)
            return FLUSH_FAILED;
        if (sent == 0)
            return FLUSH_WAITING;
        bytes.erase(0, size_t(sent));
    }
    return FLUSH_DONE;
}

int net_readline(PoolSession *s, char *buf, int *overflow)
{
    return read_line(s, buf, overflow, NetDeadline{false, 0});
}

int net_readline_until(PoolSession *s, char *buf, int *overflow, const NetDeadline &d)
{
    return read_line(s, buf, overflow, d);
}

void net_shutdown(PoolSession *s)
{
    if (s->fd >= 0)
        shutdown(s->fd, SHUT_RDWR);
}

void net_close(PoolSession *s)
{
    if (s->ssl) {
        std::lock_guard<std::mutex> hold(s->tls_lock);
        SSL_shutdown(s->ssl);
        SSL_free(s->ssl);
        s->ssl = nullptr;
    }
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    // What was read ahead belonged to this connection.
    s->in.start = s->in.end = 0;
}

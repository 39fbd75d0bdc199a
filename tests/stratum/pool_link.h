// The pool session of the transport, handshake, reader and submission
// tests, and connecting it (endpoint slot 0) to a test pool over plain TCP.
#pragma once
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "stratum/endpoints.h"
#include "stratum/handshake.h"
#include "stratum/net.h"
#include "stratum/pool_session.h"
#include "support/pool.h"
#include "util/text.h"

// The one session the tests connect, hand around and close.
inline PoolSession g_link;

// The handshake on g_link under this login.
inline int handshake_as(const char *worker, const char *password)
{
    safe_copy(g_link.worker, sizeof g_link.worker, worker);
    safe_copy(g_link.password, sizeof g_link.password, password);
    return do_subscribe_authorize(&g_link);
}

// One line of s, or -2 once ms milliseconds have passed or a stop is requested.
inline int net_readline_within(PoolSession *s, char *buf, int *overflow, int ms)
{
    return net_readline_until(s, buf, overflow, net_deadline_in_ms(ms));
}

// 1 when slot 0 is connected to pool (and is the session's slot).
inline int link_to_pool(const TestPool &pool, const char *host = "127.0.0.1")
{
    signal(SIGPIPE, SIG_IGN);
    snprintf(N.ep[0].host, sizeof N.ep[0].host, "%s", host);
    N.ep[0].port = pool.port();
    N.ep[0].tls = 0;
    pool_session_begin(&g_link, 0, N.ep[0], "w", "x");
    g_session_record.slot.store(0);
    return net_connect(&g_link);
}

// Bytes of a socket buffer kept small, so that a peer that never reads is
// found out after a few hundred lines.
inline constexpr int SMALL_SOCKET_BUFFER = 4096;

// A listener on loopback whose connection keeps a small receive buffer; -1
// when it cannot be made.
inline int small_buffer_listener(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SMALL_SOCKET_BUFFER, sizeof SMALL_SOCKET_BUFFER);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A peer that never reads: slot 0 connected over plain TCP to a small-buffer
// listener, with a small send buffer of its own, so that a few hundred lines
// fill both, the write wait limit cut to 1 s. Fills *listener and *peer (the
// accepted end); 1 on success.
inline int link_to_stalled_peer(int *listener, int *peer)
{
    int port = 0;
    *listener = small_buffer_listener(&port);
    if (*listener < 0)
        return 0;
    signal(SIGPIPE, SIG_IGN);
    snprintf(N.ep[0].host, sizeof N.ep[0].host, "127.0.0.1");
    N.ep[0].port = port;
    N.ep[0].tls = 0;
    pool_session_begin(&g_link, 0, N.ep[0], "w", "x");
    g_session_record.slot.store(0);
    if (net_connect(&g_link) != 1)
        return 0;
    setsockopt(g_link.fd, SOL_SOCKET, SO_SNDBUF, &SMALL_SOCKET_BUFFER, sizeof SMALL_SOCKET_BUFFER);
    *peer = accept(*listener, nullptr, nullptr);
    g_net_wait_s.store(1);
    return *peer >= 0;
}

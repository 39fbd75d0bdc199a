// Connects endpoint slot 0 to a test pool over plain TCP, for the tests of
// the handshake, the reader thread and share submission.
#pragma once
#include <signal.h>

#include <cstdio>

#include "stratum/endpoints.h"
#include "stratum/net.h"
#include "support/pool.h"

// 1 when slot 0 is connected to pool (and is the session's slot).
inline int link_to_pool(const TestPool &pool, const char *host = "127.0.0.1")
{
    signal(SIGPIPE, SIG_IGN);
    snprintf(N.ep[0].host, sizeof N.ep[0].host, "%s", host);
    N.ep[0].port = pool.port();
    N.ep[0].tls = 0;
    N.fd[0] = -1;
    g_ssl[0] = nullptr;
    g_slot.store(0);
    return net_connect(0);
}

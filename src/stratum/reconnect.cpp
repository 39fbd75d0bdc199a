#include "stratum/reconnect.h"

#include <atomic>

namespace {

// Written by the reader before it raises g_reconnect_req, read by the
// session loop only after it has taken the request.
std::atomic<int> g_reconnect_port{0};
std::atomic<int> g_reconnect_wait_s{0};
std::atomic<int> g_reconnect_req{0};

}  // namespace

int reconnect_wait_clamped(double seconds)
{
    if (!(seconds > 0))
        return 0;
    return seconds >= RECONNECT_WAIT_MAX_S ? RECONNECT_WAIT_MAX_S : int(seconds);
}

void reconnect_request(int port, int wait_s)
{
    g_reconnect_port.store(port);
    g_reconnect_wait_s.store(wait_s);
    g_reconnect_req.exchange(1);
}

int reconnect_pending()
{
    return g_reconnect_req.load();
}

int reconnect_take(int *port, int *wait_s)
{
    if (!g_reconnect_req.exchange(0))
        return 0;
    *port = g_reconnect_port.load();
    *wait_s = g_reconnect_wait_s.load();
    return 1;
}

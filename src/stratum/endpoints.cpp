#include "stratum/endpoints.h"

#include <cstdio>
#include <cstring>
#include <mutex>

EndpointTable N = {{}, 0};
char g_worker[256] = "";
char g_password[128] = "x";

namespace {
std::mutex g_ep_lock;  // guards port changes of N.ep against copies taken elsewhere
// The configured port of each redirected slot; 0 when the slot is not redirected.
int g_configured_port[ENDPOINTS_MAX] = {};

void set_port(int slot, int port)
{
    std::lock_guard<std::mutex> hold(g_ep_lock);
    N.ep[slot].port = port;
}
}  // namespace

Endpoint endpoint_from_url(const EndpointUrl &url)
{
    Endpoint ep = {};
    memcpy(ep.host, url.host, sizeof ep.host);
    ep.port = url.port;
    ep.tls = url.tls;
    ep.node = url.node;
    return ep;
}

void endpoint_redirect(int slot, int port)
{
    // Only the first redirect saves the port: 3333 sent to 4444, then 5555, still falls back to
    // 3333.
    if (g_configured_port[slot] == 0)
        g_configured_port[slot] = N.ep[slot].port;
    set_port(slot, port);
}

void endpoint_attempt_failed(int slot)
{
    if (g_configured_port[slot] == 0)
        return;
    set_port(slot, g_configured_port[slot]);
    g_configured_port[slot] = 0;
}

Endpoint endpoint_get(int slot)
{
    std::lock_guard<std::mutex> hold(g_ep_lock);
    return N.ep[slot];
}

const char *endpoint_worker(int slot)
{
    // The pointer refers to the table or global itself, not a copy.
    return N.ep[slot].worker[0] ? N.ep[slot].worker : g_worker;
}

const char *endpoint_password(int slot)
{
    return N.ep[slot].password[0] ? N.ep[slot].password : g_password;
}

EndpointShown endpoint_shown(const Endpoint &ep)
{
    // Only an IPv6 literal contains a colon; ::1 with port 3333 shows as [::1]:3333.
    int literal6 = strchr(ep.host, ':') != nullptr;
    EndpointShown shown;
    snprintf(shown.text, sizeof shown.text, "%s%s%s:%d", literal6 ? "[" : "",
             Printable(ep.host).text, literal6 ? "]" : "", ep.port);
    return shown;
}

#include "stratum/endpoints.h"

#include <cstring>

EndpointTable N = {{}, 0, {-1, -1}, {0}};
SSL *g_ssl[2] = {nullptr, nullptr};
SSL_CTX *g_ssl_ctx = nullptr;
char g_tls_ca_path[400] = "";
std::mutex g_wlock;
std::atomic<int> g_slot{0};

namespace {
std::mutex g_ep_lock;  // guards port changes of N.ep against copies taken elsewhere
}

EndpointSnapshot endpoints_save()
{
    EndpointSnapshot s;
    memcpy(s.ep, N.ep, sizeof s.ep);
    s.count = N.count;
    s.fd[0] = N.fd[0];
    s.fd[1] = N.fd[1];
    return s;
}

void endpoints_restore(const EndpointSnapshot &saved)
{
    memcpy(N.ep, saved.ep, sizeof N.ep);
    N.count = saved.count;
    N.fd[0] = saved.fd[0];
    N.fd[1] = saved.fd[1];
}

void endpoint_set_port(int slot, int port)
{
    std::lock_guard<std::mutex> hold(g_ep_lock);
    N.ep[slot].port = port;
}

Endpoint endpoint_get(int slot)
{
    std::lock_guard<std::mutex> hold(g_ep_lock);
    return N.ep[slot];
}

#include "stratum/endpoints.h"

#include <cstring>

EndpointTable N = {{}, 0, {-1, -1}, {0}};
SSL *g_ssl[2] = {nullptr, nullptr};
SSL_CTX *g_ssl_ctx = nullptr;
char g_tls_ca_path[400] = "";
std::mutex g_wlock;
std::atomic<int> g_slot{0};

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

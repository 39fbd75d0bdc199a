#include "stratum/tls_trust.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstring>

#include "util/text.h"

namespace {

// The bundle is written by tls_trust_set only (the option pass's --tls-ca),
// before anything connects. The context is made by the first TLS connect, on
// the thread that connects, and dropped by tls_trust_set.
char g_ca_path[TLS_CA_PATH_MAX + 1] = "";
SSL_CTX *g_context = nullptr;

}  // namespace

int tls_trust_set(const char *ca_path)
{
    if (strlen(ca_path) > size_t(TLS_CA_PATH_MAX))
        return 0;
    safe_copy(g_ca_path, sizeof g_ca_path, ca_path);
    SSL_CTX_free(g_context);
    g_context = nullptr;
    return 1;
}

const char *tls_trust_ca_path()
{
    return g_ca_path;
}

SSL_CTX *tls_trust_context()
{
    if (g_context)
        return g_context;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        fprintf(stderr, "tls: SSL_CTX_new failed\n");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A CA bundle that cannot be loaded trusts nothing rather than falling
    // back to the system store, which trusts more than the user asked for.
    if (g_ca_path[0] && SSL_CTX_load_verify_locations(ctx, g_ca_path, nullptr) != 1) {
        fprintf(stderr, "tls: could not load CA bundle '%s'\n", g_ca_path);
        ERR_clear_error();
    } else if (!g_ca_path[0]) {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    g_context = ctx;
    return ctx;
}

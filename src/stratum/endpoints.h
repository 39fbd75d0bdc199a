// The endpoint table N (primary and failover pool), its sockets, the login
// offered to them and the connection companions: TLS sessions and context,
// CA path, write lock, slot.
#pragma once
#include <atomic>
#include <mutex>
#include <openssl/ssl.h>

struct Endpoint {
    char host[128];  // name, IPv4 or IPv6 literal without brackets; 127 characters
    int port;
    int tls;
    int node;        // 1: a node's JSON-RPC over HTTP(S); 0: a Stratum pool
};

struct EndpointTable {
    Endpoint ep[2];  // primary, failover
    int count;
    int fd[2];
    std::atomic<int> connected;
};

extern EndpointTable N;
extern char g_worker[256];    // wallet.workername, 255 characters
extern char g_password[128];  // 127 characters
extern SSL *g_ssl[2];
extern SSL_CTX *g_ssl_ctx;
extern char g_tls_ca_path[400];  // CA bundle path, 399 characters; empty = default store
extern std::mutex g_wlock;       // serialises writes to the pool connection
extern std::atomic<int> g_slot;  // endpoint of the current session

// The configured part of N (endpoints, count and sockets), for code that
// must put the table back as it was.
struct EndpointSnapshot {
    Endpoint ep[2];
    int count;
    int fd[2];
};
EndpointSnapshot endpoints_save();
void endpoints_restore(const EndpointSnapshot &saved);

// Only the main thread writes N.ep; it changes a port while other threads run
// (a pool's reconnect request), so those threads read an endpoint by copy.
Endpoint endpoint_get(int slot);
// A pool's reconnect request: slot uses port from now on, until an attempt
// on it fails.
void endpoint_redirect(int slot, int port);
// An attempt on slot failed: a redirected slot goes back to its configured
// port, so a pool that named a dead port cannot strand the miner.
void endpoint_attempt_failed(int slot);

// The endpoint table N (the primary pool and up to seven failovers, tried in
// order) and the login offered to them. What belongs to one connection is
// its pool session's, which takes a copy of its endpoint; the slot a session
// mines on, and whether it is connected, are in its record.
#pragma once

#include "stratum/endpoint_url.h"
#include "util/text.h"

// Pools a run may fail over between: more than anyone lists, few enough to
// try in one cycle.
inline constexpr int ENDPOINTS_MAX = 8;

struct Endpoint {
    char host[128];  // name, IPv4 or IPv6 literal without brackets; 127 characters
    int port;
    int tls;
    int node;        // 1: a node's JSON-RPC over HTTP(S); 0: a Stratum pool
    char worker[256];    // this pool's own login, as g_worker; empty = g_worker
    char password[128];  // as g_password; empty = g_password
};

struct EndpointTable {
    Endpoint ep[ENDPOINTS_MAX];  // primary first, then the failovers in order
    int count;
};

// Filled by the option pass (--url, -o and the per-pool logins), the
// --config merge and the wizard's hand-over before mining starts;
// afterwards only the main thread writes it (endpoint_redirect), and others
// read by endpoint_get.
extern EndpointTable N;
// The login, written by the option pass, the --config merge and the
// wizard's hand-over before mining starts and only read afterwards, so the
// monitoring API's thread reads it without a lock.
extern char g_worker[256];    // wallet.workername, 255 characters
extern char g_password[128];  // 127 characters

// The endpoint a parsed URL names, with no login of its own.
Endpoint endpoint_from_url(const EndpointUrl &url);

// Only the main thread writes N.ep; it changes a port while other threads run
// (a pool's reconnect request), so those threads read an endpoint by copy.
Endpoint endpoint_get(int slot);
// A pool's reconnect request: slot uses port from now on, until an attempt
// on it fails.
void endpoint_redirect(int slot, int port);
// An attempt on slot failed: a redirected slot goes back to its configured
// port, so a pool that named a dead port cannot strand the miner.
void endpoint_attempt_failed(int slot);
// An endpoint as the miner's lines show it: host:port, an IPv6 literal in
// brackets, the host's unprintable bytes escaped.
struct EndpointShown {
    char text[sizeof(Printable<sizeof Endpoint::host>::text) + 16];
};
EndpointShown endpoint_shown(const Endpoint &ep);
// The login offered to slot: its own worker and password where it has them.
const char *endpoint_worker(int slot);
const char *endpoint_password(int slot);

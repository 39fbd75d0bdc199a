// The proxy every pool and node connection may go through (-x/--proxy):
// SOCKS5 with names resolved by korvalune (socks5://) or by the proxy
// (socks5h://), or an HTTP proxy's CONNECT (http://). The tunnel is opened
// on the connected socket before the pool's protocol starts, so TLS runs
// end to end through it with the same checks. A failure the proxy is to
// blame for is named as the proxy's; its credentials are never shown.
#pragma once
#include <cstddef>

#include "stratum/net.h"
#include "util/text.h"

enum ProxyKind { PROXY_NONE, PROXY_SOCKS5, PROXY_SOCKS5H, PROXY_HTTP };

struct Proxy {
    ProxyKind kind;
    char host[128];      // as Endpoint::host: 127 characters, without brackets
    int port;
    char user[256];      // percent-decoded, 255 bytes at most; never shown
    char password[256];  // likewise
    char url[1024];      // as given, credentials included: for the HTTP client only
};

// Written by the option pass (-x/--proxy) before any connection; only read
// after, by the transport and the node's HTTP client.
extern Proxy g_proxy;

// Reads a proxy URL into out: 1, or 0 with why.
int proxy_parse(const char *text, Proxy *out, const char **why);
// text with whatever stands between "://" and the last "@" replaced by
// "***", for a message about a value that did not parse.
void proxy_text_without_credentials(const char *text, char *out, size_t size);
// The proxy as lines show it: scheme://host:port, never the credentials.
struct ProxyShown {
    char text[sizeof(Printable<sizeof Proxy::host>::text) + 24];
};
ProxyShown proxy_shown(const Proxy &p);

enum TunnelResult {
    TUNNEL_OPEN,
    TUNNEL_PROXY_FAILED,   // the proxy's own fault: why says what it did
    TUNNEL_TARGET_FAILED,  // the proxy could not reach the target: why says so
    TUNNEL_STOPPED,        // a stop was requested
};
// Asks the proxy p, connected on the blocking socket fd, for a tunnel to
// host:port (for socks5://, host is already an address literal), waiting
// for the proxy until d. Reads nothing beyond the proxy's answer.
TunnelResult proxy_open_tunnel(int fd, const Proxy &p, const char *host, int port,
                               const NetDeadline &d, char *why, size_t size);

// A SOCKS5 reply code other than success (1..8 and unknown ones), as
// why: TUNNEL_TARGET_FAILED when it says the target could not be reached,
// else TUNNEL_PROXY_FAILED.
TunnelResult proxy_socks_refusal(int code, char *why, size_t size);
// An HTTP proxy's answer to CONNECT other than 2xx, with its status line
// (or just "HTTP status") as shown: a 5xx gateway answer says the target
// could not be reached; 407 asks for (or refused) the login.
TunnelResult proxy_http_refusal(long status, int with_login, const char *shown, char *why,
                                size_t size);

// "[warn] proxy scheme://host:port: cause (connecting to target)".
void proxy_report_failure(const Proxy &p, const char *cause, const char *target);

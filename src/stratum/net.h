// The pool transport: bounded connect over TCP or verified TLS (never a
// plain-text fallback), whole-line writes and one-line reads.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

// Line buffer size: 8191 bytes of line and a NUL.
inline constexpr int NET_LINE_MAX = 8192;

// Seconds a TLS handshake or a handshake answer may take (30; tests shorten it).
extern std::atomic<int> g_net_wait_s;

// Connects N.ep[slot]; 1 when connected (and for TLS verified), else 0.
int net_connect(int slot);
// Writes the whole text; 1 when everything was written.
int net_write(int slot, const char *text);
// As net_write, but gives up after ms milliseconds (a TLS write after
// g_net_wait_s, as always) or once g_stop is set: for the reader thread,
// which must not wait forever on a pool that sends without reading.
int net_write_within(int slot, const char *text, int ms);
// Reads one line into buf (NET_LINE_MAX bytes); its length, or -1 at end of
// stream. Sets *overflow to 1 when bytes of an over-long line were dropped.
int net_readline(int slot, char *buf, int *overflow);
// As net_readline, but gives up with -2 after ms milliseconds or once g_stop is set.
int net_readline_within(int slot, char *buf, int *overflow, int ms);
// What the server certificate must match for host: an IP literal as an
// address (no server name sent), a name as the server name, matched exactly
// or through a whole-label wildcard only. 1 when set.
int net_tls_identity(SSL *ssl, const char *host);
// Shuts the socket down both ways, which ends a blocked read on it.
void net_shutdown(int slot);
// Frees the TLS session (if any) and closes the socket of slot.
void net_close(int slot);
// Records that a byte arrived now.
void net_mark_read();
// Seconds since the last byte arrived (or since the last net_mark_read).
int64_t net_silent_s();

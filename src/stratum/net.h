// The pool transport: bounded connect over TCP or verified TLS (never a
// plain-text fallback), whole-line writes and one-line reads.
#pragma once

// Line buffer size: 8191 bytes of line and a NUL.
inline constexpr int NET_LINE_MAX = 8192;

// Connects N.ep[slot]; 1 when connected (and for TLS verified), else 0.
int net_connect(int slot);
// Writes the whole text; 1 when everything was written.
int net_write(int slot, const char *text);
// Reads one line into buf (NET_LINE_MAX bytes); its length, or -1 at end of
// stream. Sets *overflow to 1 when bytes of an over-long line were dropped.
int net_readline(int slot, char *buf, int *overflow);
// Shuts the socket down both ways, which ends a blocked read on it.
void net_shutdown(int slot);
// Frees the TLS session (if any) and closes the socket of slot.
void net_close(int slot);

// The pool transport: bounded connect over TCP or verified TLS (never a
// plain-text fallback), whole-line writes and one-line reads, each on the
// connection of one pool session.
#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "stratum/pool_session.h"

// Seconds a TLS handshake or a handshake answer may take (30): written by the
// option pass (--connect-timeout) before anything connects, and by tests that
// shorten it; a session that must wait less caps it in its own record.
extern std::atomic<int> g_net_wait_s;

// The flag whose setting ends every bounded wait at once (the process's stop
// request). Until one is given, waits end only at their deadlines.
void net_watch_stop(const std::atomic<int32_t> *stop);
// 1 once the watched flag is set.
int net_stop_requested();

// A wait limit, set where a wait begins and checked by every read under it:
// unbounded, or the millisecond of the monotonic clock after which waiting stops.
struct NetDeadline {
    bool bounded;
    int64_t at_ms;
};
NetDeadline net_deadline_in_ms(int ms);

enum NetWait { NET_READY, NET_ERROR, NET_EXPIRED };
// Waits for events on fd, in steps of at most half a second; a bounded wait
// ends at its deadline or as soon as a stop is requested.
NetWait net_wait_fd(int fd, short events, const NetDeadline &d);

// Connects s to the endpoint it began with; 1 when connected (and for TLS
// verified), else 0, after one [warn] line naming host:port and the cause
// (none when a stop was requested).
int net_connect(PoolSession *s);
// Writes the whole text; 1 when everything was written.
int net_write(PoolSession *s, const char *text);
// As net_write, but gives up after ms milliseconds (a TLS write after
// g_net_wait_s) or once a stop is requested: for the reader thread,
// which must not wait forever on a pool that sends without reading.
int net_write_within(PoolSession *s, const char *text, int ms);
// Sends text from a thread that shares the session's connection (a share, a
// reply to the pool, the difficulty suggestion): under the session's write
// lock and within g_net_wait_s. A line that cannot go out whole may be partly on the wire
// already, so the connection is shut down, which ends the session.
void net_write_shared(PoolSession *s, const char *text);
// Reads one line into buf (NET_LINE_MAX bytes); its length, or -1 at end of
// stream. Sets *overflow to 1 when bytes of an over-long line were dropped;
// the length returned is then the whole line's (at most INT_MAX).
int net_readline(PoolSession *s, char *buf, int *overflow);
// As net_readline, but gives up with -2 at the deadline or once a stop is
// requested. At the end of the stream buf holds the bytes of the unfinished
// line, terminated.
int net_readline_until(PoolSession *s, char *buf, int *overflow, const NetDeadline &d);
// Why the last read or write of s met the end of its stream, as a person
// reads it.
void net_end_cause(const PoolSession *s, char *out, size_t size);
// 1 when text opens like a TLS record (a handshake or an alert): the peer
// speaks TLS to a plain connection.
int net_text_looks_like_tls(const char *text);
// Hints for a peer that plainly speaks the other protocol.
inline constexpr char NET_HINT_TLS_PORT[] = "is this a TLS port? use stratum+ssl:// or --tls";
inline constexpr char NET_HINT_PLAIN_PORT[] = "is this a plain port?";
// One "[warn] host:port: cause" line, with "; hint" when hint is not null.
void net_report_failure(const Endpoint &ep, const char *cause, const char *hint);
// The seconds a connect of s may take, and an answer on it (a TLS
// handshake, a write, a handshake answer): the run's, or the session's caps
// where those are shorter.
int net_connect_timeout_s(const PoolSession *s);
int net_answer_wait_s(const PoolSession *s);
// What the server certificate must match for host: an IP literal as an
// address (no server name sent), a name as the server name, matched exactly
// or through a whole-label wildcard only. 1 when set.
int net_tls_identity(SSL *ssl, const char *host);
// Shuts the socket down both ways, which ends a blocked read on it.
void net_shutdown(PoolSession *s);
// Frees the TLS session (if any) and closes the socket of s.
void net_close(PoolSession *s);
// Records that a byte arrived now.
void net_mark_read(PoolSession *s);
// Seconds since the last byte arrived (or since the last net_mark_read).
int64_t net_silent_s(const PoolSession *s);

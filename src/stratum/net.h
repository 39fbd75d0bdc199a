// The pool transport: bounded connect over TCP or verified TLS (never a
// plain-text fallback), whole-line writes and one-line reads, each on the
// connection of one pool session.
#pragma once
#include <netdb.h>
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
// Writes the whole text; 1 when everything was written (or, for a session
// whose write queue is on, queued).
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
// The steps of a connection for a loop that serves many without waiting on
// any: a name looked up, a connect started and its outcome taken once the
// socket is writable, a TLS handshake run a step at a time, queued lines
// written as the socket takes them. Each failure is worded as the blocking
// connect words it.
// The stream addresses of ep into *list (freed by the caller with
// freeaddrinfo); 0 after the [warn] line.
int net_resolve(const Endpoint &ep, addrinfo **list);
// A non-blocking socket with a connect to a begun: the socket, *err 0 when
// it connected at once and EINPROGRESS while it completes; else -1 and *err
// the cause.
int net_connect_start(const addrinfo *a, int *err);
// Once such a socket is writable: 0 when it connected (keep-alive is then
// on), else the connect's error.
int net_connect_outcome(int fd);
// The [warn] line for a connect to ep that failed with err (ETIMEDOUT after
// timeout_s).
void net_report_connect_failure(const Endpoint &ep, int err, int timeout_s);
// Wraps the connected socket of s in a TLS session to be shaken hands on,
// with the same trust and identity checks as every connection, the socket
// non-blocking from now on; 0 (the socket closed) when it cannot be made.
int net_tls_start(PoolSession *s);
enum NetTlsStep { TLS_STEP_DONE, TLS_STEP_WANT_READ, TLS_STEP_WANT_WRITE, TLS_STEP_FAILED };
// One step of the handshake: done (verified, with its line), waiting for the
// socket to read or write, or failed, after its lines, with the session
// freed and the socket closed, so nothing is ever sent on it in the clear.
NetTlsStep net_tls_step(PoolSession *s);
// A handshake that did not finish within the answer wait: reported, the
// session freed and the socket closed.
void net_tls_expired(PoolSession *s);
enum NetRead { NET_READ_SOME, NET_READ_WANT_READ, NET_READ_WANT_WRITE, NET_READ_END };
// One read into the room after the unread bytes of s->in (moved to its
// start when they reach its end): some bytes, none until the socket can be
// read (or for TLS written), or the end of the stream, with end_errno set.
// Waits only on a blocking socket.
NetRead net_read_some(PoolSession *s);
enum NetFlush { FLUSH_DONE, FLUSH_WAITING, FLUSH_FAILED };
// Writes what the socket takes of the write queue of s now: all of it,
// some (the rest waits for room), or none because the connection ended.
NetFlush net_flush_queue(PoolSession *s);

// A line taken from a read buffer piece by piece, as its bytes arrive.
struct LineTake {
    size_t kept;   // bytes of it in the line buffer
    size_t whole;  // bytes of it in all
    int overflow;  // longer than a line may be: the bytes past the first
                   // NET_LINE_MAX - 1 were dropped
};
// Moves the bytes up to the next line feed, or all there are, from in into
// line (NET_LINE_MAX bytes) after the t->kept already there; 1 when the
// line is whole, and then terminated.
int line_take(ReadBuffer *in, char *line, LineTake *t);
// The length a whole line is reported with: its own, or an over-long
// line's whole length (at most INT_MAX).
int line_taken_length(const LineTake &t);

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

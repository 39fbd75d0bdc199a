// The subscribe/authorize handshake that turns a fresh connection into a
// mining session: extranonce1, extranonce2 size, worker authorization. One
// set of steps, driven line by line, serves the blocking handshake of a
// session that owns its thread and the event loop of many sessions.
#pragma once
#include "stratum/pool_session.h"

// Where a handshake stands: waiting for the subscribe's answer, for the
// authorize's, done, or failed (after the lines that say why).
enum HandshakeStage { HANDSHAKE_SUBSCRIBE, HANDSHAKE_AUTHORIZE, HANDSHAKE_DONE, HANDSHAKE_FAILED };

// Sends what opens the handshake on the connection of s (the version
// rolling offer, whose answer is not waited for, and the subscribe); the
// stage it is then in.
HandshakeStage handshake_open(PoolSession *s);
// One line of len bytes read in stage (overflow: longer than a line may
// be, and drained): the awaited answer is judged, and a good subscribe
// answer sends the authorize; every other JSON line is kept in s->early.
// Returns the stage then. Each stage's answer may take the session's
// answer wait (net_answer_wait_s) from the stage's start.
HandshakeStage handshake_take(PoolSession *s, HandshakeStage stage, const char *line, int len,
                              int overflow);
// The connection ended in stage, partial the bytes of the unfinished line:
// reported, pointing at a TLS port where the bytes or the silence say so.
void handshake_ended(PoolSession *s, HandshakeStage stage, const char *partial);
// The answer of stage did not come within the answer wait: reported,
// unless a stop was requested.
void handshake_expired(PoolSession *s, HandshakeStage stage);

// 1 when subscribed and authorized with the session's login on its
// connection, else 0. Every other line the pool sent before the answers is
// kept in s->early, in order, for the reader thread.
int do_subscribe_authorize(PoolSession *s);

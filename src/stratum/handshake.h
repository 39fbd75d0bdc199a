// The subscribe/authorize handshake that turns a fresh connection into a
// mining session: extranonce1, extranonce2 size, worker authorization.
#pragma once
#include "stratum/pool_session.h"

// 1 when subscribed and authorized with the session's login on its
// connection, else 0. Every other line the pool sent before the answers is
// kept in s->early, in order, for the reader thread.
int do_subscribe_authorize(PoolSession *s);

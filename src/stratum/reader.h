// The reader thread: the only reader of the pool connection during a
// session; and what becomes of each line read after a handshake, wherever
// it is read.
#pragma once
#include "stratum/pool_session.h"

// A line read after the handshake: dispatched, or, when it was longer than
// a line may be (overflow; len its whole length), named and passed over.
void dispatch_or_drop(PoolSession *s, const char *line, int len, int overflow);
// Thread body; its argument is the session's PoolSession. Dispatches the
// lines kept by the handshake, then reads and dispatches lines until the
// connection ends, then clears the session record's connected. Returns null.
void *net_reader_fn(void *session);

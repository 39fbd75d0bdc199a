// The reader thread: the only reader of the pool connection during a session.
#pragma once

// Thread body; its argument is the session's PoolSession. Dispatches the
// lines kept by the handshake, then reads and dispatches lines until the
// connection ends, then clears N.connected. Returns null.
void *net_reader_fn(void *session);

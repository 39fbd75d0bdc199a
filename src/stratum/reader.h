// The reader thread: the only reader of the pool connection during a session.
#pragma once

// Thread body; reads and dispatches lines until the connection ends, then
// clears N.connected. Its argument is ignored; returns null.
void *net_reader_fn(void *arg);

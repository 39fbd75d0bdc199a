// --protocol-dump: every line sent to or received from the pool, shown on
// standard error as "[net] > line" and "[net] < line", escaped so that pool
// text cannot drive the terminal, with the login's password as "***".
#pragma once
#include <cstddef>

// Turns the dump on; for the main thread before any connection.
void protocol_dump_enable();
// Shows one line of len bytes (a trailing line feed is left out) when the
// dump is on; direction is '>' for sent, '<' for received.
void protocol_dump(char direction, const char *line, size_t len);

// What the reader thread does with one complete pool line: new jobs,
// difficulty and extranonce changes, and the answers to share submissions.
#pragma once

// Dispatches one line of len bytes (already known not to be over-long).
void dispatch_pool_line(const char *line, int len);

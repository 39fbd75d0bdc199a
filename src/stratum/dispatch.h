// What the reader thread does with one complete pool line: new jobs,
// difficulty and extranonce changes, and the answers to share submissions.
#pragma once
#include "json/reader.h"
#include "stratum/pool_session.h"

// Dispatches one line of len bytes (already known not to be over-long) that
// arrived on the connection of s.
void dispatch_pool_line(PoolSession *s, const char *line, int len);
// Dispatches the lines the handshake kept, in order, and forgets them.
void dispatch_early_lines(PoolSession *s);
// The pool's words for a refusal: [code, "reason", ...], {"message":
// "reason"}, a plain text, or else the "reject-reason" beside the error;
// null when it gave none.
const char *failure_reason(const JsonValue *root, const JsonValue *error);

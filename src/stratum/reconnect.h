// A pool's client.reconnect, handed from the reader thread to the session
// loop: the port to use next for the same host and the wait before it.
#pragma once
#include "stratum/waits.h"

// The longest wait a pool may ask for (10 minutes), and the wait when it
// names none (the usual pause after a session).
inline constexpr int RECONNECT_WAIT_MAX_S = 600;
inline constexpr int RECONNECT_WAIT_DEFAULT_S = PRODUCTION_WAITS.retry_after_session_s;

// Whole seconds from 0 to RECONNECT_WAIT_MAX_S; a NaN or negative wait is 0.
int reconnect_wait_clamped(double seconds);
// Reader thread: asks the session loop to end the session and reconnect.
void reconnect_request(int port, int wait_s);
// 1 while a request waits to be taken.
int reconnect_pending();
// Session loop, after teardown: 1 and the request's port and wait when one
// was made (which it clears), else 0.
int reconnect_take(int *port, int *wait_s);

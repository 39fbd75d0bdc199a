// A pool's client.reconnect, handed from the reader thread to the session
// loop: the port to use next for the same host and the wait before it.
#pragma once
#include <atomic>

#include "stratum/waits.h"

// The longest wait a pool may ask for (10 minutes), and the wait when it
// names none (the usual pause after a session).
inline constexpr int RECONNECT_WAIT_MAX_S = 600;
inline constexpr int RECONNECT_WAIT_DEFAULT_S = PRODUCTION_WAITS.retry_after_session_s;

// Whole seconds from 0 to RECONNECT_WAIT_MAX_S; a NaN or negative wait is 0.
int reconnect_wait_clamped(double seconds);
// One session's request. The reader writes port and wait before it raises
// pending; the session loop reads them only after it has taken the request.
struct ReconnectRequest {
    std::atomic<int> port;
    std::atomic<int> wait_s;
    std::atomic<int> pending;
};

// Clears the request, before the session's threads start.
void reconnect_clear(ReconnectRequest *r);
// Reader thread: asks the session loop to end the session and reconnect.
void reconnect_request(ReconnectRequest *r, int port, int wait_s);
// 1 while a request waits to be taken.
int reconnect_pending(const ReconnectRequest *r);
// Session loop, after teardown: 1 and the request's port and wait when one
// was made (which it clears), else 0.
int reconnect_take(ReconnectRequest *r, int *port, int *wait_s);

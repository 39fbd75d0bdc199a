// What one mining session has done, for the monitoring API's and the
// end-of-run summary's list of sessions: the counters of its state, and
// beside them its endpoint, connection, the pool's reasons and its credit,
// the shares it lost or dropped; and the login each of several sessions
// side by side offers. A run of one session has one record over all its
// connections; the process-wide figures stay the totals.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mining/state.h"
#include "stratum/inject.h"
#include "stratum/share_credit.h"
#include "stratum/verdict.h"

struct SessionRecord {
    // Its accepted, rejected, stale and duplicate shares, blocks, mask and
    // job: set by its owner before the record is listed.
    MiningState *state = &G;
    int32_t number = 1;                    // as its lines and the lists show it
    std::atomic<int32_t> slot{0};          // endpoint of its current or last connection
    std::atomic<int32_t> connected{0};     // 1 while a connection of it mines
    std::atomic<uint64_t> connections{0};  // begun; every one after the first a reconnection
    std::atomic<uint64_t> lost{0};         // submissions never answered
    std::atomic<uint64_t> dropped{0};      // shares found but not submitted before it ended
    ReasonRing reasons;                    // the pool's latest refusals
    CreditBook credit;                     // what the pool credited, rejections by folded reason
    // The pool's answers to its wrong shares sent on purpose: set by its
    // owner before its pool source starts; null for the run's own record.
    InjectCounts *injected = nullptr;
};

// The record of a run of one session: handed to the monitor by the session
// frame, which writes its endpoint, connections and dropped shares; the
// pool's dispatcher and verdict book write its verdicts, and the pool's
// reader clears connected when its connection ends.
extern SessionRecord g_session_record;

// A connection of it starts mining; counted among its connections.
void session_record_connected(SessionRecord *r);
uint64_t session_record_reconnects(const SessionRecord *r);

// The login session n (1 and up) of several side by side offers, from the
// login base they share, into out (size bytes): every "{n}" in base becomes
// n; a base without one gets n appended, after a '.' when base has none (a
// wallet alone: "bc1q....3"), else after a '-' (a worker name of its own:
// "bc1q....rig-3"), so no two sessions share a login. 0 when the name had
// to be cut to fit, as then two might.
int session_worker_name(const char *base, int n, char *out, size_t size);

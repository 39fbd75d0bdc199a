// Many pool sessions from one process: N members, each a pool source of its
// own (its connection and login, its mining state, verdicts, reconnects and
// failover over the endpoint list), all served by one event loop on the
// caller's thread, never a thread per session. Members open at a bounded
// pace (the ramp) and reconnect after a jittered pause, so a pool restart is
// not met by every session in the same millisecond. Their lines carry their
// session number.
#pragma once
#include <netdb.h>

#include <cstdint>

#include "mining/run_goal.h"
#include "mining/state.h"
#include "stratum/endpoints.h"
#include "stratum/pool_settings.h"

// The most sessions one process runs side by side.
inline constexpr int FLEET_MAX = 1000;

struct FleetMember;
struct SessionRecord;
struct InjectCounts;

struct FleetSettings {
    int sessions;          // 2..FLEET_MAX
    double ramp_per_s;     // connection attempts a second, over all members
    PoolSettings pool;     // the run's, for every member
    RunGoal goal;          // the run's: no share beyond it is sent, over all members
};

// The addresses of one endpoint, looked up at most once in a while rather
// than for every member's attempt (a lookup blocks the loop).
struct FleetAddresses {
    addrinfo *list;        // null before the first lookup that found any
    int64_t looked_up_ms;  // the last lookup, found or not; 0 before the first
    int port;              // the endpoint's port list was looked up for
};

struct Fleet {
    FleetMember *members;   // count of them, member i in lane i
    MiningState **states;   // each member's state, lane order: what the workers serve
    SessionRecord **records;  // each member's record, lane order: what the API lists
    InjectCounts *injected;   // each member's answers to its wrong shares; null when none are sent
    int count;
    int epoll_fd;
    RunGoal goal;
    double ramp_per_s;
    double ramp_credit;     // attempts the ramp allows now
    int64_t ramp_ms;        // when the credit was last added to
    int64_t housekeeping_ms;  // the last once-a-second look at every member
    uint64_t jitter;        // the state of the pauses' random spread
    FleetAddresses addresses[ENDPOINTS_MAX];
};

// Makes the members, none connected yet, and the event loop; 0 after an
// error: line when the loop cannot be made.
int fleet_open(Fleet *f, const FleetSettings &settings);
// One pass of the loop: attempts the ramp allows, the sockets that are
// ready within wait_ms served (connects, TLS and login steps, lines),
// queued shares sent to the sessions they were found for, what is queued
// written as the sockets take it, and sessions that are over (closed,
// silent, not reading, asked to reconnect, RESTART) ended for a jittered
// pause.
void fleet_pass(Fleet *f, int wait_ms);
// Closes every connection, for the end of the run.
void fleet_close(Fleet *f);
// Writes the members' figures, summed, into totals, the state every display
// of the run reads (statistics, API, summary, goal): hashes, verdicts,
// blocks, the mean difficulty of the sessions mining, whether any has a job.
void fleet_totals(const Fleet *f, MiningState *totals);
// Where the run stands against its goal: the acceptances of every member
// and their submissions still open.
GoalProgress fleet_goal_progress(const Fleet *f);

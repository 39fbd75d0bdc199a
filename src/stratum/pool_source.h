// A pool as the session frame's job source: one Stratum connection at a
// time, its login, the reader thread that takes its jobs and difficulties,
// the shares sent to it and the pauses after its refusals. The steps of a
// session are also given one by one, for a loop that runs many sessions of
// its own on one thread (see stratum/fleet.h).
#pragma once
#include <pthread.h>

#include "mining/loss_report.h"
#include "mining/run_goal.h"
#include "mining/session_source.h"
#include "stratum/inject_session.h"
#include "stratum/pool_session.h"
#include "stratum/pool_settings.h"
#include "stratum/share_rate.h"

struct PoolSource {
    PoolSession session;    // the connection now open, made fresh for every attempt
    MiningState *state;     // the one the sessions mine in, handed by the frame
    SessionRecord *record;  // where the sessions' figures go, handed with it
    PoolSettings settings;  // the run's, for every session
    RunGoal goal;           // the run's: no share beyond it is sent
    ShareRate rate_cap;     // the shares sent, over all sessions, against the cap
    pthread_t reader;
    int reader_started;
    int refused_pause_s;    // the pause after the last refused login; 0 after a login taken
    int went_silent;        // the session ended on the pool's silence
    LossReport outside_mask;  // shares rolled under a mask the pool has since narrowed
    GoalProgress before;      // the run's accepted shares and blocks when the session began
    InjectSession *inject;    // the wrong shares its sessions send; null when none are asked for
};

// The hooks that drive src; src starts with the run's settings and goal,
// mines in state, notes its figures in record and has no connection.
JobSource pool_source(PoolSource *src, const PoolSettings &settings, const RunGoal &goal,
                      MiningState *state, SessionRecord *record);

// The steps, each given the source of one session.
// src starts with these settings and goal, mines in state, notes its
// figures in record and has no connection.
void pool_source_init(PoolSource *src, const PoolSettings &settings, const RunGoal &goal,
                      MiningState *state, SessionRecord *record);
// Makes the session fresh for an attempt on the endpoint at slot, with that
// endpoint's login.
void pool_attempt_begin(PoolSource *src, int slot);
// After the login was taken: the difficulty suggestion goes out.
void pool_logged_in(PoolSource *src);
// After the login failed and the connection was closed: the pause before
// the next attempt, and *why the failure as the run's history records it
// (null when a pool that hung up on mining.configure is asked again at once
// without it).
int pool_login_failed(PoolSource *src, const char **why);
// Says it is connected and sets the session's first share target, its use
// of block candidates and its starting figures, before any line after the
// handshake is dispatched.
void pool_mining_begin(PoolSource *src);
// A session in which nothing at all arrives for the silence limit is given
// up, with its line: the pool host may have vanished or its process hung
// with the connection open.
int pool_went_silent(const PoolSession *s);
// Sends share to the session unless it is not the session's own (counted
// in shares), was sent before, rolled outside the mask the pool grants now
// (dropped and counted), the run's goal could do without it or the share
// rate cap takes it. run is where the whole run stands against the goal
// when several sessions share it, null to judge by this session's own
// figures. 1 when it was sent.
int pool_share_offer(PoolSource *src, SessionShares *shares, const FoundShare &share,
                     const GoalProgress *run);
// Why the session ended, as the run's history records it.
const char *pool_end_reason(const PoolSource *src);
// After a session not ended by a stop, its connection closed: the shares
// still waiting for a verdict are given up; then the pause a pool's
// reconnect request asked for, whose port the endpoint keeps while it
// serves, or the usual one, with its line.
int pool_pause_after_session(PoolSource *src);

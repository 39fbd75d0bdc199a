// A pool as the session frame's job source: one Stratum connection at a
// time, its login, the reader thread that takes its jobs and difficulties,
// the shares sent to it and the pauses after its refusals.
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
    InjectSession inject;     // the wrong shares its sessions send, counted for the run
};

// The hooks that drive src; src starts with the run's settings and goal,
// mines in state, notes its figures in record and has no connection.
JobSource pool_source(PoolSource *src, const PoolSettings &settings, const RunGoal &goal,
                      MiningState *state, SessionRecord *record);

// What the command line and the config file set for every pool session of
// a run: the starting difficulty, version rolling, which block-only hashes
// go to the pool, the cap on shares sent and the wrong shares sent on
// purpose.
#pragma once
#include "stratum/inject.h"

// The cap on shares a second unless --max-share-rate sets one.
inline constexpr double SHARE_RATE_DEFAULT = 50;

struct PoolSettings {
    double difficulty = 0;       // --difficulty: until the pool sets one; 0 for 1
    int version_rolling = 1;     // 0 after --no-version-rolling: nothing is offered
    // --submit-network-only: a job's first hash that meets only the network
    // target is sent, for a server that takes such hashes.
    int submit_network_only = 0;
    double max_share_rate = SHARE_RATE_DEFAULT;  // --max-share-rate; 0 for no cap
    InjectPlan inject;           // --inject: wrong shares sent beside the real ones
};

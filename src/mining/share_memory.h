// The shares submitted lately: a share that workers find a second time (a
// one-byte extranonce2 comes round again after 256 values on a long job) is
// recognised here and not sent to the pool twice.
#pragma once
#include "mining/share_queue.h"

// Shares remembered. Far more than a pool lets one worker find on one job
// at any sensible difficulty; the oldest are forgotten first.
inline constexpr int SHARE_MEMORY_PLACES = 4096;

// 1 when the same share (session lane, job, ntime, extranonce2, nonce,
// rolled bits) is among the ones
// remembered; otherwise remembers it and returns 0. For the submitting
// thread only.
int share_submitted_before(const FoundShare &share);

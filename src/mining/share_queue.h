// The found-share queue: workers put complete shares in, the submitter takes
// them out in order. Bounded, lock-free, never exposes a half-written entry.
#pragma once
#include <cstdint>

#include "mining/state.h"

// Places for found shares. At difficulty 1/65536 one hash in 65536 is a
// share: 15 cores at about 4.4 MH/s each find about a thousand a second,
// some twenty per 20 ms poll of the submitter, so 16384 places ride out a
// submitter stalled for many seconds. A power of two, for the index mask.
inline constexpr int SHARE_QUEUE_PLACES = 16384;

struct FoundShare {
    char job_id[JOB_ID_MAX + 1];    // the job's id whole, and a NUL
    char ntime_hex[9];              // 8 characters and a NUL
    char en2_hex[2 * EN2_MAX + 1];  // two digits per extranonce2 byte and a NUL
    uint32_t nonce;
};

// Places a share; 0 when the queue is full (the share is then lost).
int share_queue_push(const FoundShare &share);
// Takes the oldest share into out; 0 when the queue is empty.
int share_queue_pop(FoundShare *out);
// Drops every queued share.
void share_queue_clear();

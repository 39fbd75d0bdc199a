// The found-share queue: workers put complete shares in, the submitter takes
// them out in order. Bounded, lock-free, never exposes a half-written entry.
#pragma once
#include <cstdint>

#include "mining/state.h"

struct FoundShare {
    char job_id[32];                // 31 characters and a NUL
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

// The found-share queue: workers put complete shares in, the submitter takes
// them out in order. Bounded, lock-free, never exposes a half-written entry.
// Also what may go in (one network-target-only hash a job) and the count of
// shares lost to a full queue.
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
    double diff;                    // the share difficulty it was found at
    int32_t session;                // the mining session of its job
    int32_t lane;                   // the place of that session's state among the run's
    uint32_t version_bits;          // the rolled version bits, inside the job's mask
    uint32_t version;               // the whole version of the header it was hashed from
    double reached_difficulty;      // the highest share difficulty the hash meets
    int32_t first_block;            // the job's first block candidate: sent past any rate cap
    int32_t block_met;              // the hash meets the network target too
    int64_t height;                 // of the block its job builds; -1 when unknown
};

// Places a share; 0 when the queue is full (the share is then lost).
int share_queue_push(const FoundShare &share);
// Takes the oldest share into out; 0 when the queue is empty.
int share_queue_pop(FoundShare *out);
// Drops every queued share.
void share_queue_clear();
// Shares queued now; a snapshot, since workers go on adding.
int share_queue_count();
// Empties the queue at the end of a session, whose shares no other session may
// send, and counts them with already (those the session dropped itself)
// among the shares dropped unsubmitted; returns that session's count.
int share_queue_drop_unsubmitted(int already);
// Counts shares a session met and dropped as unsubmitted, where its
// sessions share the queue with others that go on (so it is not emptied).
void shares_count_dropped(int dropped);
// Shares found that no session submitted, in this process: left in the queue
// when their session ended, or found in an earlier one.
uint64_t shares_dropped_unsubmitted();

// A hash that meets the network target but not the share target is taken
// once per job (and queued where its judge takes it, see CandidateUse): on a
// test chain that target can be far easier than the pool's. 1 for the first
// such hash of job generation job_gen of state m, 0 for every later one and
// for older generations. Each state counts its own generations.
int share_queue_admit_block_only(MiningState *m, int32_t job_gen);
// 1 for the first block candidate of job generation job_gen of state m, 0
// for every later one and for older generations: that one is sent whatever
// the share rate, so a flood never costs the block.
int share_queue_first_block(MiningState *m, int32_t job_gen);

// Counts one share lost to a full queue at now_ms (a monotonic clock). 1 when
// a warning is due, at most once a second, with *dropped the shares lost
// since the previous one; 0 otherwise.
int share_drop_report_due(int64_t now_ms, uint64_t *dropped);

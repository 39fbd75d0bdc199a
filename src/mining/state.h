// The job record, the global mining state G with its accessors, the stop
// flags and the extranonces shared by the reader, control, main and worker
// threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "hashing/u256.h"

// Extranonce1 bytes a pool may assign: none at all (a proxy that leaves the
// whole extranonce to the miner) up to 32.
inline constexpr int EN1_MAX = 32;
// Extranonce2 bytes a worker can roll: pools announce 1 to 8, proxies that
// split their upstream work up to 16.
inline constexpr int EN2_MAX = 16;
// Worker threads a session can run: the command line and THREADS allow 256.
inline constexpr int WORKERS_MAX = 256;
// Characters of a job id kept whole: pools use ids up to a UUID and more, and
// every share on a cut id would be rejected, so a longer id refuses the job.
inline constexpr int JOB_ID_MAX = 127;

// One mining job as the pool sent it; moved between threads by whole copies.
struct Job {
    char job_id[JOB_ID_MAX + 1];  // the id whole, and a NUL
    uint8_t prevhash[32];
    uint8_t coinb1[1024];
    int32_t coinb1_len;
    uint8_t coinb2[1024];
    int32_t coinb2_len;
    uint8_t branches[64][32];
    int32_t nbranch;
    uint32_t version;
    uint8_t ntime[4];
    uint32_t nbits;
    char ntime_hex[9];          // 8 characters and a NUL
    // The extranonces the job was installed under: a worker pairs this
    // job with no other extranonce1 or size.
    uint8_t en1[EN1_MAX];
    int32_t en1_len;            // 0..EN1_MAX bytes of en1 in use
    uint8_t en2[EN2_MAX];       // zero in G's copy; a worker rolls its own
    int32_t en2_len;            // as announced in G's copy; 1..EN2_MAX in a worker's
    // The share target and difficulty the job is mined at: the one in force
    // when it was installed, raised in G's copy by every harder one while it
    // is current. Pools judge a job's shares at the difficulty of its time
    // (ckpool: the one before the last change) or at the one in force when
    // they arrive (public-pool), so a raise applies at once and a lowering
    // only from the next job.
    U256 share_target;
    double share_diff;
    int64_t height;             // of the block it builds, as its coinbase tells; -1 unknown
    int32_t gen;                // the job generation it was installed as
    int32_t session;            // the mining session it came in (session_no)
    // The version bits a worker may roll: the mask in force, or 0 when the
    // job's version already uses one of its bits (then the servers' ways of
    // putting rolled bits in would give different headers).
    uint32_t version_mask;
    int32_t clean;              // the pool voided every job before it (a new block)
    int32_t valid;
};

// What becomes of a block candidate: who judges it decides whether a hash
// that meets only the network target is worth sending, and who prints it.
enum CandidateUse {
    // A pool, which judges the share target first and refuses such a hash
    // (and may punish the miner for it): it is counted and named on a
    // rate-limited line, not sent.
    CANDIDATES_POOL,
    // A pool that takes such hashes (--submit-network-only): a job's first
    // one is sent.
    CANDIDATES_POOL_SENT,
    // A node, which judges only the network target: a job's first one is
    // sent, with no banner, as the node session prints one line per block.
    CANDIDATES_NODE,
};
struct MiningState {
    std::mutex lock;            // guards job, share_target, the extranonces and the mask
    Job job;
    // The extranonces announced last and the version-rolling mask in force;
    // job_install stamps them into each job, so workers never read them.
    uint8_t en1[EN1_MAX] = {};
    int32_t en1_len = 4;
    int32_t en2_len = 4;
    uint32_t version_mask = 0;
    // The next extranonce2 counter: only ever moves forward, taken once per
    // 2^32 nonces a worker hashes.
    std::atomic<uint32_t> en2_next{0};
    // Read by every worker every few hundred nonces, so kept off the cache
    // line of the counters they add to.
    alignas(64) std::atomic<int32_t> job_gen{0};
    std::atomic<int32_t> has_job{0};
    // The generation of the last job that voided the ones before it: a share
    // on an older generation is one the pool has replaced.
    std::atomic<int32_t> clean_gen{0};
    // Raised, under lock, whenever the share target of a job may have
    // changed (a new job or difficulty): workers read the target again only
    // then, not under the lock every batch.
    std::atomic<uint32_t> target_gen{0};
    U256 share_target;          // read and written under lock only
    std::atomic<double> diff{1.0};
    // The mining session now running, raised by the session frame before
    // each one starts: jobs carry it, and so do the shares found on them,
    // which are submitted in that session only.
    std::atomic<int32_t> session_no{0};
    // A CandidateUse, set by the job source as its session begins; read by
    // workers only when a hash meets a target.
    std::atomic<int32_t> candidate_use{CANDIDATES_POOL};
    // Its place among the sessions a run holds open side by side (0 for a
    // run of one), set by their owner before any worker serves it: shares
    // found on its jobs carry it, so they reach the session they belong to.
    int32_t lane = 0;
    // The newest job generations whose network-target-only hash and whose
    // first block candidate were queued: one of each a job, see the share
    // queue's admission. Written by workers on a block candidate only.
    std::atomic<int32_t> block_only_gen{0};
    std::atomic<int32_t> first_block_gen{0};
    alignas(64) std::atomic<uint64_t> hashes{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> stale{0};
    std::atomic<uint64_t> dup{0};
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> blocks_accepted{0};  // by the node, when mining on one
    std::atomic<uint64_t> blocks_rejected{0};
    // Accepted shares that met the network target: blocks found through a pool.
    std::atomic<uint64_t> pool_blocks{0};
};

// The state of the sessions the process runs, one after another: written by
// the session frame and its job sources (the pool's dispatcher, the node
// source) and counted into by the workers, which reach it only through the
// state they are handed.
extern MiningState G;

// Blocks accepted so far in m: by a node, or as shares through a pool.
uint64_t blocks_accepted_total(const MiningState *m);

// Set by the signal handlers, the command reader's STOP and the run goal's check
// (a goal reached, the time limit); never cleared.
extern std::atomic<int32_t> g_stop;
// The workers' stop flag: raised by join_workers, cleared by spawn_workers.
extern std::atomic<int32_t> t_stop;
// Written by the option pass (--no-affinity, --engine) before mining starts.
extern std::atomic<int32_t> g_affinity;
extern std::atomic<int32_t> g_fast_engine;
// Workers of the current session, for display; written by the session frame.
extern std::atomic<int32_t> g_running_threads;
// Hashes of each worker index over the process, added to by the workers once
// a batch; monitoring derives per-thread rates from them.
extern std::atomic<uint64_t> g_worker_hashes[WORKERS_MAX];

// The pool's latest extranonce1 (en1_len bytes in text order, 4 zero bytes
// until a pool names one) and extranonce2 size as announced (unchecked;
// workers use 1..EN2_MAX, else 4) take effect with the next job installed,
// which carries them from then on.
// Replaces extranonce1 (en1_len bytes, 0..EN1_MAX) and the extranonce2 size
// together, under m's lock; a null one keeps its value. Returns the size
// now in force.
int32_t extranonce_set(MiningState *m, const uint8_t *en1, int32_t en1_len,
                       const int32_t *en2_len);

// The version-rolling mask in force in m (0: no rolling), under its lock; a
// change applies to the current job at once, which is installed again.
void version_mask_set(MiningState *m, uint32_t mask);
uint32_t version_mask_get(MiningState *m);

// Installs a valid job in m with the extranonces in force, under its lock,
// then raises the generation and marks that the session has a job.
void job_install(MiningState *m, const Job &job);
// Takes the current job of m away: workers stop hashing it within 256
// nonces and wait for the next job_install.
void job_withdraw(MiningState *m);
// Each takes the state it acts on: the one a worker serves, or a source's.
// Copies the current job of m, under its lock.
void job_copy(MiningState *m, Job *out);
// The share target job (a worker's copy) is mined at, and its difficulty,
// under its lock: the current job's own, raised by every harder difficulty
// since it was installed; for an older job the harder of its own and the
// one in force now.
void job_share_target(MiningState *m, const Job &job, U256 *target, double *diff);
// The next extranonce2 counter to hash on: each value is handed out once in
// the whole run, so no worker set, however numbered, and no session after a
// reconnect hashes a header that an earlier one hashed on the same job.
uint32_t en2_claim(MiningState *m);

// The share target of m, under its lock.
U256 share_target_get(MiningState *m);
// Sets the share target and the displayed difficulty of m together, under
// its lock; a harder one also raises the current job's.
void share_target_set(MiningState *m, const U256 &target, double diff);

// The hashing workers: T threads that hash the current jobs of the states
// they are handed, each on extranonce2 values claimed for it alone, from its
// own nonce start, and queue the shares they find. With more states than
// threads each worker takes turns among its own share of them.
#pragma once
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "hashing/sha256.h"
#include "hashing/u256.h"
#include "mining/state.h"

// Nonces per batch: the pause flag, the share target's generation and the
// shared hash counter are looked at once per batch.
inline constexpr int BATCH_NONCES = 4096;

// Batches a worker hashes for one of its states before it moves on to the
// next: some 16 ms on a fast core, so that a thousand states on two threads
// each get a turn every eight seconds or so, and a move (a job copy and a
// midstate) costs nothing beside the turn.
inline constexpr int SLICE_BATCHES = 16;

// Per-worker context, owned by the worker set.
struct WorkerCtx {
    MiningState *state;     // of the session the worker serves first: its job and counters
    // The states it takes turns among: states[k * state_stride] for k below
    // state_count, states[0] being state. A count of 0 or 1: state alone.
    MiningState *const *states;
    int32_t state_count;
    int32_t state_stride;
    int32_t index;          // 0..threads-1
    uint32_t nonce_start;
    int32_t cpu;            // CPU to pin the thread to; -1 for none
    FastEngine engine;      // absent contexts: the reference engine
    double pace_per_s;      // hashes a second it is held to; 0 for flat out
};

// Nonces hashed on each extranonce2 value before it rolls on; 0 stands for
// all 2^32. Read when a worker takes a job: only tests shorten it, to reach
// the roll-over within seconds.
extern std::atomic<uint32_t> g_nonce_span;
// Sets g_nonce_span from KORVALUNE_TEST_NONCE_SPAN (a whole number, 1 to
// 2^32 - 1) when a test sets it, so a run reaches its rolls within seconds.
void nonce_span_read_environment();

// The threads of one run of workers, owned by the caller from spawn to join.
struct WorkerSet {
    int started;          // threads actually running (index 0..started-1)
    pthread_t *threads;
    WorkerCtx *ctx;
};

// A worker's private state between hashes; lives on the worker's stack.
struct WorkerRun {
    MiningState *state;     // the one of the worker's states it hashes for now
    Job job;                // the state's job with en1, en2 and en2_len filled in
    int32_t taken_gen;      // job_gen the copy was taken under; 0 = none
    uint32_t nonce;         // next nonce to hash
    uint32_t last_nonce;    // extranonce2 rolls on after hashing this one
    uint32_t en2_counter;   // source of en2; claimed anew on every job and roll-over
    uint32_t base_version;  // the job's version before any rolled bits
    uint32_t version_roll;  // rolled-bits counter on the current en2, spread over the mask
    U256 net_target;
    U256 share_target;      // the job's, as job_share_target gave it last
    double share_diff;      // its difficulty, which found shares carry
    uint32_t target_gen;    // state->target_gen when share_target was read
    uint64_t pending;       // hashes not yet added to state->hashes
    int32_t midstate_due;   // en2 and the midstate (or header) must be rebuilt first
    // The reference engine's header, built once per extranonce2 and version;
    // each hash only writes its nonce in. Unused with the fast engine.
    uint8_t header[80];
    int32_t header_ok;      // 0: its merkle root could not be digested
    int32_t index;          // the worker's slot in g_worker_hashes
};

// The hashing engine workers run: "fast" or "ref".
const char *engine_name();
// Starts T workers (T at least 1) on the jobs of state; never null.
WorkerSet *spawn_workers(int threads, MiningState *state);
// Starts T workers (T at least 1) over the count states of the list (copied;
// none start for an empty one), so that every state gets hashing time: with
// count <= T worker w serves state w % count; with more states each worker
// serves states w, w + T, w + 2T, ... in turn, SLICE_BATCHES batches each,
// passing over those without a job. Never null.
WorkerSet *spawn_workers_over(int threads, MiningState *const *states, int count);
// Stops the workers, waits for the ones that started and frees the set.
void join_workers(WorkerSet *set);
// Thread body of one worker; returns null when t_stop ends it.
void *worker_fn(void *ctx);

// First nonce of worker index out of threads: index * floor(2^32 / threads).
uint32_t worker_nonce_start(int index, int threads);
// Pins workers to these CPUs only (--cpu-affinity), a subset of the ones the
// process may run on, worker 0 too; for the main thread before workers start.
void workers_choose_cpus(const cpu_set_t &cpus);
// The CPU worker index is pinned to: the index-th CPU of cpus, wrapping
// around; -1 for an empty set, and for worker 0 unless pin_first (left to
// float over the process's CPUs when no CPUs were chosen).
int worker_cpu(int index, const cpu_set_t *cpus, int pin_first);
// counter's low bits placed, lowest first, into the set bits of mask.
uint32_t version_bits_spread(uint32_t counter, uint32_t mask);
// Writes the low en2_len bytes of counter into job->en2, low byte first.
void en2_fill(Job *job, uint32_t counter);

// The steps of worker_fn, for callers that drive a worker by hand.
// A run that has no job yet, starting at ctx->nonce_start.
void worker_run_init(WorkerRun *run, const WorkerCtx *ctx);
// Copies the state's job under its lock and restarts the run on it, on a newly
// claimed extranonce2 counter.
void worker_take_job(WorkerRun *run, const WorkerCtx *ctx, int32_t gen);
// Hashes run->nonce into hash, tests it against both targets, queues a share
// it meets and moves on to the next nonce; after run->last_nonce it goes
// back to ctx->nonce_start on a newly claimed extranonce2 value. 0 when
// hashing failed and the nonce was skipped uncounted.
int worker_step(WorkerCtx *ctx, WorkerRun *run, uint8_t hash[32]);
// Runs one batch, looking at t_stop and job_gen every 256 nonces; 0 when
// t_stop ended it, else 1.
int worker_batch(WorkerCtx *ctx, WorkerRun *run);
// Adds the run's pending hashes to state->hashes and to the worker's own count.
void worker_flush(WorkerRun *run);
// Moves the run, its hashes flushed, to the next of the worker's states after
// the one at *turn (its place among them) that has a job, to take that job
// as a new one; 0 when no other has one and it stays.
int worker_move_on(const WorkerCtx *ctx, WorkerRun *run, int32_t *turn);

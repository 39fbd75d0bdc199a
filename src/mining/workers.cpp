#include "mining/workers.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mining/header.h"
#include "mining/loss_report.h"
#include "mining/pacing.h"
#include "mining/run_control.h"
#include "mining/share_queue.h"
#include "util/clock.h"
#include "util/cpus.h"
#include "util/hex.h"
#include "util/text.h"

namespace {

constexpr int GEN_CHECK_MASK = 255;          // job_gen and t_stop are read once per 256 nonces
constexpr useconds_t IDLE_SLEEP_US = 10000;  // waiting for a job
// Waiting for the job that follows a withdrawn one: it is being fetched
// already and comes within milliseconds.
constexpr useconds_t WITHDRAWN_SLEEP_US = 1000;
constexpr useconds_t PAUSE_SLEEP_US = 50000; // paused

// Stands in for a set whose memory could not be had: no thread runs.
WorkerSet g_no_workers = {0, nullptr, nullptr};

void pin_to_cpu(int cpu)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    // A CPU taken away since the set was read only costs the pinning.
    pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
}

// The CPUs the user chose for the workers; empty for all the process has.
cpu_set_t g_chosen_cpus;

// The CPUs the process was given (taskset, a cgroup cpuset, a container's
// limit), read from the main thread, which is never pinned, and narrowed to
// the ones chosen; empty when they cannot be read, and then no worker is
// pinned.
cpu_set_t process_cpus()
{
    cpu_set_t cpus = allowed_cpus();
    if (CPU_COUNT(&g_chosen_cpus) > 0)
        CPU_AND(&cpus, &cpus, &g_chosen_cpus);
    return cpus;
}

// Gives the worker the fast engine when asked for and possible; without its
// three contexts it hashes on the reference engine for its whole life.
void start_engine(WorkerCtx *ctx)
{
    if (!g_fast_engine.load())
        return;
    if (!fast_engine_create(&ctx->engine)) {
        fprintf(stderr, "thread %d: EVP context alloc failed; falling back to ref engine\n",
                ctx->index);
        return;
    }
    if (g_affinity.load() && ctx->cpu >= 0)
        pin_to_cpu(ctx->cpu);
}

// Rewrites en2 and the version from the counters and prepares what hashing
// starts from: the midstate, or for the reference engine the header. A
// midstate that cannot be prepared sends the worker to the reference engine
// from this nonce on.
void refresh_midstate(WorkerCtx *ctx, WorkerRun *run)
{
    en2_fill(&run->job, run->en2_counter);
    run->job.version =
        run->base_version | version_bits_spread(run->version_roll, run->job.version_mask);
    if (ctx->engine.mid_ctx && setup_midstate(&ctx->engine, run->job))
        return;
    run->header_ok = build_header_checked(run->job, 0, run->header);
}

// Every nonce of the current header is hashed: the next rolled version on
// the same extranonce2 (which this worker alone has claimed, so no other
// worker meets the header), or, once every one of the mask's values has
// had its turn, a new extranonce2 value on the unrolled version. The job
// keeps the header just hashed until the next hash refreshes it, so that a
// share on the span's last nonce is reported with its own version.
void roll_on(const WorkerCtx *ctx, WorkerRun *run)
{
    run->nonce = ctx->nonce_start;
    run->midstate_due = 1;
    uint32_t mask = run->job.version_mask;
    uint32_t next = run->version_roll + 1;
    if (mask && next < (uint64_t(1) << std::popcount(mask))) {
        run->version_roll = next;
    } else {
        run->version_roll = 0;
        run->en2_counter = en2_claim(run->state);
    }
}

// The run's share target as it stands now, and the generation it is of: read
// first, so a change while the target is taken is seen at the next batch.
void read_share_target(WorkerRun *run)
{
    run->target_gen = run->state->target_gen.load();
    job_share_target(run->state, run->job, &run->share_target, &run->share_diff);
}

int hash_nonce(WorkerCtx *ctx, WorkerRun *run, uint8_t hash[32])
{
    if (ctx->engine.mid_ctx)
        return dsha_fast(&ctx->engine, run->nonce, hash);
    header_set_nonce(run->header, run->nonce);
    return run->header_ok && sha256d(run->header, sizeof run->header, hash);
}

// A full queue loses shares as fast as workers find them: one line a second
// says how many, rather than one line each.
void warn_dropped(const FoundShare &share)
{
    uint64_t dropped;
    if (!share_drop_report_due(monotonic_ms(), &dropped))
        return;
    fprintf(stderr,
            "[warn] found-share queue full; %llu share(s) dropped since the last warning, "
            "latest job=%s nonce=%08x\n",
            static_cast<unsigned long long>(dropped), Printable(share.job_id).text, share.nonce);
}

void print_block_candidate(const FoundShare &share, const uint8_t hash[32], int share_met)
{
    char hex[65];
    to_hex(hash, hex);
    fprintf(stderr,
            "\n*** BLOCK CANDIDATE FOUND *** job=%s nonce=%08x hash=%s share_target_met=%d\n\n",
            Printable(share.job_id).text, share.nonce, hex, share_met);
    // The line above shows the digest as SHA-256 writes it; nodes and block
    // explorers show a block's hash with its bytes the other way round.
    uint8_t reversed[32];
    for (int i = 0; i < 32; i++)
        reversed[i] = hash[31 - i];
    to_hex(reversed, hex);
    fprintf(stderr, "[info] block hash as nodes and explorers show it: %s\n", hex);
}

LossReport g_banners;  // block-candidate banners held back

// On a test chain at a tiny share difficulty nearly every share is a block
// candidate: a job's first one gets its banner, later ones one a second at
// most, saying how many went without one.
void report_block_candidate(const FoundShare &share, const uint8_t hash[32], int share_met)
{
    uint64_t since = 1;
    if (!share.first_block && !loss_report_due(&g_banners, monotonic_ms(), &since))
        return;
    print_block_candidate(share, hash, share_met);
    if (since > 1)
        fprintf(stderr, "[info] %llu more block candidate(s) since the previous banner, not shown\n",
                static_cast<unsigned long long>(since - 1));
}

LossReport g_unsent;  // block candidates below the share target, not sent

// Names the block candidates a pool would refuse, one line a second at most.
void report_unsent_candidate(const FoundShare &share)
{
    uint64_t since;
    if (!loss_report_due(&g_unsent, monotonic_ms(), &since))
        return;
    fprintf(stderr,
            "[info] %llu block candidate(s) below the pool's share target not sent, as pools "
            "refuse them (--submit-network-only sends them), latest job=%s nonce=%08x\n",
            static_cast<unsigned long long>(since), Printable(share.job_id).text, share.nonce);
}

FoundShare found_share(const WorkerRun *run, uint32_t nonce, const uint8_t hash[32],
                       int block_met)
{
    FoundShare share;
    memcpy(share.job_id, run->job.job_id, sizeof share.job_id);
    share.job_id[sizeof share.job_id - 1] = '\0';
    memcpy(share.ntime_hex, run->job.ntime_hex, sizeof share.ntime_hex);
    share.ntime_hex[sizeof share.ntime_hex - 1] = '\0';
    bytes_to_hex(run->job.en2, size_t(en2_size(run->job.en2_len)), share.en2_hex);
    share.nonce = nonce;
    share.diff = run->share_diff;
    share.session = run->job.session;
    share.lane = run->state->lane;
    share.version_bits = run->job.version & run->job.version_mask;
    share.version = run->job.version;
    share.reached_difficulty = hash_difficulty(hash);
    share.block_met = block_met;
    share.height = run->job.height;
    share.first_block = 0;
    return share;
}

// Queues the share and reports a block candidate that goes to the pool. Kept
// out of line so the hashing loop carries none of it.
[[gnu::noinline, gnu::cold]] void report_found(const WorkerRun *run, uint32_t nonce,
                                               const uint8_t hash[32], int share_met,
                                               int block_met)
{
    if (!share_met && !share_queue_admit_block_only(run->state, run->taken_gen))
        return;
    FoundShare share = found_share(run, nonce, hash, block_met);
    int use = run->state->candidate_use.load(std::memory_order_relaxed);
    if (!share_met && use == CANDIDATES_POOL) {
        report_unsent_candidate(share);
        run->state->blocks.fetch_add(1);
        return;
    }
    share.first_block = block_met && share_queue_first_block(run->state, run->taken_gen);
    if (!share_queue_push(share)) {
        warn_dropped(share);
        return;
    }
    if (block_met) {
        if (use != CANDIDATES_NODE)
            report_block_candidate(share, hash, share_met);
        run->state->blocks.fetch_add(1);
    }
}

// One nonce. Kept inline in the batch loop, so that a hash pays for no call
// of its own (about 1.5 % of the rate with the midstate engine).
[[gnu::always_inline]] inline int step_nonce(WorkerCtx *ctx, WorkerRun *run, uint8_t hash[32])
{
    if (run->midstate_due)
        refresh_midstate(ctx, run);
    int ok = hash_nonce(ctx, run, hash);
    uint32_t nonce = run->nonce++;
    run->midstate_due = 0;
    if (nonce == run->last_nonce) [[unlikely]]
        roll_on(ctx, run);
    if (!ok)
        return 0;
    if (++run->pending == BATCH_NONCES)
        worker_flush(run);
    int share_met = hash_meets_target(hash, run->share_target);
    int block_met = hash_meets_target(hash, run->net_target);
    if (share_met | block_met) [[unlikely]]
        report_found(run, nonce, hash, share_met, block_met);
    return 1;
}

// The worker's hashes, flushed or not: looked at once per batch by its pace.
uint64_t hashes_so_far(const WorkerRun &run)
{
    return g_worker_hashes[run.index].load(std::memory_order_relaxed) + run.pending;
}

}  // namespace

std::atomic<uint32_t> g_nonce_span{0};

void workers_choose_cpus(const cpu_set_t &cpus)
{
    g_chosen_cpus = cpus;
}

void nonce_span_read_environment()
{
    const char *text = getenv("KORVALUNE_TEST_NONCE_SPAN");
    long v = 0;
    if (text && *text >= '0' && *text <= '9' &&
        read_whole_number(text, 1, 0xffffffffL, &v) == NUMBER_OK)
        g_nonce_span.store(uint32_t(v));
}

uint32_t worker_nonce_start(int index, int threads)
{
    uint32_t step = uint32_t((uint64_t(1) << 32) / uint64_t(threads));
    return uint32_t(index) * step;
}

int worker_cpu(int index, const cpu_set_t *cpus, int pin_first)
{
    int count = CPU_COUNT(cpus);
    if (index < 0 || (index == 0 && !pin_first) || count == 0)
        return -1;
    int wanted = index % count;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, cpus) && wanted-- == 0)
            return cpu;
    return -1;
}

uint32_t version_bits_spread(uint32_t counter, uint32_t mask)
{
    uint32_t bits = 0;
    for (uint32_t rest = mask; rest && counter; rest &= rest - 1, counter >>= 1)
        if (counter & 1)
            bits |= rest & -rest;
    return bits;
}

void en2_fill(Job *job, uint32_t counter)
{
    int size = en2_size(job->en2_len);
    for (int i = 0; i < EN2_MAX; i++)
        job->en2[i] = i < size && i < 4 ? uint8_t(counter >> (8 * i)) : 0;
}

void worker_run_init(WorkerRun *run, const WorkerCtx *ctx)
{
    memset(run, 0, sizeof *run);
    run->state = ctx->state;
    run->nonce = ctx->nonce_start;
    run->last_nonce = ctx->nonce_start - 1;
    run->midstate_due = 1;
    run->index = ctx->index % WORKERS_MAX;
}

void worker_take_job(WorkerRun *run, const WorkerCtx *ctx, int32_t gen)
{
    job_copy(run->state, &run->job);
    run->job.en2_len = en2_size(run->job.en2_len);
    // Each extranonce2 value is claimed by one worker, which hashes every
    // nonce of it from its own start around, so no two workers, and no later
    // set after a thread change or reconnect, hash the same header however
    // long the job lasts.
    run->en2_counter = en2_claim(run->state);
    run->base_version = run->job.version;
    run->version_roll = 0;
    run->nonce = ctx->nonce_start;
    run->last_nonce = ctx->nonce_start + g_nonce_span.load() - 1;
    run->net_target = compact_to_target(run->job.nbits);
    read_share_target(run);
    // The first hash writes en2 and prepares the midstate.
    run->midstate_due = 1;
    run->taken_gen = gen;
}

int worker_step(WorkerCtx *ctx, WorkerRun *run, uint8_t hash[32])
{
    return step_nonce(ctx, run, hash);
}

int worker_batch(WorkerCtx *ctx, WorkerRun *run)
{
    // Taken once a batch: the hashing steps write bytes, which may alias
    // anything, so run->state would otherwise be loaded again at every look.
    const std::atomic<int32_t> &job_gen = run->state->job_gen;
    if (run->state->target_gen.load() != run->target_gen)
        read_share_target(run);
    uint8_t hash[32];
    for (int p = 0; p < BATCH_NONCES; p++) {
        if ((p & GEN_CHECK_MASK) == GEN_CHECK_MASK) {
            if (t_stop.load())
                return 0;
            if (job_gen.load() != run->taken_gen)
                return 1;
        }
        step_nonce(ctx, run, hash);
    }
    return 1;
}

void worker_flush(WorkerRun *run)
{
    if (run->pending) {
        run->state->hashes.fetch_add(run->pending);
        g_worker_hashes[run->index].fetch_add(run->pending);
    }
    run->pending = 0;
}

int worker_move_on(const WorkerCtx *ctx, WorkerRun *run, int32_t *turn)
{
    for (int32_t k = 1; k < ctx->state_count; k++) {
        int32_t next = (*turn + k) % ctx->state_count;
        MiningState *state = ctx->states[size_t(next) * size_t(ctx->state_stride)];
        if (!state->has_job.load())
            continue;
        // Its hashes so far belong to the state they were hashed for.
        worker_flush(run);
        run->state = state;
        run->taken_gen = 0;
        *turn = next;
        return 1;
    }
    return 0;
}

void *worker_fn(void *arg)
{
    WorkerCtx *ctx = static_cast<WorkerCtx *>(arg);
    WorkerRun run;
    worker_run_init(&run, ctx);
    start_engine(ctx);
    Pace pace;
    pace_start(&pace, ctx->pace_per_s, hashes_so_far(run));
    int32_t turn = 0;     // the place of run.state among the worker's states
    int batches = 0;      // hashed for it since the worker came to it
    while (!t_stop.load()) {
        if (g_control.paused.load()) {
            usleep(PAUSE_SLEEP_US);
            continue;
        }
        if (ctx->state_count > 1 && (batches >= SLICE_BATCHES || !run.state->has_job.load())) {
            worker_move_on(ctx, &run, &turn);
            batches = 0;
        }
        int32_t gen = run.state->job_gen.load();
        // No job yet, or the one hashed was withdrawn.
        if (!run.state->has_job.load()) {
            usleep(run.taken_gen ? WITHDRAWN_SLEEP_US : IDLE_SLEEP_US);
            continue;
        }
        if (gen != run.taken_gen)
            worker_take_job(&run, ctx, gen);
        if (!worker_batch(ctx, &run))
            break;
        batches++;
        if (pace.per_s > 0)
            pace_wait(&pace, hashes_so_far(run), t_stop);
    }
    worker_flush(&run);
    fast_engine_free(&ctx->engine);
    return nullptr;
}

WorkerSet *spawn_workers(int threads, MiningState *state)
{
    return spawn_workers_over(threads, &state, 1);
}

namespace {

// Hands worker index of threads its states out of the count of the list.
void assign_states(WorkerCtx *ctx, int index, int threads, MiningState *const *states, int count)
{
    if (count <= threads) {
        ctx->states = states + index % count;
        ctx->state_count = 1;
    } else {
        ctx->states = states + index;
        ctx->state_count = (count - index + threads - 1) / threads;
    }
    ctx->state_stride = threads;
    ctx->state = ctx->states[0];
}

}  // namespace

WorkerSet *spawn_workers_over(int threads, MiningState *const *states, int count)
{
    if (count < 1)
        return &g_no_workers;
    if (threads < 1)
        threads = 1;
    // One block holds the set, both arrays and the list, so one free
    // releases them and the caller's list may go.
    size_t n = size_t(threads);
    auto *set = static_cast<WorkerSet *>(calloc(1, sizeof(WorkerSet) + n * sizeof(WorkerCtx) +
                                                       n * sizeof(pthread_t) +
                                                       size_t(count) * sizeof(MiningState *)));
    if (!set) {
        fprintf(stderr, "[warn] no memory for %d worker threads; none started\n", threads);
        return &g_no_workers;
    }
    set->ctx = reinterpret_cast<WorkerCtx *>(set + 1);
    set->threads = reinterpret_cast<pthread_t *>(set->ctx + n);
    auto **list = reinterpret_cast<MiningState **>(set->threads + n);
    std::copy(states, states + count, list);
    t_stop.exchange(0);
    cpu_set_t cpus = process_cpus();
    for (int i = 0; i < threads; i++) {
        WorkerCtx *ctx = &set->ctx[i];
        assign_states(ctx, i, threads, list, count);
        ctx->index = i;
        ctx->nonce_start = worker_nonce_start(i, threads);
        ctx->cpu = worker_cpu(i, &cpus, CPU_COUNT(&g_chosen_cpus) > 0);
        ctx->pace_per_s = pace_per_worker(threads);
        int err = pthread_create(&set->threads[i], nullptr, worker_fn, ctx);
        if (err) {
            fprintf(stderr, "[warn] worker thread %d could not be started (%s); %d of %d running\n",
                    i, strerror(err), i, threads);
            break;
        }
        set->started++;
    }
    return set;
}

void join_workers(WorkerSet *set)
{
    t_stop.exchange(1);
    for (int i = 0; i < set->started; i++)
        pthread_join(set->threads[i], nullptr);
    if (set != &g_no_workers)
        free(set);
}

const char *engine_name()
{
    return g_fast_engine.load() ? "fast" : "ref";
}

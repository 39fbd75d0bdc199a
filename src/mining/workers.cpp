#include "mining/workers.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hashing/hex.h"
#include "hashing/text.h"
#include "mining/header.h"
#include "mining/share_queue.h"

namespace {

constexpr int GEN_CHECK_MASK = 255;          // job_gen is read once per 256 nonces
constexpr useconds_t IDLE_SLEEP_US = 10000;  // waiting for a job
constexpr useconds_t PAUSE_SLEEP_US = 50000; // paused
constexpr int AFFINITY_CPUS = 1024;          // the CPU set pinning can name

// Stands in for a set whose memory could not be had: no thread runs.
WorkerSet g_no_workers = {0, 0, nullptr, nullptr};

void pin_to_cpu(int index)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(index % AFFINITY_CPUS, &cpus);
    // A CPU that is not there or not ours only costs the pinning.
    pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
}

// Gives the worker the fast engine when asked for and possible; without its
// three contexts it hashes on the reference engine for its whole life.
void start_engine(WorkerCtx *ctx)
{
    if (!g_fast_engine.load())
        return;
    if (!worker_ctx_create(ctx)) {
        fprintf(stderr, "thread %d: EVP context alloc failed; falling back to ref engine\n",
                ctx->index);
        return;
    }
    if (g_affinity.load() && ctx->index > 0)
        pin_to_cpu(ctx->index);
}

// Rewrites en2 from the counter; a midstate that cannot be prepared sends
// the worker to the reference engine from this nonce on.
void refresh_midstate(WorkerCtx *ctx, WorkerRun *run)
{
    en2_fill(&run->job, run->en2_counter);
    if (ctx->mid_ctx && !setup_midstate(ctx, run->job)) {
        EVP_MD_CTX_free(ctx->mid_ctx);
        ctx->mid_ctx = nullptr;
    }
}

int hash_nonce(WorkerCtx *ctx, const WorkerRun *run, uint8_t hash[32])
{
    if (ctx->mid_ctx)
        return dsha_fast(ctx, run->nonce, hash);
    uint8_t header[80], first[32];
    return build_header_checked(run->job, run->nonce, header) &&
           sha256_evp(header, sizeof header, first) && sha256_evp(first, sizeof first, hash);
}

// Queues the share and reports a block candidate. Kept out of line so the
// hashing loop carries none of it.
[[gnu::noinline, gnu::cold]] void report_found(const WorkerRun *run, uint32_t nonce,
                                               const uint8_t hash[32], int share_met,
                                               int block_met)
{
    FoundShare share;
    memcpy(share.job_id, run->job.job_id, sizeof share.job_id);
    share.job_id[sizeof share.job_id - 1] = '\0';
    memcpy(share.ntime_hex, run->job.ntime_hex, sizeof share.ntime_hex);
    share.ntime_hex[sizeof share.ntime_hex - 1] = '\0';
    bytes_to_hex(run->job.en2, size_t(en2_size(run->job.en2_len)), share.en2_hex);
    share.nonce = nonce;
    Printable job_shown(share.job_id);
    if (!share_queue_push(share))
        fprintf(stderr, "[warn] found-share queue full; share dropped job=%s nonce=%08x\n",
                job_shown.text, nonce);
    if (block_met) {
        char hex[65];
        to_hex(hash, hex);
        fprintf(stderr,
                "\n*** BLOCK CANDIDATE FOUND *** job=%s nonce=%08x hash=%s "
                "share_target_met=%d\n\n",
                job_shown.text, nonce, hex, share_met);
        G.blocks.fetch_add(1);
    }
}

}  // namespace

uint32_t worker_nonce_start(int index, int threads)
{
    uint32_t step = uint32_t((uint64_t(1) << 32) / uint64_t(threads));
    return uint32_t(index) * step;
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
    run->nonce = ctx->nonce_start;
    run->midstate_due = 1;
    run->index = ctx->index % WORKERS_MAX;
}

void worker_take_job(WorkerRun *run, const WorkerCtx *ctx, int32_t gen)
{
    {
        std::lock_guard<std::mutex> hold(G.lock);
        run->job = G.job;
    }
    en1b_load(run->job.en1);
    run->job.en2_len = en2_size(g_en2_len.load());
    run->en2_counter = 0;
    run->nonce = ctx->nonce_start;
    run->net_target = compact_to_target(run->job.nbits);
    // The first hash writes en2 and prepares the midstate.
    run->midstate_due = 1;
    run->taken_gen = gen;
}

int worker_step(WorkerCtx *ctx, WorkerRun *run, uint8_t hash[32])
{
    if (run->midstate_due)
        refresh_midstate(ctx, run);
    int ok = hash_nonce(ctx, run, hash);
    uint32_t nonce = run->nonce++;
    run->midstate_due = 0;
    if (nonce == 0xFFFFFFFFu) {
        run->en2_counter++;
        run->midstate_due = 1;
    }
    if (!ok)
        return 0;
    if (++run->pending == BATCH_NONCES)
        worker_flush(run);
    int share_met = target_le(hash, run->share_target);
    int block_met = target_le(hash, run->net_target);
    if (share_met | block_met) [[unlikely]]
        report_found(run, nonce, hash, share_met, block_met);
    return 1;
}

int worker_batch(WorkerCtx *ctx, WorkerRun *run)
{
    run->share_target = share_target_get();
    uint8_t hash[32];
    for (int p = 0; p < BATCH_NONCES; p++) {
        if (t_stop.load())
            return 0;
        if ((p & GEN_CHECK_MASK) == GEN_CHECK_MASK && G.job_gen.load() != run->taken_gen)
            return 1;
        worker_step(ctx, run, hash);
    }
    return 1;
}

void worker_flush(WorkerRun *run)
{
    if (run->pending) {
        G.hashes.fetch_add(run->pending);
        g_worker_hashes[run->index].fetch_add(run->pending);
    }
    run->pending = 0;
}

void *worker_fn(void *arg)
{
    WorkerCtx *ctx = static_cast<WorkerCtx *>(arg);
    WorkerRun run;
    worker_run_init(&run, ctx);
    start_engine(ctx);
    while (!t_stop.load()) {
        if (g_paused.load()) {
            usleep(PAUSE_SLEEP_US);
            continue;
        }
        int32_t gen = G.job_gen.load();
        if (G.has_job.load() && gen != run.taken_gen)
            worker_take_job(&run, ctx, gen);
        if (run.taken_gen == 0) {
            usleep(IDLE_SLEEP_US);
            continue;
        }
        if (!worker_batch(ctx, &run))
            break;
    }
    worker_flush(&run);
    worker_ctx_free(ctx);
    return nullptr;
}

WorkerSet *spawn_workers(int threads)
{
    if (threads < 1)
        threads = 1;
    // One block holds the set and both arrays, so one free releases them.
    size_t n = size_t(threads);
    auto *set = static_cast<WorkerSet *>(
        calloc(1, sizeof(WorkerSet) + n * sizeof(WorkerCtx) + n * sizeof(pthread_t)));
    if (!set) {
        fprintf(stderr, "[warn] no memory for %d worker threads; none started\n", threads);
        return &g_no_workers;
    }
    set->count = threads;
    set->ctx = reinterpret_cast<WorkerCtx *>(set + 1);
    set->threads = reinterpret_cast<pthread_t *>(set->ctx + n);
    t_stop.exchange(0);
    for (int i = 0; i < threads; i++) {
        WorkerCtx *ctx = &set->ctx[i];
        ctx->index = i;
        ctx->nonce_start = worker_nonce_start(i, threads);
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

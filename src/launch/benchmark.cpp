#include "launch/benchmark.h"

#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "launch/control.h"
#include "mining/share_queue.h"
#include "mining/state.h"
#include "mining/workers.h"
#include "util/clock.h"

namespace {

// A job no pool sent: all zero but for its name, a time text and bits whose
// network target is zero, so no hash can be a block candidate.
void install_synthetic_job()
{
    Job job = {};
    strcpy(job.job_id, "bench");
    strcpy(job.ntime_hex, "00000000");
    job.nbits = 0xFFFFFFFFu;
    share_target_set(&G, DIFF1_TARGET, 1.0);
    const uint8_t zero_en1[4] = {0, 0, 0, 0};
    extranonce_set(&G, zero_en1, sizeof zero_en1, nullptr);
    job_install(&G, job);
}

// Whole seconds since start on the monotonic clock: the result line's rate
// is its hashes over the seconds it shows.
double elapsed_since(double start)
{
    return std::floor(monotonic_s() - start);
}

// Set by the handler the benchmark installs for SIGINT and SIGTERM; read by
// its loop.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int)
{
    g_interrupted = 1;
}

// Ctrl-C or a SIGTERM ends the run early with its result line, for the time
// it ran; the handler is installed without restarting, so it also cuts the
// second's sleep short.
void stop_early_on_signals()
{
    on_stop_signals(on_interrupt);
}

}  // namespace

int run_benchmark(int threads, double seconds)
{
    install_synthetic_job();
    stop_early_on_signals();
    WorkerSet *workers = spawn_workers(threads, &G);
    double start = monotonic_s();
    while (seconds > elapsed_since(start) && !g_interrupted) {
        sleep(1);
        // Shares found here are never submitted; emptying the queue keeps it
        // from filling up.
        share_queue_clear();
    }
    join_workers(workers);
    uint64_t hashes = G.hashes.load();
    double elapsed = elapsed_since(start);
    if (elapsed <= 0)
        elapsed = 1;
    printf("benchmark: threads=%d hashes=%" PRIu64 " seconds=%.1f hashrate=%.1f H/s\n", threads,
           hashes, elapsed, per_second(hashes, elapsed));
    return 0;
}

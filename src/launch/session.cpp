#include "launch/session.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "launch/api.h"
#include "launch/cli.h"
#include "launch/control.h"
#include "launch/monitor.h"
#include "mining/share_memory.h"
#include "mining/share_queue.h"
#include "mining/state.h"
#include "mining/workers.h"
#include "stratum/endpoints.h"
#include "stratum/handshake.h"
#include "stratum/net.h"
#include "stratum/reader.h"
#include "stratum/reconnect.h"
#include "stratum/submit.h"
#include "stratum/verdict.h"

namespace {

const int POLL_US = 20000;           // one pass of the session's poll loop
const int RETRY_AFTER_FAILURE_S = 5;  // no endpoint, or a failed handshake
const int RETRY_AFTER_SESSION_S = 2;

// A session in which nothing at all arrives for this long is given up: the
// pool host may have vanished or its process hung with the connection open.
const int SILENCE_LIMIT_S = 300;
int silence_limit_s = SILENCE_LIMIT_S;

// Statistics of the previous line; they span sessions.
uint64_t last_h = 0;
time_t last_t = 0;

void on_sig(int)
{
    g_stop.store(1);
}

[[noreturn]] void exit_stopped()
{
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

// Sleeps in poll-sized steps so that a stop ends the wait within one of them.
void sleep_unless_stopped(int seconds)
{
    for (int waited = 0; waited < seconds * 1000000 && !g_stop.load(); waited += POLL_US)
        usleep(POLL_US);
}

// Test-only: KORVALUNE_TEST_SILENCE_LIMIT_S shortens the silence limit so
// that a test need not wait five minutes.
void read_test_settings()
{
    const char *limit = getenv("KORVALUNE_TEST_SILENCE_LIMIT_S");
    if (limit && atoi(limit) > 0)
        silence_limit_s = atoi(limit);
}

void start_process_threads()
{
    struct sigaction sa = {};
    sa.sa_handler = on_sig;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    pthread_t control;
    if (pthread_create(&control, nullptr, ctrl_reader_fn, nullptr) == 0)
        pthread_detach(control);
}

// The first endpoint that connects, primary first; -1 when none does.
int connect_any()
{
    for (int slot = 0; slot < N.count; slot++) {
        if (g_stop.load())
            return -1;
        if (net_connect(slot))
            return slot;
    }
    return -1;
}

void set_initial_share_target(double difficulty)
{
    if (difficulty > 0)
        share_target_set(target_from_diff(difficulty), difficulty);
    else
        share_target_set(DIFF1_TARGET, 1.0);
}

void print_stats()
{
    uint64_t h = G.hashes.load();
    time_t t = time(nullptr);
    double rate = 0;
    if (t > last_t && last_t != 0)
        rate = double(h - last_h) / double(t - last_t);
    fprintf(stderr,
            "[stats] hashrate=%.1f H/s accepted=%lu rejected=%lu stale=%lu dup=%lu blocks=%lu "
            "diff=%.6f\n",
            rate, (unsigned long)G.accepted.load(), (unsigned long)G.rejected.load(),
            (unsigned long)G.stale.load(), (unsigned long)G.dup.load(),
            (unsigned long)G.blocks.load(), G.diff.load());
    last_t = t;
    last_h = h;
}

// A reading aid for a person at a terminal; front-ends reading a pipe or a
// file see only the [stats] line.
void print_speed_on_terminal()
{
    if (!isatty(STDERR_FILENO))
        return;
    char line[192];  // three windows, two counts and the words between
    speed_line(line, sizeof line);
    fprintf(stderr, "%s\n", line);
}

void submit_queued_shares()
{
    FoundShare share;
    while (share_queue_pop(&share))
        if (!share_submitted_before(share))
            submit_found(share);
}

void apply_thread_change(WorkerSet **workers, int *threads)
{
    int want = g_want_threads.load();
    if (want <= 0 || want == *threads)
        return;
    want = g_want_threads.exchange(0);
    if (want <= 0 || want == *threads)
        return;
    join_workers(*workers);
    *workers = spawn_workers(want);
    *threads = want;
    g_running_threads.store(want);
    fprintf(stderr, "[ctrl] now running %d thread(s)\n", want);
}

int session_over()
{
    return N.connected.load() == 0 || g_stop.load() || g_restart_req.load() ||
           reconnect_pending();
}

// The pause before the next cycle: the one a pool's reconnect request asked
// for, whose port the endpoint keeps from now on, or the usual one.
int delay_after_session(int slot)
{
    int port, wait_s;
    if (!reconnect_take(&port, &wait_s))
        return RETRY_AFTER_SESSION_S;
    endpoint_set_port(slot, port);
    return wait_s;
}

int pool_went_silent()
{
    if (net_silent_s() < silence_limit_s)
        return 0;
    fprintf(stderr, "[warn] no data from the pool for %d s; reconnecting\n", silence_limit_s);
    return 1;
}

// One session on a connected, authorized slot: reader, workers, poll loop, teardown.
void run_session(int slot, int *threads, double difficulty)
{
    const Endpoint &ep = N.ep[slot];
    fprintf(stderr, "connected to %s:%d, worker=%s%s\n", ep.host, ep.port, g_worker,
            ep.tls ? " (TLS)" : "");
    monitor_connected();
    set_initial_share_target(difficulty);
    verdict_forget_open();
    G.has_job.exchange(0);
    N.connected.exchange(1);
    g_restart_req.exchange(0);
    net_mark_read();
    pthread_t reader;
    int reader_started = pthread_create(&reader, nullptr, net_reader_fn, nullptr) == 0;
    if (!reader_started)
        N.connected.exchange(0);
    WorkerSet *workers = spawn_workers(*threads);
    g_running_threads.store(*threads);
    time_t last_stats = time(nullptr);
    while (!session_over() && !pool_went_silent()) {
        submit_queued_shares();
        rates_tick();
        int interval = G.stats_interval.load();
        if (interval <= 0)
            interval = 10;
        if (time(nullptr) - last_stats >= interval) {
            print_stats();
            print_speed_on_terminal();
            last_stats = time(nullptr);
        }
        apply_thread_change(&workers, threads);
        usleep(POLL_US);
    }
    join_workers(workers);
    g_running_threads.store(0);
    net_shutdown(slot);
    if (reader_started)
        pthread_join(reader, nullptr);
    net_close(slot);
}

}  // namespace

void run_mining_session(int threads, double difficulty)
{
    read_test_settings();
    start_process_threads();
    api_start();
    for (;;) {
        if (g_stop.load())
            exit_stopped();
        int slot = connect_any();
        if (slot < 0) {
            if (g_stop.load())
                exit_stopped();
            fprintf(stderr, "connect failed on all configured endpoints; retrying in 5s\n");
            sleep_unless_stopped(RETRY_AFTER_FAILURE_S);
            continue;
        }
        g_slot.store(slot);
        if (!do_subscribe_authorize(slot, g_worker, g_password)) {
            net_close(slot);
            sleep_unless_stopped(RETRY_AFTER_FAILURE_S);
            continue;
        }
        run_session(slot, &threads, difficulty);
        if (g_stop.load())
            exit_stopped();
        int delay_s = delay_after_session(slot);
        fprintf(stderr, "disconnected; reconnecting...\n");
        sleep_unless_stopped(delay_s);
    }
}

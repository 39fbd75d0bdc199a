#include "launch/session.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "launch/control.h"
#include "launch/run_report.h"
#include "launch/run_summary.h"
#include "mining/run_control.h"
#include "mining/run_goal.h"
#include "mining/session_source.h"
#include "mining/share_queue.h"
#include "mining/state.h"
#include "mining/workers.h"
#include "monitor/api.h"
#include "monitor/history.h"
#include "monitor/monitor.h"
#include "monitor/session_list.h"
#include "node/rpc.h"
#include "node/session.h"
#include "stratum/endpoints.h"
#include "stratum/fleet.h"
#include "stratum/net.h"
#include "stratum/pool_source.h"
#include "stratum/session_record.h"
#include "stratum/waits.h"
#include "util/clock.h"

namespace {

// The sources of the run, one record for each kind: one session runs at a
// time, on the first endpoint that answers. Written by the failover cycle's
// thread and, while a session runs, by the threads its source starts.
PoolSource g_pool;
NodeSource g_node_source;

// What the frame runs on across sessions: the state its displays read (the
// one its source and workers share, or the totals of many sessions), the
// states the workers serve, the record of what its sessions did, the run's
// goal and the thread count in force.
struct Frame {
    MiningState *state;
    MiningState *const *served;
    int served_count;
    SessionRecord *record;
    RunGoal goal;
    int threads;
};

// How long one pass of the many-session loop waits for its sockets: the
// poll period of a single session.
constexpr int FLEET_WAIT_MS = 20;

WorkerSet *spawn_frame_workers(const Frame &f, int threads)
{
    WorkerSet *workers = spawn_workers_over(threads, f.served, f.served_count);
    g_running_threads.store(threads);
    return workers;
}

// Statistics of the previous line (its whole second on the monotonic clock),
// or of the start of mining before the first line; they span sessions.
uint64_t last_h = 0;
int64_t last_t = 0;

[[noreturn]] void exit_stopped(const RunGoal &goal)
{
    report_exit();
    run_summary_write(goal);
    fflush(stdout);
    fflush(stderr);
    _exit(run_exit_status(goal));
}

void print_stats_line(const MiningState &m)
{
    uint64_t h = m.hashes.load();
    int64_t t = monotonic_whole_s();
    double rate = per_second(h - last_h, double(t - last_t));
    fprintf(stderr,
            "[stats] hashrate=%.1f H/s accepted=%lu rejected=%lu stale=%lu dup=%lu blocks=%lu "
            "diff=%.6f\n",
            rate, (unsigned long)m.accepted.load(), (unsigned long)m.rejected.load(),
            (unsigned long)m.stale.load(), (unsigned long)m.dup.load(),
            (unsigned long)m.blocks.load(), m.diff.load());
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

void apply_thread_change(Frame *f, WorkerSet **workers)
{
    int want = g_control.want_threads.load();
    if (want <= 0 || want == f->threads)
        return;
    want = g_control.want_threads.exchange(0);
    if (want <= 0 || want == f->threads)
        return;
    join_workers(*workers);
    *workers = spawn_frame_workers(*f, want);
    f->threads = want;
    fprintf(stderr, "[ctrl] now running %d thread(s)\n", want);
}

// One pass of a session's poll loop beside its source's work: rate samples,
// the [stats] line when due (last_stats_s is the whole second of the
// monotonic clock it was last printed at) and a thread-count change asked
// for on stdin.
void session_tick(Frame *f, WorkerSet **workers, int64_t *last_stats_s)
{
    rates_tick();
    // The first line's rate is over the time since mining started, as every
    // other rate shown is while its window is longer than that.
    if (last_t == 0) {
        last_t = monotonic_whole_s();
        last_h = f->state->hashes.load();
    }
    if (monotonic_whole_s() - *last_stats_s >= g_waits.stats_interval_s) {
        // Held across both, so no line of another thread comes between a
        // [stats] line and the [speed] line that reads with it.
        flockfile(stderr);
        print_stats_line(*f->state);
        print_speed_on_terminal();
        funlockfile(stderr);
        *last_stats_s = monotonic_whole_s();
    }
    apply_thread_change(f, workers);
    run_goal_check(f->goal, &g_stop);
}

// The session's shares still queued once its workers are joined: no other
// session may send them.
void drop_unsubmitted(SessionRecord *record, int dropped)
{
    dropped = share_queue_drop_unsubmitted(dropped);
    record->dropped.fetch_add(uint64_t(dropped));
    if (dropped == 0)
        return;
    fprintf(stderr, "[info] %d share(s) found but not submitted before the session ended; dropped\n",
            dropped);
}

// One session on a connected, ready source: the common start, the workers,
// the poll loop (which ends the run at goal), the teardown. Returns the
// pause before the next cycle.
int run_frame(Frame *f, const JobSource &src, int slot)
{
    MiningState *state = f->state;
    monitor_connected(slot);
    state->session_no.fetch_add(1);
    state->has_job.exchange(0);
    session_record_connected(f->record);
    g_control.restart.exchange(0);
    WorkerSet *workers = nullptr;
    if (src.begin(src.self))
        workers = spawn_frame_workers(*f, f->threads);
    SessionShares shares = {state->session_no.load(), 0};
    int64_t last_stats_s = monotonic_whole_s();
    while (!g_stop.load() && !g_control.restart.load() && src.pass(src.self, &shares)) {
        session_tick(f, &workers, &last_stats_s);
        usleep(src.poll_us);
    }
    if (workers)
        join_workers(workers);
    g_running_threads.store(0);
    const char *why = src.end(src.self);
    f->record->connected.store(0);
    history_session_ended(why);
    if (g_stop.load())
        return 0;
    drop_unsubmitted(f->record, shares.dropped);
    return src.pause_after(src.self);
}

// The first endpoint whose source answers, primary first; -1 when none does.
int connect_first(const JobSource *const sources[])
{
    for (int slot = 0; slot < N.count; slot++) {
        if (g_stop.load())
            return -1;
        if (sources[slot]->connect(sources[slot]->self, slot))
            return slot;
        endpoint_attempt_failed(slot);
        history_attempt_failed(slot, "no connection");
    }
    return -1;
}

// Many pool sessions side by side, opened already, served by one loop on
// this thread beside the shared tick, the workers taking turns over their
// states; G holds their totals for every display. Runs until a stop.
[[noreturn]] void run_fleet(Frame *f, Fleet &fleet)
{
    f->served = fleet.states;
    f->served_count = fleet.count;
    WorkerSet *workers = spawn_frame_workers(*f, f->threads);
    int64_t last_stats_s = monotonic_whole_s();
    while (!g_stop.load()) {
        fleet_pass(&fleet, FLEET_WAIT_MS);
        fleet_totals(&fleet, &G);
        session_tick(f, &workers, &last_stats_s);
    }
    join_workers(workers);
    g_running_threads.store(0);
    fleet_close(&fleet);
    fleet_totals(&fleet, &G);
    exit_stopped(f->goal);
}

}  // namespace

void run_mining_session(const LaunchSettings &settings)
{
    // The process's one state and record, listed as its one session; or
    // for many sessions the totals of theirs.
    MiningState *one = &G;
    Frame frame = {&G, &one, 1, &g_session_record, settings.goal, settings.threads};
    static SessionRecord *const listed[] = {&g_session_record};
    static Fleet fleet;  // lives until the process ends
    FleetSettings fleet_settings = {settings.sessions, settings.session_ramp_per_s, settings.pool,
                                    settings.goal};
    if (settings.sessions > 1 && !fleet_open(&fleet, fleet_settings))
        _exit(2);
    if (settings.sessions > 1)
        monitor_sessions_set(fleet.records, fleet.count);
    else
        monitor_sessions_set(listed, 1);
    const RunGoal &goal = frame.goal;
    // Made before the API's thread starts, which reads the record they fill.
    const JobSource pool = pool_source(&g_pool, settings.pool, goal, frame.state, frame.record);
    const JobSource node = node_source(&g_node_source, settings.node, goal, frame.state);
    net_watch_stop(&g_stop);
    rpc_global_init();
    ctrl_start();
    api_start();
    run_goal_start(goal, &g_stop);
    if (settings.sessions > 1)
        run_fleet(&frame, fleet);
    const JobSource *sources[ENDPOINTS_MAX];
    for (int slot = 0; slot < N.count; slot++)
        sources[slot] = N.ep[slot].node ? &node : &pool;
    for (;;) {
        if (g_stop.load())
            exit_stopped(goal);
        int slot = connect_first(sources);
        if (slot < 0) {
            if (g_stop.load())
                exit_stopped(goal);
            fprintf(stderr, "connect failed on all configured endpoints; retrying in %ds\n",
                    g_waits.retry_after_failure_s);
            sleep_until_set(g_stop, g_waits.retry_after_failure_s);
            continue;
        }
        frame.record->slot.store(slot);
        const JobSource &src = *sources[slot];
        int pause_s = 0;
        const char *why = nullptr;
        if (src.ready && !src.ready(src.self, &pause_s, &why)) {
            if (why)
                history_attempt_failed(slot, why);
            sleep_until_set(g_stop, pause_s);
            continue;
        }
        pause_s = run_frame(&frame, src, slot);
        if (g_stop.load())
            exit_stopped(goal);
        sleep_until_set(g_stop, pause_s);
    }
}

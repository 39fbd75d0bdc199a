#include "monitor/history.h"

#include <mutex>

#include "mining/run_control.h"
#include "mining/state.h"
#include "monitor/session_list.h"
#include "util/clock.h"
#include "util/text.h"

namespace {

// Samples are taken when the API's thread comes round, never exactly on
// the tenth second: one a little early still counts as the next.
const double SAMPLE_SLACK_S = 0.5;

// A ring of N records: the newest `count` of those ever added, at most N.
template <typename T, int N>
struct Ring {
    T items[N];
    uint64_t added;

    T &next() { return items[added++ % N]; }
    const T &newest() const { return items[(added - 1) % N]; }
    int count() const { return added < uint64_t(N) ? int(added) : N; }
    // Copies the held ones, oldest first; returns how many.
    int copy(T *out) const
    {
        int n = count();
        for (int i = 0; i < n; i++)
            out[i] = items[(added - uint64_t(n) + uint64_t(i)) % N];
        return n;
    }
};

std::mutex g_history_lock;  // guards everything below; never held with another lock
Ring<HistorySample, HISTORY_SAMPLES> g_samples;
Ring<ConnectionEvent, HISTORY_EVENTS> g_events;
Ring<Refusal, HISTORY_REFUSALS> g_refusals;
int g_last_slot = -1;  // the endpoint of the last session started; -1 before one

void add_event_locked(ConnectionEventKind kind, int slot, int from_slot, const char *why)
{
    ConnectionEvent &e = g_events.next();
    e = {monotonic_s(), kind, slot, from_slot, {}};
    safe_copy(e.why, sizeof e.why, why);
}

HistorySample sample_now()
{
    HistorySample s = {};
    s.at_s = monotonic_s();
    for (int i = 0; i < RATE_WINDOWS; i++)
        s.rate[i] = rate_over(RATE_WINDOW_S[i]).rate;
    s.accepted = G.accepted.load();
    s.rejected = G.rejected.load();
    s.stale = G.stale.load();
    s.duplicate = G.dup.load();
    s.difficulty = G.diff.load();
    s.connected = monitor_sessions_connected(-1) > 0;
    s.paused = g_control.paused.load();
    return s;
}

int due_locked(double at_s)
{
    return g_samples.added == 0 ||
           at_s - g_samples.newest().at_s >= HISTORY_EVERY_S - SAMPLE_SLACK_S;
}

}  // namespace

void history_tick()
{
    {
        std::lock_guard<std::mutex> hold(g_history_lock);
        if (!due_locked(monotonic_s()))
            return;
    }
    history_add_sample(sample_now());
}

int history_add_sample(const HistorySample &sample)
{
    std::lock_guard<std::mutex> hold(g_history_lock);
    if (!due_locked(sample.at_s))
        return 0;
    g_samples.next() = sample;
    return 1;
}

void history_session_started(int slot)
{
    std::lock_guard<std::mutex> hold(g_history_lock);
    int before = g_last_slot < 0 ? 0 : g_last_slot;
    add_event_locked(slot == before ? EVENT_CONNECTED : EVENT_FAILED_OVER, slot, before, "");
    g_last_slot = slot;
}

void history_session_ended(const char *why)
{
    // A restart asked for on standard input ends the session whatever it saw.
    if (g_control.restart.load())
        why = "restart requested";
    std::lock_guard<std::mutex> hold(g_history_lock);
    int slot = g_last_slot < 0 ? 0 : g_last_slot;
    add_event_locked(EVENT_DISCONNECTED, slot, slot, why);
}

void history_attempt_failed(int slot, const char *why)
{
    std::lock_guard<std::mutex> hold(g_history_lock);
    add_event_locked(EVENT_ATTEMPT_FAILED, slot, slot, why);
}

void history_refused(ShareVerdict verdict, const char *reason)
{
    std::lock_guard<std::mutex> hold(g_history_lock);
    Refusal &r = g_refusals.next();
    r.at_s = monotonic_s();
    r.verdict = verdict;
    safe_copy(r.reason, sizeof r.reason, reason ? reason : "");
}

void history_copy(HistoryCopy *out)
{
    std::lock_guard<std::mutex> hold(g_history_lock);
    out->sample_count = g_samples.copy(out->samples);
    out->event_count = g_events.copy(out->events);
    out->refusal_count = g_refusals.copy(out->refusals);
}

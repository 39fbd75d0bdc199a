#include "stratum/pool_source.h"

#include <cstdio>
#include <new>

#include "mining/run_control.h"
#include "mining/share_memory.h"
#include "mining/share_queue.h"
#include "mining/state.h"
#include "mining/workers.h"
#include "stratum/endpoints.h"
#include "stratum/handshake.h"
#include "stratum/net.h"
#include "stratum/reader.h"
#include "stratum/reconnect.h"
#include "stratum/share_rate.h"
#include "stratum/submit.h"
#include "stratum/suggest.h"
#include "stratum/verdict.h"
#include "stratum/version_rolling.h"
#include "stratum/waits.h"
#include "util/clock.h"
#include "util/session_line.h"
#include "util/text.h"


namespace {

const int POLL_US = 20000;  // one pass of the session's poll loop
// The longest a pass spends writing shares to a pool that takes them slowly.
const int64_t SUBMIT_PASS_LIMIT_MS = 200;

PoolSource *source_of(void *self)
{
    return static_cast<PoolSource *>(self);
}

// The wrong shares of plan, counted in record's figures (the run's unless it
// has its own); null when none are asked for, so that a thousand sessions
// that send none carry nothing of them.
InjectSession *start_injecting(const InjectPlan &plan, SessionRecord *record)
{
    if (!inject_planned(plan))
        return nullptr;
    auto *in = new (std::nothrow) InjectSession;
    if (!in) {
        fprintf(stderr, "[warn] no memory for the wrong shares asked for; none are sent\n");
        return nullptr;
    }
    if (!record->injected)
        record->injected = run_inject_counts();
    inject_session_init(in, plan, record->injected);
    return in;
}

int pool_connect(void *self, int slot)
{
    PoolSource *src = source_of(self);
    pool_attempt_begin(src, slot);
    return net_connect(&src->session);
}

int pause_after_failed_handshake(PoolSource *src)
{
    if (!src->session.login_refused)
        return g_waits.retry_after_failure_s;
    session_line("[warn] trying the login again in %d s\n",
                 doubled_pause(&src->refused_pause_s, g_waits.retry_after_failure_s));
    return src->refused_pause_s;
}

// Subscribes and authorizes. A pool that hung up on mining.configure is
// asked again at once without it.
int pool_ready(void *self, int *pause_s, const char **why)
{
    PoolSource *src = source_of(self);
    PoolSession *s = &src->session;
    if (do_subscribe_authorize(s)) {
        pool_logged_in(src);
        return 1;
    }
    net_close(s);
    *pause_s = pool_login_failed(src, why);
    return 0;
}

void set_initial_share_target(MiningState *m, double difficulty)
{
    if (difficulty > 0)
        share_target_set(m, target_from_diff(difficulty), difficulty);
    else
        share_target_set(m, DIFF1_TARGET, 1.0);
}

int pool_begin(void *self)
{
    PoolSource *src = source_of(self);
    PoolSession *s = &src->session;
    pool_mining_begin(src);
    src->reader_started = pthread_create(&src->reader, nullptr, net_reader_fn, s) == 0;
    if (!src->reader_started)
        s->record->connected.store(0);
    return 1;
}

int session_over(const PoolSession *s)
{
    return s->record->connected.load() == 0 || g_stop.load() || g_control.restart.load() ||
           reconnect_pending(&s->reconnect);
}

// Submits the shares that were queued when the pass began, never the ones
// found meanwhile, so that workers finding shares faster than the pool takes
// them cannot keep the loop from stops, statistics and thread changes. What
// is left waits for the next pass, or the next session. A share whose rolled
// bits the pool's mask no longer allows is dropped and counted as one of an
// earlier session is. A run with a goal sends no share the goal could do
// without. The wrong shares asked for on purpose follow the real ones, in
// what the rate cap has left.
void submit_queued_shares(PoolSource *src, SessionShares *shares)
{
    PoolSession *s = &src->session;
    int64_t until_ms = monotonic_ms() + SUBMIT_PASS_LIMIT_MS;
    FoundShare share;
    for (int left = share_queue_count(); left > 0 && monotonic_ms() < until_ms; left--) {
        if (session_over(s))
            return;
        if (!share_queue_pop(&share))
            break;
        pool_share_offer(src, shares, share, nullptr);
    }
    send_wrong_shares(s, &src->rate_cap);
}

int pool_pass(void *self, SessionShares *shares)
{
    PoolSource *src = source_of(self);
    PoolSession *s = &src->session;
    if (session_over(s) || (src->went_silent = pool_went_silent(s)))
        return 0;
    submit_queued_shares(src, shares);
    verdict_expire(&s->verdicts, g_waits.silence_limit_s, s->record);
    return 1;
}

const char *pool_end(void *self)
{
    PoolSource *src = source_of(self);
    const char *why = pool_end_reason(src);
    net_shutdown(&src->session);
    if (src->reader_started)
        pthread_join(src->reader, nullptr);
    src->reader_started = 0;
    net_close(&src->session);
    return why;
}

int pool_pause_after(void *self)
{
    return pool_pause_after_session(source_of(self));
}

void drop_outside_mask(PoolSource *src, SessionShares *shares)
{
    shares->dropped++;
    uint64_t since;
    if (loss_report_due(&src->outside_mask, monotonic_ms(), &since))
        session_line("[info] %llu share(s) rolled outside the version mask the pool grants "
                     "now; dropped\n", static_cast<unsigned long long>(since));
}

// Whether the run's goal leaves room for share: the acceptances and open
// submissions of this session, taken together, added to those of before;
// or those of the whole run when its owner hands them.
int goal_leaves_room(PoolSource *src, const FoundShare &share, const GoalProgress *run)
{
    if (run)
        return run_goal_allows(src->goal, *run, share.block_met);
    VerdictTally t = verdict_tally(&src->session.verdicts);
    GoalProgress now = {src->before.shares + t.accepted, src->before.blocks + t.accepted_blocks,
                        t.open, t.open_blocks};
    return run_goal_allows(src->goal, now, share.block_met);
}

}  // namespace

void pool_source_init(PoolSource *src, const PoolSettings &settings, const RunGoal &goal,
                      MiningState *state, SessionRecord *record)
{
    src->state = state;
    src->record = record;
    src->settings = settings;
    src->goal = goal;
    src->rate_cap.per_s = settings.max_share_rate;
    src->reader_started = 0;
    src->refused_pause_s = 0;
    src->went_silent = 0;
    src->inject = start_injecting(settings.inject, record);
}

void pool_attempt_begin(PoolSource *src, int slot)
{
    PoolSession *s = &src->session;
    pool_session_begin(s, slot, endpoint_get(slot), endpoint_worker(slot),
                       endpoint_password(slot));
    s->offer_rolling = src->settings.version_rolling;
    s->state = src->state;
    s->record = src->record;
    s->inject = src->inject ? inject_session_begin(src->inject) : nullptr;
}

void pool_logged_in(PoolSource *src)
{
    src->refused_pause_s = 0;
    suggest_difficulty_send(&src->session);
}

int pool_login_failed(PoolSource *src, const char **why)
{
    PoolSession *s = &src->session;
    // A pool that hung up on mining.configure is asked again at once
    // without it.
    if (s->hung_up_on_configure) {
        version_rolling_refused_by(s->slot);
        session_line("[info] the pool hung up on mining.configure; connecting again "
                     "without it\n");
        *why = nullptr;
        return 0;
    }
    endpoint_attempt_failed(s->slot);
    *why = s->login_refused ? "login refused" : "subscribe or authorize failed";
    return pause_after_failed_handshake(src);
}

void pool_mining_begin(PoolSource *src)
{
    PoolSession *s = &src->session;
    session_line("connected to %s:%d, worker=%s%s\n", Printable(s->ep.host).text, s->ep.port,
                 Printable(s->worker).text, s->ep.tls ? " (TLS)" : "");
    set_initial_share_target(src->state, src->settings.difficulty);
    src->state->candidate_use.store(src->settings.submit_network_only ? CANDIDATES_POOL_SENT
                                                                      : CANDIDATES_POOL);
    src->went_silent = 0;
    src->before = {src->state->accepted.load(), blocks_accepted_total(src->state), 0, 0};
    net_mark_read(s);
}

int pool_went_silent(const PoolSession *s)
{
    int limit_s = g_waits.silence_limit_s;
    if (net_silent_s(s) < limit_s)
        return 0;
    session_line("[warn] no data from the pool for %d s; reconnecting\n", limit_s);
    return 1;
}

int pool_share_offer(PoolSource *src, SessionShares *shares, const FoundShare &share,
                     const GoalProgress *run)
{
    PoolSession *s = &src->session;
    if (!session_share_is_current(shares, share) || share_submitted_before(share))
        return 0;
    if (!share_fits_version_grant(s, share)) {
        drop_outside_mask(src, shares);
        return 0;
    }
    if (!goal_leaves_room(src, share, run) || !share_rate_take(&src->rate_cap, share, monotonic_ms()))
        return 0;
    submit_real_share(s, share);
    return 1;
}

const char *pool_end_reason(const PoolSource *src)
{
    return src->went_silent                            ? "no data from the pool"
           : reconnect_pending(&src->session.reconnect) ? "the pool asked to reconnect"
                                                        : "connection closed";
}

int pool_pause_after_session(PoolSource *src)
{
    PoolSession *s = &src->session;
    verdict_expire(&s->verdicts, 0, s->record);
    int port, wait_s;
    int delay_s = g_waits.retry_after_session_s;
    if (reconnect_take(&s->reconnect, &port, &wait_s)) {
        endpoint_redirect(s->slot, port);
        delay_s = wait_s;
    }
    session_line("disconnected; reconnecting...\n");
    return delay_s;
}

JobSource pool_source(PoolSource *src, const PoolSettings &settings, const RunGoal &goal,
                      MiningState *state, SessionRecord *record)
{
    pool_source_init(src, settings, goal, state, record);
    return {src, POLL_US, pool_connect, pool_ready, pool_begin, pool_pass, pool_end,
            pool_pause_after};
}

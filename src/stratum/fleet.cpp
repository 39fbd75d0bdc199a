#include "stratum/fleet.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "mining/run_control.h"
#include "mining/session_source.h"
#include "mining/share_queue.h"
#include "mining/state.h"
#include "stratum/dispatch.h"
#include "stratum/handshake.h"
#include "stratum/inject.h"
#include "stratum/inject_session.h"
#include "stratum/net.h"
#include "stratum/pool_source.h"
#include "stratum/reader.h"
#include "stratum/reconnect.h"
#include "stratum/session_record.h"
#include "stratum/verdict.h"
#include "stratum/waits.h"
#include "util/clock.h"
#include "util/session_line.h"

enum MemberPhase { MEMBER_WAITING, MEMBER_CONNECTING, MEMBER_TLS, MEMBER_HANDSHAKE, MEMBER_MINING };

struct FleetMember {
    PoolSource src;         // its session, state, settings, goal, cap and pauses
    MiningState state;      // its own: jobs, targets, extranonces, mask, counts
    SessionRecord record;   // what it did, for the API and the summary
    SessionShares shares;   // of the session now mining
    int number;             // 1..N, on its lines
    MemberPhase phase;
    HandshakeStage stage;   // while logging in
    int64_t due_ms;         // waiting: the next attempt; else the end of the step under way
    int slot;               // the endpoint tried or mined on
    int address;            // which of its addresses
    int last_error;         // of the last address that failed, for the line once all have
    LineTake take;          // the line being taken
    uint32_t events;        // what the loop waits for on its socket
    int64_t queued_since_ms;  // its write queue has not emptied since; 0 while empty
    int read_again;         // TLS bytes left in the session after a pass's reads
};

namespace {

// Events taken from the loop a pass, at most.
constexpr int EVENTS_PER_WAIT = 256;
// Reads of one socket a pass, so one busy pool cannot hold up the rest.
constexpr int READS_PER_PASS = 4;
// How long a name's addresses are used before it is looked up again.
constexpr int64_t ADDRESSES_KEPT_MS = 30000;
// Attempts the ramp lets out together after a quiet spell: a tenth of a
// second's worth, at least one.
constexpr double RAMP_BURST_S = 0.1;

// A uniform spread over [0, range_ms): xorshift, plenty for spreading
// reconnects apart.
int64_t jitter_ms(Fleet *f, int64_t range_ms)
{
    uint64_t x = f->jitter;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f->jitter = x;
    return range_ms > 0 ? int64_t(x % uint64_t(range_ms)) : 0;
}

// A pause of pause_s, spread: a member waits between the pause and half as
// long again (at least a second more), so members that ended together come
// back apart.
void wait_for_next(Fleet *f, FleetMember *m, int pause_s)
{
    int64_t base_ms = 1000 * int64_t(pause_s);
    m->phase = MEMBER_WAITING;
    m->due_ms = monotonic_ms() + base_ms + jitter_ms(f, std::max<int64_t>(1000, base_ms / 2));
    m->slot = 0;
}

int ramp_allows(Fleet *f, int64_t now_ms)
{
    double burst = std::max(1.0, f->ramp_per_s * RAMP_BURST_S);
    f->ramp_credit =
        std::min(burst, f->ramp_credit + double(now_ms - f->ramp_ms) * f->ramp_per_s / 1000);
    f->ramp_ms = now_ms;
    if (f->ramp_credit < 1)
        return 0;
    f->ramp_credit -= 1;
    return 1;
}

void watch(Fleet *f, FleetMember *m, uint32_t events)
{
    if (m->events == events)
        return;
    epoll_event e = {};
    e.events = events;
    e.data.ptr = m;
    int op = m->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    epoll_ctl(f->epoll_fd, op, m->src.session.fd, &e);
    m->events = events;
}

// Closing the socket takes it out of the loop.
void close_connection(FleetMember *m)
{
    net_close(&m->src.session);
    m->events = 0;
    m->take = {};
    m->queued_since_ms = 0;
    m->read_again = 0;
}

// The addresses of the endpoint at slot, looked up again once they are old
// or its port has changed (a pool's reconnect request, or the way back from
// one). A lookup blocks the loop, so a failed one is not tried again before
// the next is due either; the addresses found last serve meanwhile.
const addrinfo *addresses_of(Fleet *f, int slot, const Endpoint &ep)
{
    FleetAddresses &a = f->addresses[slot];
    int64_t now_ms = monotonic_ms();
    bool same_port = a.port == ep.port;
    if (same_port && a.looked_up_ms && now_ms - a.looked_up_ms < ADDRESSES_KEPT_MS)
        return a.list;
    addrinfo *fresh = nullptr;
    // Addresses of another port would connect where the pool no longer is.
    if (net_resolve(ep, &fresh) || !same_port) {
        if (a.list)
            freeaddrinfo(a.list);
        a.list = fresh;
    }
    a.port = ep.port;
    a.looked_up_ms = now_ms;
    return a.list;
}

const addrinfo *address_at(const addrinfo *list, int index)
{
    for (; list && index > 0; index--)
        list = list->ai_next;
    return list;
}

// The next endpoint of the list that is a pool, from slot on; N.count when none is.
int pool_slot_from(int slot)
{
    while (slot < N.count && N.ep[slot].node)
        slot++;
    return slot;
}

void attempt(Fleet *f, FleetMember *m);

void count_dropped(FleetMember *m, int dropped)
{
    if (dropped <= 0)
        return;
    shares_count_dropped(dropped);
    m->record.dropped.fetch_add(uint64_t(dropped));
}

// Every address of the endpoint failed: the next endpoint is tried at once,
// and after the last the member waits as a run of one does.
void slot_failed(Fleet *f, FleetMember *m, int reported)
{
    if (!reported && m->last_error)
        net_report_connect_failure(m->src.session.ep, m->last_error,
                                   net_connect_timeout_s(&m->src.session));
    endpoint_attempt_failed(m->slot);
    m->slot = pool_slot_from(m->slot + 1);
    m->address = 0;
    m->last_error = 0;
    if (m->slot < N.count && !g_stop.load()) {
        attempt(f, m);
        return;
    }
    session_line("connect failed on all configured endpoints; retrying in %ds\n",
                 g_waits.retry_after_failure_s);
    wait_for_next(f, m, g_waits.retry_after_failure_s);
}

void login(Fleet *f, FleetMember *m);

// A socket connected: TLS first where the endpoint asks for it.
void connected(Fleet *f, FleetMember *m)
{
    PoolSession *s = &m->src.session;
    if (!s->ep.tls) {
        login(f, m);
        return;
    }
    if (!net_tls_start(s)) {
        m->events = 0;
        slot_failed(f, m, 1);
        return;
    }
    m->phase = MEMBER_TLS;
    m->due_ms = monotonic_ms() + 1000 * int64_t(net_answer_wait_s(s));
    watch(f, m, EPOLLOUT);
}

// Starts a connect to the member's current address, or moves on past the
// addresses that cannot even begin one.
void connect_address(Fleet *f, FleetMember *m)
{
    PoolSession *s = &m->src.session;
    const addrinfo *list = addresses_of(f, m->slot, s->ep);
    if (!list) {
        slot_failed(f, m, 1);
        return;
    }
    for (const addrinfo *a = address_at(list, m->address); a; a = a->ai_next, m->address++) {
        int err = 0;
        int fd = net_connect_start(a, &err);
        if (fd < 0) {
            m->last_error = err;
            continue;
        }
        s->fd = fd;
        m->events = 0;
        if (err == 0 && net_connect_outcome(fd) == 0) {
            connected(f, m);
            return;
        }
        m->phase = MEMBER_CONNECTING;
        m->due_ms = monotonic_ms() + 1000 * int64_t(net_connect_timeout_s(s));
        watch(f, m, EPOLLOUT);
        return;
    }
    slot_failed(f, m, 0);
}

void attempt(Fleet *f, FleetMember *m)
{
    pool_attempt_begin(&m->src, m->slot);
    PoolSession *s = &m->src.session;
    // The member's own login, made from the endpoint's.
    session_worker_name(endpoint_worker(m->slot), m->number, s->worker, sizeof s->worker);
    s->out.on = 1;
    m->address = 0;
    m->last_error = 0;
    connect_address(f, m);
}

// A connect that failed or took too long: the next address, or the next
// endpoint.
void address_failed(Fleet *f, FleetMember *m, int err)
{
    close_connection(m);
    m->last_error = err;
    m->address++;
    connect_address(f, m);
}

void handshake_failed(Fleet *f, FleetMember *m)
{
    close_connection(m);
    const char *why = nullptr;
    int pause_s = pool_login_failed(&m->src, &why);
    wait_for_next(f, m, pause_s);
}

void start_mining(FleetMember *m)
{
    MiningState *state = &m->state;
    state->session_no.fetch_add(1);
    state->has_job.exchange(0);
    m->shares = {state->session_no.load(), 0};
    m->record.slot.store(m->slot);
    session_record_connected(&m->record);
    pool_logged_in(&m->src);
    pool_mining_begin(&m->src);
    m->phase = MEMBER_MINING;
    dispatch_early_lines(&m->src.session);
}

void login(Fleet *f, FleetMember *m)
{
    PoolSession *s = &m->src.session;
    m->phase = MEMBER_HANDSHAKE;
    m->stage = handshake_open(s);
    m->due_ms = monotonic_ms() + 1000 * int64_t(net_answer_wait_s(s));
    watch(f, m, EPOLLIN);
    if (m->stage == HANDSHAKE_FAILED)
        handshake_failed(f, m);
}

// A mining session that is over: its connection closed, its shares still
// unanswered given up, its job taken from the workers, and the pause (with
// its line) before the next attempt.
void end_session(Fleet *f, FleetMember *m)
{
    close_connection(m);
    m->record.connected.store(0);
    job_withdraw(&m->state);
    count_dropped(m, m->shares.dropped);
    m->shares.dropped = 0;
    int pause_s = pool_pause_after_session(&m->src);
    wait_for_next(f, m, pause_s);
}

void take_handshake_line(Fleet *f, FleetMember *m, const char *line, int len, int overflow)
{
    HandshakeStage next = handshake_take(&m->src.session, m->stage, line, len, overflow);
    if (next == HANDSHAKE_FAILED) {
        handshake_failed(f, m);
        return;
    }
    if (next != m->stage)
        m->due_ms = monotonic_ms() + 1000 * int64_t(net_answer_wait_s(&m->src.session));
    m->stage = next;
    if (next == HANDSHAKE_DONE)
        start_mining(m);
}

int takes_lines(const FleetMember *m)
{
    return m->phase == MEMBER_HANDSHAKE || m->phase == MEMBER_MINING;
}

// The whole lines the member's buffer holds, each handed on as it is taken;
// an unfinished line waits for its rest unless it is too long already to be
// anything but drained.
void take_lines(Fleet *f, FleetMember *m, char *line)
{
    ReadBuffer *in = &m->src.session.in;
    while (takes_lines(m) && in->start < in->end) {
        int ready = in->end - in->start;
        bool whole = memchr(in->bytes + in->start, '\n', size_t(ready)) != nullptr;
        if (!whole && !m->take.overflow && ready < NET_LINE_MAX)
            return;
        if (!line_take(in, line, &m->take))
            return;
        int len = line_taken_length(m->take);
        int overflow = m->take.overflow;
        m->take = {};
        if (m->phase == MEMBER_HANDSHAKE)
            take_handshake_line(f, m, line, len, overflow);
        else
            dispatch_or_drop(&m->src.session, line, len, overflow);
    }
}

// The connection ended: the handshake's failure, reported with the bytes of
// the unfinished line, or the mining session's end.
void stream_ended(Fleet *f, FleetMember *m, char *line)
{
    if (m->phase == MEMBER_MINING) {
        end_session(f, m);
        return;
    }
    ReadBuffer *in = &m->src.session.in;
    size_t partial = std::min(size_t(in->end - in->start), size_t(NET_LINE_MAX - 1));
    memcpy(line, in->bytes + in->start, partial);
    line[partial] = '\0';
    handshake_ended(&m->src.session, m->stage, line);
    handshake_failed(f, m);
}

void read_member(Fleet *f, FleetMember *m, char *line)
{
    PoolSession *s = &m->src.session;
    m->read_again = 0;
    for (int i = 0; i < READS_PER_PASS && takes_lines(m); i++) {
        NetRead r = net_read_some(s);
        if (r == NET_READ_WANT_READ || r == NET_READ_WANT_WRITE)
            return;
        if (r == NET_READ_END) {
            stream_ended(f, m, line);
            return;
        }
        net_mark_read(s);
        take_lines(f, m, line);
    }
    m->read_again = takes_lines(m) && s->ssl && SSL_pending(s->ssl) > 0;
}

void tls_step(Fleet *f, FleetMember *m)
{
    NetTlsStep step = net_tls_step(&m->src.session);
    if (step == TLS_STEP_DONE) {
        login(f, m);
    } else if (step == TLS_STEP_FAILED) {
        m->events = 0;
        slot_failed(f, m, 1);
    } else {
        watch(f, m, step == TLS_STEP_WANT_READ ? EPOLLIN : EPOLLOUT);
    }
}

void serve_event(Fleet *f, FleetMember *m, uint32_t events, char *line)
{
    if (m->phase == MEMBER_CONNECTING) {
        int err = net_connect_outcome(m->src.session.fd);
        if (err == 0)
            connected(f, m);
        else
            address_failed(f, m, err);
    } else if (m->phase == MEMBER_TLS) {
        tls_step(f, m);
    } else if (takes_lines(m) && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        read_member(f, m, line);
    }
}

void serve_ready(Fleet *f, int wait_ms, char *line)
{
    epoll_event events[EVENTS_PER_WAIT];
    int n = epoll_wait(f->epoll_fd, events, EVENTS_PER_WAIT, wait_ms);
    for (int i = 0; i < n; i++) {
        FleetMember *m = static_cast<FleetMember *>(events[i].data.ptr);
        session_line_tag(m->number);
        serve_event(f, m, events[i].events, line);
    }
    session_line_tag(0);
}

// Writes what the member has queued; a pool that has taken nothing of it for
// the answer wait has stopped reading, and its session ends.
void flush_member(Fleet *f, FleetMember *m, int64_t now_ms)
{
    PoolSession *s = &m->src.session;
    size_t queued = s->out.bytes.size();
    NetFlush r = net_flush_queue(s);
    if (r == FLUSH_FAILED) {
        net_shutdown(s);
        return;
    }
    watch(f, m, r == FLUSH_WAITING ? EPOLLIN | EPOLLOUT : EPOLLIN);
    if (r == FLUSH_DONE) {
        m->queued_since_ms = 0;
        return;
    }
    // The wait counts from the last write the pool took any of.
    if (m->queued_since_ms == 0 || s->out.bytes.size() < queued)
        m->queued_since_ms = now_ms;
    int limit_s = net_answer_wait_s(s);
    if (now_ms - m->queued_since_ms < 1000 * int64_t(limit_s))
        return;
    session_line("[warn] the pool has taken nothing sent to it for %d s; reconnecting\n",
                 limit_s);
    if (m->phase == MEMBER_MINING)
        end_session(f, m);
    else
        handshake_failed(f, m);
}

// A step that has run past its time.
void step_expired(Fleet *f, FleetMember *m)
{
    if (m->phase == MEMBER_CONNECTING) {
        address_failed(f, m, ETIMEDOUT);
    } else if (m->phase == MEMBER_TLS) {
        net_tls_expired(&m->src.session);
        m->events = 0;
        slot_failed(f, m, 1);
    } else {
        handshake_expired(&m->src.session, m->stage);
        handshake_failed(f, m);
    }
}

int session_is_over(FleetMember *m, int restart, int look_now)
{
    PoolSession *s = &m->src.session;
    if (restart || reconnect_pending(&s->reconnect))
        return 1;
    if (!look_now)
        return 0;
    verdict_expire(&s->verdicts, g_waits.silence_limit_s, &m->record);
    return (m->src.went_silent = pool_went_silent(s));
}

// What each member needs from the loop beside its socket's events: an
// attempt when it is due and the ramp allows it, a step past its time, its
// queued lines written, and, for a mining session, its end when it is over
// (the silence limit and verdict expiry looked at once a second).
void look_after(Fleet *f, FleetMember *m, int64_t now_ms, int restart, int look_now, char *line)
{
    if (m->phase == MEMBER_WAITING) {
        if (now_ms >= m->due_ms && !g_stop.load() && ramp_allows(f, now_ms))
            attempt(f, m);
        return;
    }
    if (m->phase != MEMBER_MINING && now_ms >= m->due_ms) {
        step_expired(f, m);
        return;
    }
    if (m->read_again)
        read_member(f, m, line);
    if (takes_lines(m) && !m->src.session.out.bytes.empty())
        flush_member(f, m, now_ms);
    if (m->phase == MEMBER_MINING && session_is_over(m, restart, look_now))
        end_session(f, m);
}

void look_after_all(Fleet *f, char *line)
{
    int64_t now_ms = monotonic_ms();
    int look_now = now_ms - f->housekeeping_ms >= 1000;
    if (look_now)
        f->housekeeping_ms = now_ms;
    int restart = g_control.restart.exchange(0);
    for (int i = 0; i < f->count; i++) {
        FleetMember *m = &f->members[i];
        session_line_tag(m->number);
        look_after(f, m, now_ms, restart, look_now, line);
    }
    session_line_tag(0);
}

// Each queued share goes to the member of its lane, through the same checks
// a run of one makes; a share whose member is not mining now is work for a
// connection that is gone. With a goal, the run's progress over all members
// is what a share must fit in.
void submit_queued(Fleet *f)
{
    if (share_queue_count() == 0)
        return;
    bool has_goal = f->goal.shares > 0 || f->goal.blocks > 0;
    GoalProgress run = has_goal ? fleet_goal_progress(f) : GoalProgress{};
    FoundShare share;
    for (int left = share_queue_count(); left > 0 && share_queue_pop(&share); left--) {
        if (share.lane < 0 || share.lane >= f->count)
            continue;
        FleetMember *m = &f->members[share.lane];
        if (m->phase != MEMBER_MINING) {
            count_dropped(m, 1);
            continue;
        }
        session_line_tag(m->number);
        if (pool_share_offer(&m->src, &m->shares, share, has_goal ? &run : nullptr)) {
            run.open++;
            run.open_blocks += share.block_met ? 1 : 0;
        }
    }
    session_line_tag(0);
}

// The wrong shares asked for on purpose, each member's after its real ones,
// in what its rate cap has left.
void send_wrong(Fleet *f)
{
    if (!f->injected)
        return;
    for (int i = 0; i < f->count; i++) {
        FleetMember *m = &f->members[i];
        if (m->phase != MEMBER_MINING || !m->src.session.inject)
            continue;
        session_line_tag(m->number);
        send_wrong_shares(&m->src.session, &m->src.rate_cap);
    }
    session_line_tag(0);
}

// Room for a socket for every member beside the process's own files.
void raise_open_files(int sessions)
{
    rlimit r;
    rlim_t want = rlim_t(sessions) + 64;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= want)
        return;
    r.rlim_cur = std::min(want, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int fleet_open(Fleet *f, const FleetSettings &settings)
{
    f->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (f->epoll_fd < 0) {
        fprintf(stderr, "error: cannot make the event loop for %d sessions: %s\n",
                settings.sessions, strerror(errno));
        return 0;
    }
    raise_open_files(settings.sessions);
    f->count = settings.sessions;
    size_t n = size_t(f->count);
    bool injects = inject_planned(settings.pool.inject);
    f->members = new (std::nothrow) FleetMember[n];
    f->states = new (std::nothrow) MiningState *[n];
    f->records = new (std::nothrow) SessionRecord *[n];
    f->injected = injects ? new (std::nothrow) InjectCounts[n] : nullptr;
    if (!f->members || !f->states || !f->records || (injects && !f->injected)) {
        fprintf(stderr, "error: no memory for %d sessions\n", settings.sessions);
        return 0;
    }
    f->goal = settings.goal;
    f->ramp_per_s = settings.ramp_per_s;
    f->ramp_credit = 1;
    f->ramp_ms = monotonic_ms();
    f->housekeeping_ms = f->ramp_ms;
    f->jitter = (uint64_t(f->ramp_ms) * 0x9E3779B97F4A7C15ull ^ uint64_t(getpid())) | 1;
    for (FleetAddresses &a : f->addresses)
        a = {nullptr, 0, 0};
    for (int i = 0; i < f->count; i++) {
        FleetMember *m = &f->members[i];
        m->state.lane = i;
        f->states[i] = &m->state;
        m->number = i + 1;
        m->record.state = &m->state;
        m->record.number = m->number;
        f->records[i] = &m->record;
        if (f->injected)
            m->record.injected = &f->injected[i];
        pool_source_init(&m->src, settings.pool, settings.goal, &m->state, &m->record);
        m->shares = {0, 0};
        m->phase = MEMBER_WAITING;
        m->due_ms = 0;
        m->slot = pool_slot_from(0);
        m->events = 0;
        m->take = {};
        m->queued_since_ms = 0;
        m->read_again = 0;
    }
    return 1;
}

void fleet_pass(Fleet *f, int wait_ms)
{
    char line[NET_LINE_MAX];  // the line being handed on, whoever's it is
    serve_ready(f, wait_ms, line);
    submit_queued(f);
    send_wrong(f);
    look_after_all(f, line);
}

void fleet_close(Fleet *f)
{
    for (int i = 0; i < f->count; i++) {
        FleetMember *m = &f->members[i];
        if (m->phase != MEMBER_WAITING)
            close_connection(m);
    }
}

void fleet_totals(const Fleet *f, MiningState *totals)
{
    uint64_t hashes = 0, accepted = 0, rejected = 0, stale = 0, dup = 0, blocks = 0;
    uint64_t blocks_accepted = 0, blocks_rejected = 0, pool_blocks = 0;
    double diff_sum = 0;
    int mining = 0, with_job = 0;
    for (int i = 0; i < f->count; i++) {
        const FleetMember &m = f->members[i];
        const MiningState &s = m.state;
        hashes += s.hashes.load();
        accepted += s.accepted.load();
        rejected += s.rejected.load();
        stale += s.stale.load();
        dup += s.dup.load();
        blocks += s.blocks.load();
        blocks_accepted += s.blocks_accepted.load();
        blocks_rejected += s.blocks_rejected.load();
        pool_blocks += s.pool_blocks.load();
        with_job += s.has_job.load() ? 1 : 0;
        if (m.phase == MEMBER_MINING) {
            mining++;
            diff_sum += s.diff.load();
        }
    }
    totals->hashes.store(hashes);
    totals->accepted.store(accepted);
    totals->rejected.store(rejected);
    totals->stale.store(stale);
    totals->dup.store(dup);
    totals->blocks.store(blocks);
    totals->blocks_accepted.store(blocks_accepted);
    totals->blocks_rejected.store(blocks_rejected);
    totals->pool_blocks.store(pool_blocks);
    if (mining > 0)
        totals->diff.store(diff_sum / mining);
    totals->has_job.store(with_job > 0);
}

GoalProgress fleet_goal_progress(const Fleet *f)
{
    GoalProgress p = {0, 0, 0, 0};
    for (int i = 0; i < f->count; i++) {
        FleetMember &m = f->members[i];
        p.shares += m.state.accepted.load();
        p.blocks += blocks_accepted_total(&m.state);
        if (m.phase != MEMBER_MINING)
            continue;
        VerdictTally t = verdict_tally(&m.src.session.verdicts);
        p.open += t.open;
        p.open_blocks += t.open_blocks;
    }
    return p;
}

#include "stratum/inject_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hashing/sha256.h"
#include "mining/header.h"
#include "mining/workers.h"
#include "stratum/pool_session.h"
#include "stratum/share_rate.h"
#include "stratum/submit.h"
#include "stratum/waits.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/text.h"

namespace {

// Past the job's ntime by more than any server allows (ckpool 7000 s, the
// node's rule two hours), with a second more for each share made.
constexpr uint32_t NTIME_AHEAD_S = 3 * 3600;
constexpr uint32_t NTIME_SPREAD_S = 3600;

// A nonce after the real one whose hash misses both the share target and the
// network target (so it is no block either); 0 when none of the tries does.
int low_difficulty_nonce(const FoundShare &real, const WrongShareBasis &basis, uint32_t nth,
                         uint32_t *nonce)
{
    Job job = *basis.job;
    size_t en2_len = strlen(real.en2_hex) / 2;
    if (en2_len < 1 || en2_len > EN2_MAX || from_hex(real.en2_hex, job.en2, en2_len) != 0 ||
        !hex_exact(real.ntime_hex, job.ntime, sizeof job.ntime))
        return 0;
    job.en2_len = int32_t(en2_len);
    job.version = real.version;
    uint8_t header[80], hash[32];
    if (!build_header_checked(job, real.nonce, header))
        return 0;
    uint32_t first = real.nonce + 1 + nth * LOW_DIFFICULTY_TRIES;
    for (uint32_t i = 0; i < LOW_DIFFICULTY_TRIES; i++) {
        header_set_nonce(header, first + i);
        if (!sha256d(header, sizeof header, hash))
            return 0;
        if (!hash_meets_target(hash, basis.share_target) &&
            !hash_meets_target(hash, basis.network_target)) {
            *nonce = first + i;
            return 1;
        }
    }
    return 0;
}

// An id no pool sent: an id of up to 16 hex digits is read as a number and
// turned into its complement less nth, 16 digits long (so a counter's "1"
// becomes fffffffffffffffe, which no pool reaches); any other id gets a
// suffix.
void unknown_job_id(const char *real, uint32_t nth, char out[JOB_ID_MAX + 1])
{
    size_t len = strlen(real);
    uint64_t value = 0;
    bool hex = len >= 1 && len <= 16;
    for (size_t i = 0; hex && i < len; i++) {
        int v = hex_digit_value(real[i]);
        hex = v >= 0;
        value = value << 4 | uint64_t(v < 0 ? 0 : v);
    }
    if (hex) {
        snprintf(out, JOB_ID_MAX + 1, "%016llx", static_cast<unsigned long long>(~value - nth));
        return;
    }
    char suffix[16];  // "." and 8 hex digits
    snprintf(suffix, sizeof suffix, ".%x", nth);
    size_t keep = std::min(len, JOB_ID_MAX - strlen(suffix));
    snprintf(out, JOB_ID_MAX + 1, "%.*s%s", int(keep), real, suffix);
}

// One byte longer than the pool's size, the new byte first (so a server
// that cuts it back does not get the real share again), or one shorter at
// the largest size a share can carry.
void wrong_size_en2(const char *real, uint32_t nth, char *out, size_t size)
{
    size_t len = strlen(real);
    if (len + 2 >= size) {
        safe_copy(out, size, real + std::min(len, size_t(2)));
        return;
    }
    char first[3];  // two hex digits and a NUL
    snprintf(first, sizeof first, "%02x", unsigned(0xff - nth % 256));
    memmove(out + 2, real, len + 1);
    memcpy(out, first, 2);
}

}  // namespace

int make_wrong_share(InjectKind kind, const FoundShare &real, const WrongShareBasis &basis,
                     uint32_t nth, FoundShare *out, uint32_t *bits, int *has_bits)
{
    *out = real;
    *has_bits = 0;
    switch (kind) {
    case INJECT_LOW_DIFFICULTY:
        return basis.job && low_difficulty_nonce(real, basis, nth, &out->nonce);
    case INJECT_BAD_NTIME: {
        uint32_t ntime;
        if (!hex_u32(real.ntime_hex, &ntime))
            return 0;
        snprintf(out->ntime_hex, sizeof out->ntime_hex, "%08x",
                 ntime + NTIME_AHEAD_S + nth % NTIME_SPREAD_S);
        return 1;
    }
    case INJECT_BAD_VERSION:
        // Outside the mask in force; with none, a bit that changes the header
        // hashed, for a server that takes the parameter unasked.
        *bits = (real.version & basis.granted_mask) |
                version_bits_spread(nth + 1, ~basis.granted_mask);
        *has_bits = 1;
        return 1;
    case INJECT_UNKNOWN_JOB:
        unknown_job_id(real.job_id, nth, out->job_id);
        return 1;
    case INJECT_BAD_EXTRANONCE2:
        wrong_size_en2(real.en2_hex, nth, out->en2_hex, sizeof out->en2_hex);
        return 1;
    default:
        return 0;
    }
}

namespace {

void forget_session_locked(InjectSession *in)
{
    in->sent_count = in->sent_next = 0;
    in->accepted.id = 0;
    in->open_count = 0;
}

void count_unanswered(InjectSession *in, const OpenWrongShare *open, int n)
{
    for (int i = 0; i < n; i++)
        inject_counted_unanswered(in->counts, open[i].kind, 1);
}

// Forgets the n oldest open wrong shares, under the lock, copying them to
// gone for counting after it.
void take_oldest_locked(InjectSession *in, int n, OpenWrongShare *gone)
{
    std::copy(in->open, in->open + n, gone);
    std::copy(in->open + n, in->open + in->open_count, in->open);
    in->open_count -= n;
}

// Counts as unanswered the wrong shares open for limit_s seconds or more.
void expire_open(InjectSession *in, int limit_s)
{
    OpenWrongShare gone[INJECT_OPEN_MAX];
    int n = 0;
    {
        std::lock_guard<std::mutex> hold(in->lock);
        double before_s = monotonic_s() - limit_s;
        while (n < in->open_count && in->open[n].sent_s <= before_s)
            n++;
        take_oldest_locked(in, n, gone);
    }
    count_unanswered(in, gone, n);
}

// Notes a wrong share of kind as sent now; returns the id it carries.
int64_t open_wrong_share(InjectSession *in, InjectKind kind)
{
    OpenWrongShare oldest;
    int full;
    int64_t id;
    {
        std::lock_guard<std::mutex> hold(in->lock);
        full = in->open_count == INJECT_OPEN_MAX;
        if (full)
            take_oldest_locked(in, 1, &oldest);
        id = in->next_id++;
        in->open[in->open_count++] = {id, monotonic_s(), kind};
    }
    if (full)
        count_unanswered(in, &oldest, 1);
    return id;
}

// Takes the session's current job again when it has changed.
void look_at_job(InjectSession *in, MiningState *m)
{
    int32_t gen = m->job_gen.load();
    if (gen == in->seen_gen)
        return;
    job_copy(m, &in->job);
    in->seen_gen = gen;
}

// The generation of the job share was found on, when it is the current
// one; -1 otherwise.
int32_t job_gen_of(const InjectSession *in, const FoundShare &share)
{
    return in->job.valid && !strcmp(in->job.job_id, share.job_id) ? in->job.gen : -1;
}

// The first share of each current job is kept back while there is room,
// never a job's first block candidate (on a test chain nearly every share
// meets the network target, so a later one may be kept).
int keeps_for_stale(InjectSession *in, const FoundShare &share, int32_t gen)
{
    if (in->plan.per_s[INJECT_STALE] <= 0 || share.first_block || gen < 0 ||
        gen == in->kept_gen || in->stale_count == STALE_KEPT)
        return 0;
    in->stale[in->stale_count] = share;
    in->stale_gen[in->stale_count++] = gen;
    in->kept_gen = gen;
    return 1;
}

void note_sent(InjectSession *in, const FoundShare &share, int64_t id, int32_t gen)
{
    std::lock_guard<std::mutex> hold(in->lock);
    in->sent[in->sent_next] = {share, id, gen};
    in->sent_next = (in->sent_next + 1) % REAL_SENT_KEPT;
    in->sent_count = std::min(in->sent_count + 1, REAL_SENT_KEPT);
}

// The newest real share sent on a job the pool has not voided (on the
// current job, for one that needs it at hand); 0 when there is none.
int newest_source(InjectSession *in, int32_t clean_gen, int current_only, SentShare *out)
{
    std::lock_guard<std::mutex> hold(in->lock);
    for (int i = 1; i <= in->sent_count; i++) {
        const SentShare &s = in->sent[(in->sent_next - i + REAL_SENT_KEPT) % REAL_SENT_KEPT];
        if (s.job_gen >= clean_gen && (!current_only || s.job_gen == in->job.gen)) {
            *out = s;
            return 1;
        }
    }
    return 0;
}

// The accepted share to send again, while its job stands.
int duplicate_source(InjectSession *in, int32_t clean_gen, FoundShare *out)
{
    std::lock_guard<std::mutex> hold(in->lock);
    if (in->accepted.id == 0 || in->accepted.job_gen < clean_gen)
        return 0;
    *out = in->accepted.share;
    return 1;
}

// A kept share whose job a later one voided; it leaves the kept ones.
int stale_source(InjectSession *in, int32_t clean_gen, FoundShare *out)
{
    for (int i = 0; i < in->stale_count; i++) {
        if (in->stale_gen[i] >= clean_gen)
            continue;
        *out = in->stale[i];
        std::copy(in->stale + i + 1, in->stale + in->stale_count, in->stale + i);
        std::copy(in->stale_gen + i + 1, in->stale_gen + in->stale_count, in->stale_gen + i);
        in->stale_count--;
        return 1;
    }
    return 0;
}

WrongShareBasis basis_of(InjectSession *in, PoolSession *s)
{
    U256 target;
    double diff;
    job_share_target(s->state, in->job, &target, &diff);
    // The easier of the job's target and the one in force now: the hash
    // misses whichever the pool judges it at.
    U256 now = share_target_get(s->state);
    return {&in->job, u256_below(target, now) ? now : target, compact_to_target(in->job.nbits),
            s->rolling.load() ? s->granted_mask.load() : 0};
}

// Makes the next wrong share of kind into out; 0 when there is nothing to
// make it of yet.
int next_wrong_share(InjectSession *in, PoolSession *s, InjectKind kind, FoundShare *out,
                     uint32_t *bits, int *has_bits)
{
    int32_t clean_gen = s->state->clean_gen.load();
    *has_bits = 0;
    if (kind == INJECT_STALE)
        return stale_source(in, clean_gen, out);
    if (kind == INJECT_DUPLICATE)
        return duplicate_source(in, clean_gen, out);
    SentShare source;
    if (!newest_source(in, clean_gen, kind == INJECT_LOW_DIFFICULTY, &source))
        return 0;
    return make_wrong_share(kind, source.share, basis_of(in, s), in->made[kind], out, bits,
                            has_bits);
}

// Brings the shares owed up to now: at most a second's worth (one share for
// a rate below one a second) waits.
void pace(InjectSession *in, int64_t now_ms)
{
    double since_s = in->paced_ms ? double(now_ms - in->paced_ms) / 1000 : 0;
    in->paced_ms = now_ms;
    for (int k = 0; k < INJECT_KINDS; k++) {
        double rate = in->plan.per_s[k];
        in->due[k] = std::min(std::max(rate, 1.0), in->due[k] + rate * since_s);
    }
}

// Sends one wrong share of kind; 0 when none can be made or cap has no
// room for it now.
int send_one(InjectSession *in, PoolSession *s, InjectKind kind, ShareRate *cap, int64_t now_ms)
{
    FoundShare share;
    uint32_t bits;
    int has_bits;
    if (!next_wrong_share(in, s, kind, &share, &bits, &has_bits))
        return 0;
    if (!share_rate_spare(cap, now_ms)) {
        // A kept share is kept for the next pass.
        if (kind == INJECT_STALE && in->stale_count < STALE_KEPT) {
            in->stale[in->stale_count] = share;
            in->stale_gen[in->stale_count++] = -1;
        }
        return 0;
    }
    in->made[kind]++;
    // Counted as sent before it goes: the reader may take its answer at once,
    // and no figure may show more answered than sent.
    int64_t id = open_wrong_share(in, kind);
    inject_counted_sent(in->counts, kind);
    submit_with_id(s, share, id, has_bits ? &bits : nullptr);
    return 1;
}

}  // namespace

void inject_session_init(InjectSession *in, const InjectPlan &plan, InjectCounts *counts)
{
    in->plan = plan;
    in->counts = counts;
    in->next_id = INJECT_ID_FIRST;
    inject_counts_reset(counts, plan);
    std::lock_guard<std::mutex> hold(in->lock);
    forget_session_locked(in);
}

InjectSession *inject_session_begin(InjectSession *in)
{
    if (!inject_planned(in->plan))
        return nullptr;
    expire_open(in, 0);
    std::fill(in->due, in->due + INJECT_KINDS, 0.0);
    std::fill(in->made, in->made + INJECT_KINDS, 0u);
    in->paced_ms = 0;
    in->seen_gen = -1;
    in->job.valid = 0;
    in->stale_count = 0;
    in->kept_gen = -1;
    std::lock_guard<std::mutex> hold(in->lock);
    forget_session_locked(in);
    return in;
}

void submit_real_share(PoolSession *s, const FoundShare &share)
{
    InjectSession *in = s->inject;
    if (!in) {
        submit_found(s, share);
        return;
    }
    look_at_job(in, s->state);
    int32_t gen = job_gen_of(in, share);
    if (keeps_for_stale(in, share, gen))
        return;
    note_sent(in, share, submit_found(s, share), gen);
}

void send_wrong_shares(PoolSession *s, ShareRate *cap)
{
    InjectSession *in = s->inject;
    if (!in)
        return;
    look_at_job(in, s->state);
    expire_open(in, g_waits.silence_limit_s);
    int64_t now_ms = monotonic_ms();
    pace(in, now_ms);
    for (int k = 0; k < INJECT_KINDS; k++)
        while (in->due[k] >= 1 && send_one(in, s, InjectKind(k), cap, now_ms))
            in->due[k] -= 1;
}

int inject_answer_taken(InjectSession *in, int64_t id, ShareVerdict verdict, int code,
                        const char *reason)
{
    if (!in)
        return 0;
    InjectKind kind = INJECT_KINDS;
    {
        std::lock_guard<std::mutex> hold(in->lock);
        for (int i = 0; i < in->open_count && kind == INJECT_KINDS; i++) {
            if (in->open[i].id != id)
                continue;
            kind = in->open[i].kind;
            std::copy(in->open + i + 1, in->open + in->open_count, in->open + i);
            in->open_count--;
        }
        for (int i = 0; kind == INJECT_KINDS && verdict == VERDICT_ACCEPTED && i < in->sent_count;
             i++)
            if (in->sent[i].id == id)
                in->accepted = in->sent[i];
    }
    if (kind == INJECT_KINDS)
        return id >= INJECT_ID_FIRST;
    inject_counted_answer(in->counts, kind, verdict, code, reason);
    return 1;
}

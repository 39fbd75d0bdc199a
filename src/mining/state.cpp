/*
 * Keeps the job, extranonces, version mask and share target of a mining state consistent under its
 * lock. Settings wait in the state until job_install stamps them into the next job, and workers
 * take that job as a whole copy. Two atomic counters, job_gen and target_gen, tell workers without
 * the lock when to copy the job or read its target again.
 */
#include "mining/state.h"

#include <algorithm>
#include <cstring>

#include "mining/header.h"

MiningState G;

std::atomic<int32_t> g_stop{0};
std::atomic<int32_t> t_stop{0};
std::atomic<int32_t> g_affinity{1};
std::atomic<int32_t> g_fast_engine{1};
std::atomic<int32_t> g_running_threads{0};
std::atomic<uint64_t> g_worker_hashes[WORKERS_MAX];

namespace {

uint32_t rollable_bits(const Job &job, uint32_t mask)
{
    // With mask 0x1fffe000, version 0x20000000 shares no bit and keeps the whole mask; 0x20002000
    // shares bit 13 and gets 0.
    return job.version & mask ? 0 : mask;
}

}  // namespace

int32_t extranonce_set(MiningState *m, const uint8_t *en1, int32_t en1_len, const int32_t *en2_len)
{
    std::lock_guard<std::mutex> hold(m->lock);
    // A length out of range keeps the old extranonce1, yet the size below is still replaced.
    if (en1 && en1_len >= 0 && en1_len <= EN1_MAX) {
        memset(m->en1, 0, sizeof m->en1);
        memcpy(m->en1, en1, size_t(en1_len));
        m->en1_len = en1_len;
    }
    if (en2_len)
        m->en2_len = *en2_len;
    return m->en2_len;
}

void job_install(MiningState *m, const Job &job)
{
    {
        std::lock_guard<std::mutex> hold(m->lock);
        m->job = job;
        memcpy(m->job.en1, m->en1, sizeof m->job.en1);
        m->job.en1_len = m->en1_len;
        m->job.share_target = m->share_target;
        m->job.share_diff = m->diff.load();
        m->job.gen = m->job_gen.load() + 1;  // under the lock: no two installs take one number
        m->job.session = m->session_no.load();
        m->job.version_mask = rollable_bits(m->job, m->version_mask);
        m->job.en2_len = m->en2_len;
        m->job.height = coinbase_height(job.coinb1, std::min(job.coinb1_len, int32_t(sizeof job.coinb1)));
        m->target_gen.fetch_add(1);
        if (job.clean)
            m->clean_gen.store(m->job.gen);
    }
    // Raised after the job is stored: workers read this number before copying, so an earlier raise
    // could leave them hashing the old job under the new number.
    m->job_gen.fetch_add(1);
    m->has_job.exchange(1);
}

void job_withdraw(MiningState *m)
{
    // Cleared first, so a worker that sees the new generation also finds no job to take.
    m->has_job.exchange(0);
    m->job_gen.fetch_add(1);
}

void job_copy(MiningState *m, Job *out)
{
    std::lock_guard<std::mutex> hold(m->lock);
    *out = m->job;
}

uint32_t en2_claim(MiningState *m)
{
    return m->en2_next.fetch_add(1);
}

void job_share_target(MiningState *m, const Job &job, U256 *target, double *diff)
{
    std::lock_guard<std::mutex> hold(m->lock);
    // Compares the stamped generation, not job_gen, which a mask change also raises while the job
    // stays current.
    if (job.gen == m->job.gen) {
        *target = m->job.share_target;
        *diff = m->job.share_diff;
        return;
    }
    bool now_harder = u256_below(m->share_target, job.share_target);
    *target = now_harder ? m->share_target : job.share_target;
    *diff = now_harder ? m->diff.load() : job.share_diff;
}

U256 share_target_get(MiningState *m)
{
    std::lock_guard<std::mutex> hold(m->lock);
    return m->share_target;
}

void share_target_set(MiningState *m, const U256 &target, double diff)
{
    std::lock_guard<std::mutex> hold(m->lock);
    m->share_target = target;
    m->diff.store(diff);
    m->target_gen.fetch_add(1);
    // Measured against the job's own target: one installed at difficulty 8 stays there through
    // changes to 4 and then 6.
    if (u256_below(target, m->job.share_target)) {
        m->job.share_target = target;
        m->job.share_diff = diff;
    }
}

void version_mask_set(MiningState *m, uint32_t mask)
{
    bool again;
    {
        std::lock_guard<std::mutex> hold(m->lock);
        m->version_mask = mask;
        // Compares the bits the job can really roll, so a mask that leaves them unchanged does not
        // make workers start over.
        again = m->has_job.load() && m->job.version_mask != rollable_bits(m->job, m->version_mask);
        if (again)
            m->job.version_mask = rollable_bits(m->job, m->version_mask);
    }
    // Workers take the job again, and with it the new mask.
    if (again)
        m->job_gen.fetch_add(1);
}

uint32_t version_mask_get(MiningState *m)
{
    std::lock_guard<std::mutex> hold(m->lock);
    return m->version_mask;
}

uint64_t blocks_accepted_total(const MiningState *m)
{
    return m->blocks_accepted.load() + m->pool_blocks.load();
}

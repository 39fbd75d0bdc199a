// The hashing workers: nonce partition, extranonce2 rollover and sizes, both
// targets on every hash, the found-share queue, counting, batches and pause.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hashing/hex.h"
#include "mining/header.h"
#include "mining/share_queue.h"
#include "mining/workers.h"
#include "support/process.h"

namespace {

const U256 FULL_TARGET = {{~0ULL, ~0ULL, ~0ULL, ~0ULL}};
const U256 ZERO_TARGET = {{0, 0, 0, 0}};
const uint32_t NO_BLOCK_BITS = 0xFFFFFFFF;  // network target zero
const uint32_t EASY_BITS = 0x207FFFFF;      // about every other hash a block

class Workers : public ::testing::Test {
protected:
    void SetUp() override
    {
        share_queue_clear();
        g_en2_len.store(4);
        g_fast_engine.store(1);
        g_affinity.store(0);
        g_paused.store(0);
        t_stop.store(0);
        G.has_job.store(0);
        G.blocks.store(0);
        G.hashes.store(0);
    }
    void TearDown() override
    {
        g_paused.store(0);
        share_queue_clear();
    }

    // Installs a job as the reader would, with the given share target.
    static void install_job(uint32_t nbits, const U256 &share_target)
    {
        Job job;
        memset(&job, 0, sizeof job);
        safe_copy(job.job_id, sizeof job.job_id, "w1");
        safe_copy(job.ntime_hex, sizeof job.ntime_hex, "6b0cfb17");
        job.coinb1_len = 5;
        memcpy(job.coinb1, "\x01\x02\x03\x04\x05", 5);
        job.version = 0x20000000;
        job.nbits = nbits;
        job.valid = 1;
        {
            std::lock_guard<std::mutex> hold(G.lock);
            G.job = job;
        }
        share_target_set(share_target, 1.0);
        G.job_gen.fetch_add(1);
        G.has_job.exchange(1);
    }

    // A run on the current job, as a worker takes it, from the given nonce.
    static WorkerRun take(const WorkerCtx &ctx, uint32_t nonce, const U256 &share_target)
    {
        WorkerRun run;
        worker_run_init(&run, &ctx);
        worker_take_job(&run, &ctx, G.job_gen.load());
        run.nonce = nonce;
        run.share_target = share_target;
        return run;
    }

    // Hashes the current job from nonce 0, every hash a share, until the
    // first block candidate (within 64 nonces); what was printed, and the
    // nonce after the last one hashed.
    static std::string hash_until_block(uint32_t *next_nonce)
    {
        WorkerCtx ctx = {};
        EXPECT_EQ(worker_ctx_create(&ctx), 1);
        WorkerRun run = take(ctx, 0, FULL_TARGET);
        testing::internal::CaptureStderr();
        uint8_t hash[32];
        while (G.blocks.load() == 0 && run.nonce < 64)
            worker_step(&ctx, &run, hash);
        std::string err = testing::internal::GetCapturedStderr();
        worker_ctx_free(&ctx);
        *next_nonce = run.nonce;
        return err;
    }
};

// The hash of the run's job under an extranonce2 counter, assembled afresh.
void expected_hash(const WorkerRun &run, uint32_t counter, uint32_t nonce, uint8_t out[32])
{
    Job job = run.job;
    en2_fill(&job, counter);
    uint8_t header[80];
    build_header(job, nonce, header);
    dsha_evp(header, sizeof header, out);
}

std::vector<FoundShare> pop_all()
{
    std::vector<FoundShare> shares;
    FoundShare share;
    while (share_queue_pop(&share))
        shares.push_back(share);
    return shares;
}

std::string hash_hex(const uint8_t hash[32])
{
    char text[65];
    to_hex(hash, text);
    return text;
}

// Waits until G.hashes has not moved for longer than a pause sleep.
uint64_t settled_hashes()
{
    uint64_t before = G.hashes.load();
    for (int i = 0; i < 100; i++) {
        usleep(120000);
        uint64_t now = G.hashes.load();
        if (now == before)
            return now;
        before = now;
    }
    return before;
}

TEST_F(Workers, PartitionStarts)
{
    struct Case {
        int threads;
        uint32_t step;
    };
    const Case cases[] = {{1, 0}, {2, 0x80000000u}, {3, 1431655765u}, {255, 16843009u},
                          {256, 16777216u}};
    for (const Case &c : cases) {
        EXPECT_EQ(worker_nonce_start(0, c.threads), 0u);
        for (int i = 1; i < c.threads; i++) {
            EXPECT_EQ(worker_nonce_start(i, c.threads), uint32_t(i) * c.step) << c.threads;
            EXPECT_GT(worker_nonce_start(i, c.threads), worker_nonce_start(i - 1, c.threads));
        }
    }
    WorkerSet *set = spawn_workers(3);  // no job: the workers only wait
    ASSERT_EQ(set->started, 3);
    EXPECT_EQ(set->ctx[1].nonce_start, 1431655765u);
    EXPECT_EQ(set->ctx[2].nonce_start, 2863311530u);
    join_workers(set);
}

// Nonce 0xFFFFFFFF is hashed with the current extranonce2; nonce 0 follows
// with the counter raised and a new midstate, on either engine.
TEST_F(Workers, RolloverAfterLastNonce)
{
    install_job(NO_BLOCK_BITS, ZERO_TARGET);
    for (int fast : {1, 0}) {
        WorkerCtx ctx = {};
        if (fast) {
            ASSERT_EQ(worker_ctx_create(&ctx), 1);
        }
        WorkerRun run = take(ctx, 0xFFFFFFFE, ZERO_TARGET);
        const struct {
            uint32_t counter, nonce;
        } steps[] = {{0, 0xFFFFFFFE}, {0, 0xFFFFFFFF}, {1, 0}, {1, 1}};
        for (const auto &s : steps) {
            uint8_t hash[32], want[32];
            ASSERT_EQ(worker_step(&ctx, &run, hash), 1);
            expected_hash(run, s.counter, s.nonce, want);
            EXPECT_EQ(hash_hex(hash), hash_hex(want)) << "fast " << fast << " nonce " << s.nonce;
        }
        EXPECT_EQ(run.en2_counter, 1u);
        EXPECT_EQ(run.nonce, 2u);
        worker_ctx_free(&ctx);
    }
}

TEST_F(Workers, Extranonce2SizesInShares)
{
    struct Case {
        int announced;
        const char *before, *after;
    };
    const Case cases[] = {
        {1, "00", "01"},
        {4, "00000000", "01000000"},
        {8, "0000000000000000", "0100000000000000"},
        {0, "00000000", "01000000"},
        {9, "00000000", "01000000"},
        {-3, "00000000", "01000000"},
    };
    for (const Case &c : cases) {
        g_en2_len.store(c.announced);
        install_job(NO_BLOCK_BITS, FULL_TARGET);
        WorkerCtx ctx = {};
        ASSERT_EQ(worker_ctx_create(&ctx), 1);
        WorkerRun run = take(ctx, 0xFFFFFFFF, FULL_TARGET);
        uint8_t hash[32], want[32];
        worker_step(&ctx, &run, hash);
        worker_step(&ctx, &run, hash);
        expected_hash(run, 1, 0, want);
        EXPECT_EQ(hash_hex(hash), hash_hex(want)) << c.announced;
        worker_ctx_free(&ctx);
        std::vector<FoundShare> shares = pop_all();
        ASSERT_EQ(shares.size(), 2u) << c.announced;
        EXPECT_STREQ(shares[0].en2_hex, c.before);
        EXPECT_EQ(shares[0].nonce, 0xFFFFFFFFu);
        EXPECT_STREQ(shares[1].en2_hex, c.after);
        EXPECT_EQ(shares[1].nonce, 0u);
        EXPECT_STREQ(shares[1].job_id, "w1");
        EXPECT_STREQ(shares[1].ntime_hex, "6b0cfb17");
    }
}

// Every hash meets a full share target: two workers at once queue them all.
TEST_F(Workers, TwoWorkersQueueEveryShare)
{
    install_job(NO_BLOCK_BITS, FULL_TARGET);
    const int STEPS = 2000;
    auto hash_range = [](uint32_t start) {
        WorkerCtx ctx = {};
        ctx.nonce_start = start;
        worker_ctx_create(&ctx);
        WorkerRun run = take(ctx, start, FULL_TARGET);
        uint8_t hash[32];
        for (int i = 0; i < STEPS; i++)
            worker_step(&ctx, &run, hash);
        worker_ctx_free(&ctx);
    };
    std::thread a(hash_range, 0u), b(hash_range, 0x80000000u);
    a.join();
    b.join();
    std::set<uint32_t> nonces;
    for (const FoundShare &s : pop_all())
        nonces.insert(s.nonce);
    ASSERT_EQ(nonces.size(), size_t(2 * STEPS));
    EXPECT_EQ(*nonces.begin(), 0u);
    EXPECT_EQ(*nonces.rbegin(), 0x80000000u + STEPS - 1);
    EXPECT_EQ(nonces.count(STEPS - 1), 1u);
    EXPECT_EQ(nonces.count(0x80000000u), 1u);
}

// A hash that meets the network target is queued and reported whether or
// not it meets the share target.
TEST_F(Workers, BlockCandidates)
{
    const U256 net = compact_to_target(EASY_BITS);
    for (int share_met : {1, 0}) {
        install_job(EASY_BITS, share_met ? FULL_TARGET : ZERO_TARGET);
        G.blocks.store(0);
        WorkerCtx ctx = {};
        ASSERT_EQ(worker_ctx_create(&ctx), 1);
        WorkerRun run = take(ctx, 100, share_met ? FULL_TARGET : ZERO_TARGET);
        std::string want_err;
        std::vector<uint32_t> want_queued;
        uint64_t blocks = 0;
        testing::internal::CaptureStderr();
        for (uint32_t nonce = 100; nonce < 116; nonce++) {
            uint8_t hash[32];
            worker_step(&ctx, &run, hash);
            int block = target_le(hash, net);
            if (block || share_met)
                want_queued.push_back(nonce);
            if (!block)
                continue;
            blocks++;
            char line[200];
            snprintf(line, sizeof line,
                     "\n*** BLOCK CANDIDATE FOUND *** job=w1 nonce=%08x hash=%s "
                     "share_target_met=%d\n\n",
                     nonce, hash_hex(hash).c_str(), share_met);
            want_err += line;
        }
        std::string err = testing::internal::GetCapturedStderr();
        worker_ctx_free(&ctx);
        EXPECT_EQ(err, want_err);
        EXPECT_FALSE(want_err.empty());
        EXPECT_EQ(G.blocks.load(), blocks);
        std::vector<uint32_t> queued;
        for (const FoundShare &s : pop_all())
            queued.push_back(s.nonce);
        EXPECT_EQ(queued, want_queued) << "share met " << share_met;
    }
}

// The pool's job id reaches the terminal escaped (a hostile pool sent an
// OSC title sequence and a screen clear) and the queued share whole, all
// 127 characters of it.
TEST_F(Workers, HostileJobIdIsPrintedEscapedAndQueuedWhole)
{
    install_job(EASY_BITS, FULL_TARGET);
    const std::string prefix = "\x1b]0;pwn\x07\x1b[2J\x9b";
    const std::string id = prefix + std::string(JOB_ID_MAX - prefix.size(), 'j');
    {
        std::lock_guard<std::mutex> hold(G.lock);
        memcpy(G.job.job_id, id.c_str(), id.size() + 1);
    }
    G.job_gen.fetch_add(1);
    G.blocks.store(0);
    uint32_t next_nonce = 0;
    std::string err = hash_until_block(&next_nonce);
    const std::string shown = R"(\x1b]0;pwn\x07\x1b[2J\x9b)" + std::string(JOB_ID_MAX - prefix.size(), 'j');
    EXPECT_NE(err.find("*** BLOCK CANDIDATE FOUND *** job=" + shown + " nonce="), std::string::npos) << err;
    for (char c : err)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(static_cast<unsigned char>(c));
    std::vector<FoundShare> queued = pop_all();
    ASSERT_FALSE(queued.empty());
    for (const FoundShare &share : queued)
        EXPECT_EQ(share.job_id, id);
}

// A full queue drops the share with one warning; a block candidate is still
// printed and counted.
TEST_F(Workers, FullQueueDropsWithOneWarning)
{
    FoundShare filler = {"old", "00000000", "00000000", 0};
    for (int i = 0; i < SHARE_QUEUE_PLACES; i++) {
        filler.nonce = uint32_t(i);
        ASSERT_EQ(share_queue_push(filler), 1);
    }
    EXPECT_EQ(share_queue_push(filler), 0);
    install_job(EASY_BITS, FULL_TARGET);
    uint32_t next_nonce = 0;
    std::string err = hash_until_block(&next_nonce);
    uint32_t last = next_nonce - 1;
    char warn[100];
    snprintf(warn, sizeof warn, "[warn] found-share queue full; share dropped job=w1 nonce=%08x\n",
             last);
    EXPECT_EQ(count_of(err, "[warn] found-share queue full"), size_t(last + 1));
    EXPECT_NE(err.find(std::string(warn) + "\n*** BLOCK CANDIDATE FOUND *** job=w1"),
              std::string::npos)
        << err;
    EXPECT_EQ(G.blocks.load(), 1u);
    FoundShare oldest;
    ASSERT_EQ(share_queue_pop(&oldest), 1);
    EXPECT_EQ(oldest.nonce, 0u);
    EXPECT_EQ(share_queue_push(filler), 1);
}

TEST_F(Workers, CountsEveryHash)
{
    install_job(NO_BLOCK_BITS, ZERO_TARGET);
    WorkerCtx ctx = {};
    ASSERT_EQ(worker_ctx_create(&ctx), 1);
    WorkerRun run = take(ctx, 0, ZERO_TARGET);
    uint8_t hash[32];
    for (int i = 0; i < 5000; i++)
        worker_step(&ctx, &run, hash);
    EXPECT_EQ(G.hashes.load(), 4096u);  // shared counter touched per 4096
    worker_flush(&run);
    EXPECT_EQ(G.hashes.load(), 5000u);
    worker_ctx_free(&ctx);
}

TEST_F(Workers, BatchEndsOnNewJobOrStop)
{
    install_job(NO_BLOCK_BITS, ZERO_TARGET);
    WorkerCtx ctx = {};
    ASSERT_EQ(worker_ctx_create(&ctx), 1);
    WorkerRun run = take(ctx, 1000, ZERO_TARGET);
    EXPECT_EQ(worker_batch(&ctx, &run), 1);
    EXPECT_EQ(run.nonce, 1000u + BATCH_NONCES);
    G.job_gen.fetch_add(1);  // a new job: noticed at the 256th nonce, unhashed
    EXPECT_EQ(worker_batch(&ctx, &run), 1);
    EXPECT_EQ(run.nonce, 1000u + BATCH_NONCES + 255);
    t_stop.store(1);
    EXPECT_EQ(worker_batch(&ctx, &run), 0);
    EXPECT_EQ(run.nonce, 1000u + BATCH_NONCES + 255);
    t_stop.store(0);
    worker_ctx_free(&ctx);
}

// Paused workers finish their batch of 4096 first, so nothing is pending
// when they sleep and joining them adds nothing more.
TEST_F(Workers, PauseFinishesBatchAndJoinCountsEveryHash)
{
    install_job(NO_BLOCK_BITS, ZERO_TARGET);
    WorkerSet *set = spawn_workers(2);
    ASSERT_EQ(set->started, 2);
    for (int i = 0; i < 1000 && G.hashes.load() < 4 * uint64_t(BATCH_NONCES); i++)
        usleep(5000);
    g_paused.exchange(1);
    uint64_t paused = settled_hashes();
    EXPECT_GT(paused, 0u);
    EXPECT_EQ(paused % BATCH_NONCES, 0u);
    join_workers(set);
    EXPECT_EQ(G.hashes.load(), paused);

}

// Every hash meets the share target and is drained as it is queued, so the
// shares taken out count the hashes one by one; after the join G.hashes
// must hold exactly as many, partial batches included. The reference engine
// on a long coinbase and merkle path keeps the rate low enough to drain.
TEST_F(Workers, JoinCountsEveryHash)
{
    g_fast_engine.store(0);
    install_job(NO_BLOCK_BITS, FULL_TARGET);
    {
        std::lock_guard<std::mutex> hold(G.lock);
        G.job.coinb1_len = G.job.coinb2_len = 1024;
        G.job.nbranch = 64;
    }
    G.job_gen.fetch_add(1);
    WorkerSet *set = spawn_workers(2);
    ASSERT_EQ(set->started, 2);
    uint64_t drained = 0;
    FoundShare share;
    while (drained < 3 * uint64_t(BATCH_NONCES) / 2)
        drained += uint64_t(share_queue_pop(&share));
    join_workers(set);
    drained += pop_all().size();
    EXPECT_EQ(G.hashes.load(), drained);
}

}  // namespace

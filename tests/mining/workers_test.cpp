// The hashing workers: nonce partition, extranonce2 rollover and sizes, both
// targets on every hash, the found-share queue, counting, batches and pause.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mining/header.h"
#include "mining/run_control.h"
#include "mining/share_queue.h"
#include "mining/workers.h"
#include "support/machine.h"
#include "support/process.h"
#include "util/hex.h"
#include "util/text.h"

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
        const uint8_t en1[4] = {0, 0, 0, 0};
        const int32_t four = 4;
        extranonce_set(&G, en1, 4, &four);
        g_nonce_span.store(0);
        g_fast_engine.store(1);
        g_affinity.store(0);
        g_control.paused.store(0);
        t_stop.store(0);
        G.has_job.store(0);
        G.blocks.store(0);
        G.hashes.store(0);
    }
    void TearDown() override
    {
        g_control.paused.store(0);
        g_nonce_span.store(0);
        share_queue_clear();
    }

    // A small valid job with the given bits.
    static Job test_job(uint32_t nbits)
    {
        Job job;
        memset(&job, 0, sizeof job);
        safe_copy(job.job_id, sizeof job.job_id, "w1");
        safe_copy(job.ntime_hex, sizeof job.ntime_hex, "6b0cfb17");
        job.en1_len = 4;
        job.coinb1_len = 5;
        memcpy(job.coinb1, "\x01\x02\x03\x04\x05", 5);
        job.version = 0x20000000;
        job.nbits = nbits;
        job.valid = 1;
        return job;
    }

    // Installs a job as the reader would, with the given share target.
    static void install_job(const Job &job, const U256 &share_target)
    {
        share_target_set(&G, share_target, 1.0);
        job_install(&G, job);
    }

    static void install_job(uint32_t nbits, const U256 &share_target)
    {
        install_job(test_job(nbits), share_target);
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
    // first block candidate (within 64 nonces); what was printed.
    static std::string hash_until_block()
    {
        WorkerCtx ctx = {};
        ctx.state = &G;
        EXPECT_EQ(fast_engine_create(&ctx.engine), 1);
        WorkerRun run = take(ctx, 0, FULL_TARGET);
        testing::internal::CaptureStderr();
        uint8_t hash[32];
        while (G.blocks.load() == 0 && run.nonce < 64)
            worker_step(&ctx, &run, hash);
        std::string err = testing::internal::GetCapturedStderr();
        fast_engine_free(&ctx.engine);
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
    sha256d(header, sizeof header, out);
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
    WorkerSet *set = spawn_workers(3, &G);  // no job: the workers only wait
    ASSERT_EQ(set->started, 3);
    EXPECT_EQ(set->ctx[1].nonce_start, 1431655765u);
    EXPECT_EQ(set->ctx[2].nonce_start, 2863311530u);
    join_workers(set);
}

// Each worker hashes every nonce from its start around to the one before
// it on one extranonce2 value, then goes back to its start on the next value
// claimed: worker 0 of 1 rolls after 0xFFFFFFFF, worker 1 of 3 after the
// nonce before its start. On either engine.
TEST_F(Workers, RolloverBackToTheStartOnANewlyClaimedExtranonce2)
{
    install_job(NO_BLOCK_BITS, ZERO_TARGET);
    const struct {
        int index, threads;
    } workers[] = {{0, 1}, {1, 3}, {2, 3}};
    for (const auto &w : workers)
        for (int fast : {1, 0}) {
            WorkerCtx ctx = {};
            ctx.state = &G;
            ctx.index = w.index;
            ctx.nonce_start = worker_nonce_start(w.index, w.threads);
            if (fast) {
                ASSERT_EQ(fast_engine_create(&ctx.engine), 1);
            }
            const uint32_t start = ctx.nonce_start;
            WorkerRun run = take(ctx, start - 2, ZERO_TARGET);
            // Nothing else claims meanwhile: the next value is the one after.
            const uint32_t first = run.en2_counter, next = first + 1;
            const struct {
                uint32_t counter, nonce;
            } steps[] = {{first, start - 2}, {first, start - 1}, {next, start}, {next, start + 1}};
            for (const auto &s : steps) {
                uint8_t hash[32], want[32];
                ASSERT_EQ(worker_step(&ctx, &run, hash), 1);
                expected_hash(run, s.counter, s.nonce, want);
                EXPECT_EQ(hash_hex(hash), hash_hex(want))
                    << "worker " << w.index << " of " << w.threads << " fast " << fast
                    << " nonce " << s.nonce;
            }
            EXPECT_EQ(run.en2_counter, next);
            EXPECT_EQ(run.nonce, start + 2);
            fast_engine_free(&ctx.engine);
        }
}

// The low bytes of counter, low first, as hex: the extranonce2 of a share.
std::string en2_text(uint32_t counter, int bytes)
{
    std::string text;
    char pair[3];
    for (int i = 0; i < bytes; i++) {
        snprintf(pair, sizeof pair, "%02x", i < 4 ? unsigned(counter >> (8 * i)) & 0xFF : 0u);
        text += pair;
    }
    return text;
}

TEST_F(Workers, Extranonce2SizesInShares)
{
    struct Case {
        int announced, bytes;
    };
    const Case cases[] = {{1, 1}, {4, 4}, {8, 8}, {16, 16}, {0, 4}, {17, 4}, {-3, 4}};
    for (const Case &c : cases) {
        const int32_t announced = c.announced;
        extranonce_set(&G, nullptr, 0, &announced);
        install_job(NO_BLOCK_BITS, FULL_TARGET);
        WorkerCtx ctx = {};
        ctx.state = &G;
        ASSERT_EQ(fast_engine_create(&ctx.engine), 1);
        WorkerRun run = take(ctx, 0xFFFFFFFF, FULL_TARGET);
        const uint32_t first = run.en2_counter;
        uint8_t hash[32], want[32];
        worker_step(&ctx, &run, hash);
        worker_step(&ctx, &run, hash);
        expected_hash(run, first + 1, 0, want);
        EXPECT_EQ(hash_hex(hash), hash_hex(want)) << c.announced;
        fast_engine_free(&ctx.engine);
        std::vector<FoundShare> shares = pop_all();
        ASSERT_EQ(shares.size(), 2u) << c.announced;
        EXPECT_EQ(shares[0].en2_hex, en2_text(first, c.bytes));
        EXPECT_EQ(shares[0].nonce, 0xFFFFFFFFu);
        EXPECT_EQ(shares[1].en2_hex, en2_text(first + 1, c.bytes));
        EXPECT_EQ(shares[1].nonce, 0u);
        EXPECT_STREQ(shares[1].job_id, "w1");
        EXPECT_STREQ(shares[1].ntime_hex, "6b0cfb17");
    }
}

// A job carries the extranonces it was installed under: a set_extranonce
// between two jobs applies to the second, and a worker that takes the first
// job afterwards still hashes it with the first one's.
TEST_F(Workers, JobKeepsTheExtranoncesItWasInstalledUnder)
{
    const uint8_t FIRST_EN1[4] = {0x11, 0x22, 0x33, 0x44};
    const uint8_t SECOND_EN1[4] = {0xaa, 0xbb, 0xcc, 0xdd};
    const int32_t four = 4, two = 2;
    extranonce_set(&G, FIRST_EN1, 4, &four);
    install_job(NO_BLOCK_BITS, FULL_TARGET);
    extranonce_set(&G, SECOND_EN1, 4, &two);
    const struct {
        const uint8_t *en1;
        int32_t en2_len;
    } jobs[] = {{FIRST_EN1, 4}, {SECOND_EN1, 2}};
    for (const auto &want : jobs) {
        WorkerCtx ctx = {};
        ctx.state = &G;
        ASSERT_EQ(fast_engine_create(&ctx.engine), 1);
        WorkerRun run = take(ctx, 7, FULL_TARGET);
        uint8_t hash[32], header[80], want_hash[32];
        worker_step(&ctx, &run, hash);
        fast_engine_free(&ctx.engine);
        Job job = test_job(NO_BLOCK_BITS);
        memcpy(job.en1, want.en1, 4);
        job.en2_len = want.en2_len;
        en2_fill(&job, run.en2_counter);
        build_header(job, 7, header);
        sha256d(header, sizeof header, want_hash);
        EXPECT_EQ(hash_hex(hash), hash_hex(want_hash)) << want.en2_len;
        std::vector<FoundShare> shares = pop_all();
        ASSERT_EQ(shares.size(), 1u);
        EXPECT_EQ(shares[0].en2_hex, en2_text(run.en2_counter, want.en2_len));
        install_job(NO_BLOCK_BITS, FULL_TARGET);  // the next job, under the second set
    }
}

// The reader changes the extranonces and installs jobs while a worker takes
// them: every copy pairs an extranonce1 with the size announced beside it.
TEST_F(Workers, EveryJobCopyIsOneConsistentExtranonceSet)
{
    const uint8_t EN1_A[4] = {0xa1, 0, 0, 0}, EN1_B[4] = {0xb2, 0, 0, 0};
    const int32_t SIZE_A = 2, SIZE_B = 6;
    const Job job = test_job(NO_BLOCK_BITS);
    extranonce_set(&G, EN1_A, 4, &SIZE_A);
    job_install(&G, job);
    std::atomic<int> done{0}, taking{0};
    std::thread reader([&] {
        // Changes only while the worker takes copies, however the two are scheduled.
        while (!taking.load())
            std::this_thread::yield();
        for (int i = 0; i < 20000; i++) {
            bool a = i % 2 == 1;
            extranonce_set(&G, a ? EN1_A : EN1_B, 4, a ? &SIZE_A : &SIZE_B);
            job_install(&G, job);
        }
        done.store(1);
    });
    WorkerCtx ctx = {};
    ctx.state = &G;
    int copies = 0, mixed = 0;
    while (!done.load()) {
        WorkerRun run;
        worker_run_init(&run, &ctx);
        worker_take_job(&run, &ctx, G.job_gen.load());
        int32_t paired = run.job.en1[0] == EN1_A[0] ? SIZE_A : SIZE_B;
        mixed += run.job.en2_len != paired;
        copies++;
        taking.store(1);
    }
    reader.join();
    EXPECT_GT(copies, 0);
    EXPECT_EQ(mixed, 0) << "of " << copies << " copies";
}

// Every hash meets a full share target: two workers at once queue them all.
TEST_F(Workers, TwoWorkersQueueEveryShare)
{
    install_job(NO_BLOCK_BITS, FULL_TARGET);
    const int STEPS = 2000;
    auto hash_range = [](uint32_t start) {
        WorkerCtx ctx = {};
        ctx.state = &G;
        ctx.nonce_start = start;
        fast_engine_create(&ctx.engine);
        WorkerRun run = take(ctx, start, FULL_TARGET);
        uint8_t hash[32];
        for (int i = 0; i < STEPS; i++)
            worker_step(&ctx, &run, hash);
        fast_engine_free(&ctx.engine);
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

// A hash that meets the network target is queued and reported when it meets
// the share target too. One that meets only the network target is taken once
// per job, the first that any worker finds: queued for a node and for a pool
// that takes such hashes, and for any other pool counted and named on a line
// but not sent, since pools judge the share target first and refuse it. A
// job's first block candidate always gets its banner, later ones one a
// second at most; on a node none does (its session prints each block).
TEST_F(Workers, BlockCandidates)
{
    const U256 net = compact_to_target(EASY_BITS);
    struct {
        int share_met;
        CandidateUse use;
        int jobs;
    } cases[] = {
        {1, CANDIDATES_POOL, 1},      {0, CANDIDATES_POOL_SENT, 2}, {0, CANDIDATES_POOL, 2},
        {0, CANDIDATES_NODE, 2},      {1, CANDIDATES_NODE, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "share met " << c.share_met << ", use " << c.use);
        G.candidate_use.store(c.use);
        const U256 &share_target = c.share_met ? FULL_TARGET : ZERO_TARGET;
        G.blocks.store(0);
        WorkerCtx ctx = {};
        ctx.state = &G;
        ASSERT_EQ(fast_engine_create(&ctx.engine), 1);
        std::string want_err, want_firsts;
        std::vector<uint32_t> want_queued, unsent;
        size_t want_blocks = 0;
        auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        for (int job = 0; job < c.jobs; job++) {
            install_job(EASY_BITS, share_target);
            // Two workers on the same job, taking turns.
            WorkerRun runs[2] = {take(ctx, 100, share_target), take(ctx, 200, share_target)};
            bool reported = false, reported_first = false;
            for (uint32_t i = 0; i < 32; i++) {
                WorkerRun &run = runs[i % 2];
                uint32_t nonce = run.nonce;
                uint8_t hash[32];
                worker_step(&ctx, &run, hash);
                int block = hash_meets_target(hash, net);
                if (!c.share_met && (!block || reported))
                    continue;
                want_blocks += block;
                reported = reported || block;
                if (!c.share_met && c.use == CANDIDATES_POOL) {
                    unsent.push_back(nonce);
                    continue;
                }
                want_queued.push_back(nonce);
                if (!block || c.use == CANDIDATES_NODE)
                    continue;
                char line[200];
                snprintf(line, sizeof line,
                         "\n*** BLOCK CANDIDATE FOUND *** job=w1 nonce=%08x hash=%s "
                         "share_target_met=%d\n\n",
                         nonce, hash_hex(hash).c_str(), c.share_met);
                // The same hash as a node or an explorer shows it: bytes reversed.
                uint8_t shown[32];
                std::reverse_copy(hash, hash + 32, shown);
                std::string banner = line + ("[info] block hash as nodes and explorers show it: " +
                                             hash_hex(shown) + "\n");
                if (!reported_first)
                    want_firsts += banner;
                reported_first = true;
                want_err += banner;
            }
        }
        std::string err = testing::internal::GetCapturedStderr();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fast_engine_free(&ctx.engine);
        // Each job's first banner, and the others only as often as the limit allows.
        std::string firsts, others;
        for (size_t at = 0; (at = err.find("\n***", at)) != std::string::npos; at++) {
            size_t end = err.find("\n", err.find("[info] block hash", at));
            std::string banner = err.substr(at, end + 1 - at);
            EXPECT_NE(want_err.find(banner), std::string::npos) << banner;
            (want_firsts.find(banner) != std::string::npos ? firsts : others) += banner;
        }
        EXPECT_EQ(firsts, want_firsts);
        EXPECT_LE(count_of(others, "BLOCK CANDIDATE"), size_t(1 + took)) << err;
        // About every other hash meets the network target: each job had some.
        if (!c.share_met) {
            EXPECT_EQ(want_blocks, size_t(c.jobs));
        }
        EXPECT_EQ(G.blocks.load(), want_blocks);
        // The ones not sent: the first of them named, the rest within a second counted.
        if (!unsent.empty()) {
            char first[160];
            snprintf(first, sizeof first,
                     "[info] 1 block candidate(s) below the pool's share target not sent, as "
                     "pools refuse them (--submit-network-only sends them), latest job=w1 "
                     "nonce=%08x\n",
                     unsent[0]);
            EXPECT_EQ(err.rfind(first, 0), 0u) << err;
            EXPECT_LE(count_of(err, "not sent"), size_t(1 + took)) << err;
            EXPECT_EQ(err.find("BLOCK CANDIDATE"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("not sent"), std::string::npos) << err;
        }
        std::vector<uint32_t> queued;
        for (const FoundShare &s : pop_all()) {
            queued.push_back(s.nonce);
            EXPECT_EQ(s.height, -1);  // the test job's coinbase tells none
        }
        EXPECT_EQ(queued, want_queued);
    }
    G.candidate_use.store(CANDIDATES_POOL);
}

// The pool's job id reaches the terminal escaped (a hostile pool sent an
// OSC title sequence and a screen clear) and the queued share whole, all
// 127 characters of it.
TEST_F(Workers, HostileJobIdIsPrintedEscapedAndQueuedWhole)
{
    const std::string prefix = "\x1b]0;pwn\x07\x1b[2J\x9b";
    const std::string id = prefix + std::string(JOB_ID_MAX - prefix.size(), 'j');
    Job job = test_job(EASY_BITS);
    memcpy(job.job_id, id.c_str(), id.size() + 1);
    install_job(job, FULL_TARGET);
    G.blocks.store(0);
    std::string err = hash_until_block();
    const std::string shown = R"(\x1b]0;pwn\x07\x1b[2J\x9b)" + std::string(JOB_ID_MAX - prefix.size(), 'j');
    EXPECT_NE(err.find("*** BLOCK CANDIDATE FOUND *** job=" + shown + " nonce="), std::string::npos) << err;
    for (char c : err)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(static_cast<unsigned char>(c));
    std::vector<FoundShare> queued = pop_all();
    ASSERT_FALSE(queued.empty());
    for (const FoundShare &share : queued)
        EXPECT_EQ(share.job_id, id);
}

// A full queue loses shares with at most one warning a second, which counts
// them; a block candidate that was not queued is neither printed nor counted.
TEST_F(Workers, FullQueueDropsWithAWarningASecond)
{
    FoundShare filler = {"old", "00000000", "00000000", 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, -1};
    for (int i = 0; i < SHARE_QUEUE_PLACES; i++) {
        filler.nonce = uint32_t(i);
        ASSERT_EQ(share_queue_push(filler), 1);
    }
    EXPECT_EQ(share_queue_push(filler), 0);
    install_job(EASY_BITS, FULL_TARGET);
    WorkerCtx ctx = {};
    ctx.state = &G;
    ASSERT_EQ(fast_engine_create(&ctx.engine), 1);
    WorkerRun run = take(ctx, 0, FULL_TARGET);
    // Every hash is a share: hash for over a second, so that a warning is
    // due whatever an earlier one in this process left.
    auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    testing::internal::CaptureStderr();
    uint8_t hash[32];
    while (seconds < 1.2) {
        for (int i = 0; i < 1000; i++)
            worker_step(&ctx, &run, hash);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::string err = testing::internal::GetCapturedStderr();
    fast_engine_free(&ctx.engine);
    size_t warnings = count_of(err, "[warn] found-share queue full; ");
    EXPECT_GE(warnings, 1u) << err;
    EXPECT_LE(warnings, size_t(1 + seconds)) << err;
    EXPECT_EQ(count_of(err, "\n"), warnings) << err;
    EXPECT_NE(err.find(" share(s) dropped since the last warning, latest job=w1 nonce="),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("BLOCK CANDIDATE"), std::string::npos);
    EXPECT_EQ(G.blocks.load(), 0u);
    FoundShare oldest;
    ASSERT_EQ(share_queue_pop(&oldest), 1);
    EXPECT_EQ(oldest.nonce, 0u);
    EXPECT_EQ(share_queue_push(filler), 1);
}

TEST_F(Workers, CountsEveryHash)
{
    install_job(NO_BLOCK_BITS, ZERO_TARGET);
    WorkerCtx ctx = {};
    ctx.state = &G;
    ASSERT_EQ(fast_engine_create(&ctx.engine), 1);
    WorkerRun run = take(ctx, 0, ZERO_TARGET);
    uint8_t hash[32];
    for (int i = 0; i < 5000; i++)
        worker_step(&ctx, &run, hash);
    EXPECT_EQ(G.hashes.load(), 4096u);  // shared counter touched per 4096
    worker_flush(&run);
    EXPECT_EQ(G.hashes.load(), 5000u);
    fast_engine_free(&ctx.engine);
}

TEST_F(Workers, BatchEndsOnNewJobOrStop)
{
    install_job(NO_BLOCK_BITS, ZERO_TARGET);
    WorkerCtx ctx = {};
    ctx.state = &G;
    ASSERT_EQ(fast_engine_create(&ctx.engine), 1);
    WorkerRun run = take(ctx, 1000, ZERO_TARGET);
    EXPECT_EQ(worker_batch(&ctx, &run), 1);
    EXPECT_EQ(run.nonce, 1000u + BATCH_NONCES);
    G.job_gen.fetch_add(1);  // a new job: noticed at the 256th nonce, unhashed
    EXPECT_EQ(worker_batch(&ctx, &run), 1);
    EXPECT_EQ(run.nonce, 1000u + BATCH_NONCES + 255);
    t_stop.store(1);  // a stop: noticed at the same check
    EXPECT_EQ(worker_batch(&ctx, &run), 0);
    EXPECT_EQ(run.nonce, 1000u + BATCH_NONCES + 2 * 255);
    t_stop.store(0);
    fast_engine_free(&ctx.engine);
}

// Paused workers finish their batch of 4096 first, so nothing is pending
// when they sleep and joining them adds nothing more.
TEST_F(Workers, PauseFinishesBatchAndJoinCountsEveryHash)
{
    install_job(NO_BLOCK_BITS, ZERO_TARGET);
    WorkerSet *set = spawn_workers(2, &G);
    ASSERT_EQ(set->started, 2);
    for (int i = 0; i < 1000 && G.hashes.load() < 4 * uint64_t(BATCH_NONCES); i++)
        usleep(5000);
    g_control.paused.exchange(1);
    uint64_t paused = settled_hashes();
    EXPECT_GT(paused, 0u);
    EXPECT_EQ(paused % BATCH_NONCES, 0u);
    join_workers(set);
    EXPECT_EQ(G.hashes.load(), paused);

}

// Every hash meets the share target and is drained as it is queued, so the
// shares taken out count the hashes one by one; after the join G.hashes
// must hold exactly as many, partial batches included. A span of one nonce
// puts every hash on a new extranonce2, for which the reference engine
// builds a long coinbase and merkle path: that keeps the rate low enough to
// drain.
TEST_F(Workers, JoinCountsEveryHash)
{
    g_fast_engine.store(0);
    g_nonce_span.store(1);
    Job job = test_job(NO_BLOCK_BITS);
    job.coinb1_len = job.coinb2_len = 1024;
    job.nbranch = 64;
    install_job(job, FULL_TARGET);
    WorkerSet *set = spawn_workers(2, &G);
    ASSERT_EQ(set->started, 2);
    uint64_t drained = 0;
    FoundShare share;
    while (drained < 3 * uint64_t(BATCH_NONCES) / 2)
        drained += uint64_t(share_queue_pop(&share));
    join_workers(set);
    drained += pop_all().size();
    EXPECT_EQ(G.hashes.load(), drained);
}

// The extranonce2 counter a share was found on (its bytes, low first).
uint32_t en2_counter_of(const FoundShare &share)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    from_hex(share.en2_hex, bytes, sizeof bytes);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// The shares workers found on one job, taken from the queue: how many on
// each extranonce2 value, in which nonce ranges (one per worker of a set,
// each starting at its worker's nonce start) and whether any came twice.
struct JobShares {
    std::map<uint32_t, int> per_counter;
    std::map<uint32_t, std::set<uint32_t>> ranges_of;  // value -> nonce ranges
    std::set<std::pair<uint32_t, uint32_t>> distinct;
    size_t found = 0;

    // Takes what is queued, found by a set of threads workers.
    void take(int threads)
    {
        const uint32_t step = worker_nonce_start(1, threads);  // the span lies within it
        FoundShare share;
        while (share_queue_pop(&share)) {
            uint32_t counter = en2_counter_of(share);
            per_counter[counter]++;
            ranges_of[counter].insert(threads > 1 ? share.nonce / step : 0);
            distinct.insert({counter, share.nonce});
            found++;
        }
    }

    // The values each nonce range hashed, in the order they were claimed.
    std::map<uint32_t, std::vector<uint32_t>> values_by_range() const
    {
        std::map<uint32_t, std::vector<uint32_t>> by_range;
        for (const auto &[counter, ranges] : ranges_of)
            for (uint32_t range : ranges)
                by_range[range].push_back(counter);
        return by_range;
    }
};

// Mines the current job with a set of threads workers until done() holds
// (or four minutes pass), taking its shares; true when done() held.
template <class Done>
bool mine_until(int threads, JobShares *shares, Done done)
{
    WorkerSet *set = spawn_workers(threads, &G);
    EXPECT_EQ(set->started, threads);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        shares->take(threads);
        usleep(1000);
    }
    join_workers(set);
    shares->take(threads);
    return done();
}

// One job mined far past the roll-over, with the nonce span shortened to
// 2^20 and one hash in 4096 a share, by three workers, then by four after a
// thread change, then, the job sent again as after a reconnect, by three
// afresh: each extranonce2 value is hashed by one worker only, no share is
// ever found twice (new sets must not go back to values handed out
// before), and every value a worker finished gave about 256 shares, so the
// rate of new shares holds up over the whole job.
TEST_F(Workers, LongJobSharesStayDistinctAcrossThreadChangesAndReconnects)
{
    const int VALUES_EACH = 4;
    const U256 ONE_IN_4096 = {{~0ULL, ~0ULL, ~0ULL, ~0ULL >> 12}};
    g_nonce_span.store(1u << 20);
    install_job(NO_BLOCK_BITS, ONE_IN_4096);
    JobShares shares;
    // A worker has finished a value once it has shares on a later one.
    auto each_finished = [&](int threads, size_t values) {
        auto by_range = shares.values_by_range();
        if (by_range.size() < size_t(threads))
            return false;
        for (const auto &[range, values_seen] : by_range)
            if (values_seen.size() < values + 1)
                return false;
        return true;
    };
    ASSERT_TRUE(mine_until(3, &shares, [&] { return each_finished(3, VALUES_EACH); }))
        << shares.found << " shares";
    std::map<uint32_t, int> first_set = shares.per_counter;
    for (const auto &[range, values] : shares.values_by_range())
        for (size_t k = 0; k + 1 < values.size(); k++) {
            int found = first_set[values[k]];
            EXPECT_GE(found, 160) << "range " << range << " value " << values[k];
            EXPECT_LE(found, 352) << "range " << range << " value " << values[k];
        }
    size_t before = shares.found;
    EXPECT_TRUE(mine_until(4, &shares, [&] { return shares.found >= before + 600; }));
    install_job(NO_BLOCK_BITS, ONE_IN_4096);
    before = shares.found;
    EXPECT_TRUE(mine_until(3, &shares, [&] { return shares.found >= before + 600; }));
    EXPECT_EQ(shares.distinct.size(), shares.found);
    for (const auto &[counter, ranges] : shares.ranges_of)
        EXPECT_EQ(ranges.size(), 1u) << "value " << counter << " hashed by several workers";
}

// The state of one of many sessions side by side: its own extranonce1,
// session number and job (named after its lane), one hash in 4096 a share.
void ready_lane(MiningState *state, int lane)
{
    const U256 ONE_IN_4096 = {{~0ULL, ~0ULL, ~0ULL, ~0ULL >> 12}};
    const uint8_t en1[4] = {0xe1, uint8_t(lane), 0, 0};
    const int32_t four = 4;
    state->lane = lane;
    state->session_no.store(100 + lane);
    extranonce_set(state, en1, 4, &four);
    share_target_set(state, ONE_IN_4096, 4096.0);
}

Job lane_job(int lane)
{
    Job job;
    memset(&job, 0, sizeof job);
    snprintf(job.job_id, sizeof job.job_id, "lane-%d", lane);
    safe_copy(job.ntime_hex, sizeof job.ntime_hex, "6b0cfb17");
    job.coinb1_len = 5;
    memcpy(job.coinb1, "\x01\x02\x03\x04\x05", 5);
    job.version = 0x20000000;
    job.nbits = 0xFFFFFFFF;
    job.valid = 1;
    return job;
}

// The hash a share names, rebuilt on the job and extranonce1 of state.
void rebuilt_hash(MiningState *state, const FoundShare &share, uint8_t hash[32])
{
    Job job;
    job_copy(state, &job);
    job.en2_len = en2_size(job.en2_len);
    en2_fill(&job, en2_counter_of(share));
    job.version = share.version;
    uint8_t header[80];
    build_header(job, share.nonce, header);
    sha256d(header, sizeof header, hash);
}

// Two workers over seven states, one of which gets its job only once the
// others have shares: each worker takes its turns among its own, passes
// over the one without a job and takes it in once it has one, so every
// state gets shares, over several turns and never one twice; each share carries the lane and session of the state
// it was hashed for, names its job and rebuilds, on that state's job and
// extranonce1 (each state has its own), to a hash that meets the target.
TEST_F(Workers, ManyStatesOnFewThreadsEachGetSharesOfTheirOwnJob)
{
    const int THREADS = 2, STATES = 7, LATE = 4, WANTED = 40;
    const U256 ONE_IN_4096 = {{~0ULL, ~0ULL, ~0ULL, ~0ULL >> 12}};
    std::vector<MiningState> states(STATES);
    std::vector<MiningState *> list;
    for (int k = 0; k < STATES; k++) {
        ready_lane(&states[k], k);
        if (k != LATE)
            job_install(&states[k], lane_job(k));
        list.push_back(&states[k]);
    }
    WorkerSet *set = spawn_workers_over(THREADS, list.data(), STATES);
    list.assign(STATES, nullptr);  // the set keeps its own copy
    ASSERT_EQ(set->started, THREADS);
    std::vector<int> found(STATES, 0);
    auto enough = [&](int skip) {
        for (int k = 0; k < STATES; k++)
            if (k != skip && found[k] < WANTED)
                return false;
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    std::set<std::tuple<int, std::string, uint32_t, uint32_t>> distinct;
    FoundShare share;
    bool late_installed = false;
    while (!enough(-1) && std::chrono::steady_clock::now() < deadline) {
        while (share_queue_pop(&share)) {
            ASSERT_GE(share.lane, 0);
            ASSERT_LT(share.lane, STATES);
            MiningState *own = &states[share.lane];
            EXPECT_EQ(share.session, 100 + share.lane);
            EXPECT_EQ(std::string(share.job_id), "lane-" + std::to_string(share.lane));
            uint8_t hash[32];
            rebuilt_hash(own, share, hash);
            EXPECT_TRUE(hash_meets_target(hash, ONE_IN_4096))
                << "lane " << share.lane << " nonce " << share.nonce;
            found[share.lane]++;
            EXPECT_TRUE(distinct.insert({share.lane, share.en2_hex, share.nonce, share.version}).second)
                << "lane " << share.lane << " nonce " << share.nonce << " found twice";
        }
        if (!late_installed && enough(LATE)) {
            EXPECT_EQ(found[LATE], 0);
            job_install(&states[LATE], lane_job(LATE));
            late_installed = true;
        }
        usleep(1000);
    }
    join_workers(set);
    share_queue_clear();
    for (int k = 0; k < STATES; k++) {
        EXPECT_GE(found[k], WANTED) << "lane " << k;
        EXPECT_GT(states[k].hashes.load(), 0u) << "lane " << k;
    }
}

// With no more states than threads each worker serves one, w % count; an
// empty list starts none.
TEST(WorkerStates, FewStatesAreSharedOutByIndex)
{
    MiningState a, b;
    MiningState *list[] = {&a, &b};
    t_stop.store(0);
    WorkerSet *set = spawn_workers_over(3, list, 2);
    ASSERT_EQ(set->started, 3);
    const MiningState *want[] = {&a, &b, &a};
    for (int w = 0; w < 3; w++) {
        EXPECT_EQ(set->ctx[w].state, want[w]) << "worker " << w;
        EXPECT_EQ(set->ctx[w].state_count, 1) << "worker " << w;
    }
    join_workers(set);
    WorkerSet *none = spawn_workers_over(2, list, 0);
    EXPECT_EQ(none->started, 0);
    join_workers(none);
}

TEST(VersionBits, CounterBitsGoIntoTheMaskLowestFirst)
{
    const struct {
        uint32_t counter, mask, bits;
    } cases[] = {
        {0, 0x1fffe000, 0},          {1, 0x1fffe000, 0x2000},     {3, 0x1fffe000, 0x6000},
        {0xffff, 0x1fffe000, 0x1fffe000}, {0x10000, 0x1fffe000, 0}, {2, 0x00012000, 0x10000},
        {5, 0x00000000, 0},          {0b101, 0x80000101, 0x80000001},
    };
    for (const auto &c : cases)
        EXPECT_EQ(version_bits_spread(c.counter, c.mask), c.bits) << c.counter << " " << c.mask;
}

// With version rolling granted, a worker hashes every nonce of each rolled
// version on its own extranonce2 before claiming the next: every value of
// the mask is rolled, no two workers share a header, no share comes twice,
// and each share's header is the job's version with its bits OR-ed in.
TEST_F(Workers, RolledVersionsKeepEveryHeaderDistinct)
{
    const U256 ONE_IN_4096 = {{~0ULL, ~0ULL, ~0ULL, ~0ULL >> 12}};
    const uint32_t MASK = 0x00006000;
    g_nonce_span.store(1u << 18);
    version_mask_set(&G, MASK);
    install_job(NO_BLOCK_BITS, ONE_IN_4096);
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> distinct;
    std::map<uint32_t, std::set<uint32_t>> ranges_of, versions_of;
    size_t found = 0;
    const int THREADS = 3;
    const uint32_t step = worker_nonce_start(1, THREADS);
    WorkerSet *set = spawn_workers(THREADS, &G);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    FoundShare share;
    while (found < 1500 && std::chrono::steady_clock::now() < deadline) {
        while (share_queue_pop(&share)) {
            uint32_t counter = en2_counter_of(share);
            distinct.insert({counter, share.version_bits, share.nonce});
            ranges_of[counter].insert(share.nonce / step);
            versions_of[counter].insert(share.version_bits);
            EXPECT_EQ(share.version_bits & ~MASK, 0u);
            found++;
        }
        usleep(1000);
    }
    join_workers(set);
    version_mask_set(&G, 0);
    ASSERT_GE(found, 1500u);
    EXPECT_EQ(distinct.size(), found);
    size_t fully_rolled = 0;
    for (const auto &[counter, ranges] : ranges_of) {
        EXPECT_EQ(ranges.size(), 1u) << "value " << counter << " hashed by several workers";
        fully_rolled += versions_of[counter].size() == 4;
    }
    EXPECT_GE(fully_rolled, size_t(THREADS));
}

// Every hash a share, across spans of 16 nonces on a rolled version: each
// share, the one on a span's last nonce too, names the version, extranonce2
// and nonce of the header that gave its hash.
TEST_F(Workers, EachShareNamesTheHeaderItWasHashedFrom)
{
    const uint32_t MASK = 0x00006000;
    const uint32_t SPAN = 16;
    g_nonce_span.store(SPAN);
    version_mask_set(&G, MASK);
    install_job(NO_BLOCK_BITS, FULL_TARGET);
    WorkerCtx ctx = {};
    ctx.state = &G;
    ASSERT_EQ(fast_engine_create(&ctx.engine), 1);
    WorkerRun run = take(ctx, 0, FULL_TARGET);
    const Job job = run.job;
    std::vector<std::string> hashed;
    uint8_t hash[32];
    for (uint32_t i = 0; i < 5 * SPAN; i++) {
        ASSERT_EQ(worker_step(&ctx, &run, hash), 1);
        hashed.push_back(hash_hex(hash));
    }
    fast_engine_free(&ctx.engine);
    version_mask_set(&G, 0);
    std::vector<FoundShare> shares = pop_all();
    ASSERT_EQ(shares.size(), hashed.size());
    std::set<uint32_t> versions;
    for (size_t i = 0; i < shares.size(); i++) {
        Job share_job = job;
        share_job.version = job.version | shares[i].version_bits;
        versions.insert(share_job.version);
        uint8_t header[80];
        en2_fill(&share_job, en2_counter_of(shares[i]));
        build_header(share_job, shares[i].nonce, header);
        sha256d(header, sizeof header, hash);
        EXPECT_EQ(hash_hex(hash), hashed[i]) << "nonce " << shares[i].nonce;
    }
    EXPECT_EQ(versions.size(), 4u);
}

TEST(WorkerCpu, IndexTakesTheIthCpuOfTheSetWrapping)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : {2, 5, 9})
        CPU_SET(cpu, &cpus);
    const int want[] = {-1, 5, 9, 2, 5, 9, 2};
    for (int index = 0; index < int(std::size(want)); index++)
        EXPECT_EQ(worker_cpu(index, &cpus, 0), want[index]) << "index " << index;
    // Chosen CPUs take worker 0 too.
    EXPECT_EQ(worker_cpu(0, &cpus, 1), 2);
    EXPECT_EQ(worker_cpu(1, &cpus, 1), 5);
    cpu_set_t none;
    CPU_ZERO(&none);
    EXPECT_EQ(worker_cpu(1, &none, 0), -1);
    EXPECT_EQ(worker_cpu(0, &none, 1), -1);
}

// The CPUs of a list as /proc prints it: "0-3,7".
std::set<int> cpu_list(const std::string &text)
{
    std::set<int> cpus;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        int lo = -1, hi = -1;
        if (sscanf(part.c_str(), "%d-%d", &lo, &hi) == 1)
            hi = lo;
        for (int cpu = lo; lo >= 0 && cpu <= hi; cpu++)
            cpus.insert(cpu);
    }
    return cpus;
}

// The allowed CPUs of every thread of process pid.
std::vector<std::set<int>> thread_cpus(pid_t pid)
{
    std::vector<std::set<int>> all;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (!tasks)
        return all;
    while (dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream status(dir + "/" + task->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Cpus_allowed_list:", 0) == 0)
                all.push_back(cpu_list(line.substr(line.find(':') + 1)));
    }
    closedir(tasks);
    return all;
}

// Waits until the miner's pinned threads are on want_pinned and checks that
// no thread may leave the CPUs given.
void expect_pinned_within(Process &miner, const std::set<int> &given,
                          const std::multiset<int> &want_pinned)
{
    std::vector<std::set<int>> threads;
    std::multiset<int> pinned;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pinned != want_pinned && std::chrono::steady_clock::now() < deadline) {
        usleep(20000);
        threads = thread_cpus(miner.pid());
        pinned.clear();
        for (const std::set<int> &cpus : threads)
            if (cpus.size() == 1)
                pinned.insert(*cpus.begin());
    }
    EXPECT_EQ(pinned, want_pinned);
    EXPECT_GE(threads.size(), 5u);  // main and four workers
    for (const std::set<int> &cpus : threads)
        for (int cpu : cpus)
            EXPECT_TRUE(given.count(cpu) || cpus.size() > 1) << "thread pinned to CPU " << cpu;
}

// Started inside two CPUs with four threads, workers 1, 2 and 3 are pinned
// to the second, first and second of them; no thread leaves the two. The
// benchmark runs the same workers as mining, without a pool.
TEST(WorkerPinning, ThreadsStayInsideTheCpuSetTheProcessWasGiven)
{
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<int> mine = own_cpus();
    if (mine.size() < 2)
        GTEST_SKIP() << "needs two CPUs; this process may run on " << mine.size();
    // The last two: on most machines far from CPUs 1 to 3, where the workers'
    // indexes would point.
    const int lo = mine[mine.size() - 2], hi = mine.back();
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    CPU_SET(lo, &narrow);
    CPU_SET(hi, &narrow);
    // The miner inherits the mask of the thread that starts it.
    ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
    Process miner({KORVALUNE_BIN, "--benchmark", "--threads", "4", "--seconds", "120"});
    sched_setaffinity(0, sizeof own, &own);
    expect_pinned_within(miner, {lo, hi}, {hi, lo, hi});
    // No thread at all leaves the two.
    for (const std::set<int> &cpus : thread_cpus(miner.pid()))
        for (int cpu : cpus)
            EXPECT_TRUE(cpu == lo || cpu == hi) << "thread allowed on CPU " << cpu;
}

// --cpu-affinity chooses the CPUs inside the ones the process has, so two
// miners on one machine keep apart: every worker, the first too, is pinned
// to one of them, and no other thread may leave them.
TEST(WorkerPinning, ChosenCpusAreTheOnesWorkersArePinnedTo)
{
    std::vector<int> mine = own_cpus();
    if (mine.size() < 2)
        GTEST_SKIP() << "needs two CPUs; this process may run on " << mine.size();
    const int lo = mine[mine.size() - 2], hi = mine.back();
    std::string list = std::to_string(lo) + "," + std::to_string(hi);
    Process miner({KORVALUNE_BIN, "--benchmark", "--threads", "4", "--seconds", "120",
                   "--cpu-affinity", list});
    expect_pinned_within(miner, {lo, hi}, {lo, hi, lo, hi});
    for (const std::set<int> &cpus : thread_cpus(miner.pid()))
        for (int cpu : cpus)
            EXPECT_TRUE(cpu == lo || cpu == hi) << "thread allowed on CPU " << cpu;
}

}  // namespace

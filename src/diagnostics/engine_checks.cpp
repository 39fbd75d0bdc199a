/*
 * Hashes block headers with the midstate engine and with plain sha256d, and prints the two digests
 * side by side. The engine check runs a fixed job and an all-zero job through both, the header
 * check does the same for raw headers read as hex from standard input, and the nonce check looks
 * at the extranonce2 rollover and at the workers' start nonces. A FastEngine is used in one order
 * throughout: create, midstate for the current header, dsha_fast with the nonce alone, free.
 */
#include "diagnostics/engine_checks.h"

#include <cstdio>
#include <cstring>

#include "hashing/sha256.h"
#include "mining/header.h"
#include "mining/state.h"
#include "mining/workers.h"
#include "util/bytes.h"
#include "util/hex.h"
#include "util/text.h"

namespace {

const char CHECK_PREVHASH[] = "8e54dd18b404a2cc591f105d736612e283173725cf41e19032f945fc4e883de7";
const char CHECK_COINB1[] =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff1352";
const char CHECK_COINB2_TAG[] = "/Korvalun/";
const char CHECK_COINB2_TAIL[] =
    "ffffffff0200f2052a01000000160014ddf9d03b03ab93e9f0768d434825656f141275ad00000000000000"
    "00266a24aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf900000000";

const uint32_t ENGINE_CHECK_NONCES[] = {0xA1100000u, 0xA1101EEFu, 0xA1103DDEu, 0xA1105CCDu};
// Counts such as 3, 5 and 7 do not divide 2^32 evenly, so rounding in the start calculation is
// covered as well as the exact powers of two.
const int DISJOINT_THREADS[] = {1, 2, 3, 4, 5, 7, 8, 16, 17, 32, 64, 255};

// The fixed job both checks hash: a real-looking coinbase around a zero
// extranonce, no merkle branches.
Job check_job(const char *job_id)
{
    Job job;
    // Whatever is not set below stays zero: en2_len until nonce_wrap_step sets it, and the binary
    // ntime until diag_engine_check copies it in.
    memset(&job, 0, sizeof job);
    job.en1_len = 4;
    safe_copy(job.job_id, sizeof job.job_id, job_id);
    from_hex(CHECK_PREVHASH, job.prevhash, sizeof job.prevhash);
    job.coinb1_len = int32_t(strlen(CHECK_COINB1) / 2);
    from_hex(CHECK_COINB1, job.coinb1, size_t(job.coinb1_len));
    size_t tag = strlen(CHECK_COINB2_TAG);
    memcpy(job.coinb2, CHECK_COINB2_TAG, tag);
    size_t tail = strlen(CHECK_COINB2_TAIL) / 2;
    from_hex(CHECK_COINB2_TAIL, job.coinb2 + tag, tail);
    job.coinb2_len = int32_t(tag + tail);
    job.version = 1;
    job.nbits = 0x207FFFFFu;
    safe_copy(job.ntime_hex, sizeof job.ntime_hex, "6b0cfb17");
    job.valid = 1;
    return job;
}

// SHA-256d of the job's header on the reference path; 1 on success.
int ref_hash(const Job &job, uint32_t nonce, uint8_t out[32])
{
    // The whole header is rebuilt for each nonce, so the reference shares no midstate with the
    // engine it is compared to.
    uint8_t header[80];
    build_header(job, nonce, header);
    return sha256d(header, sizeof header, out);
}

// Two hashes as printed: 64 hex digits each.
struct HashPairText {
    char first[65];
    char second[65];
};

HashPairText hash_pair_text(const uint8_t first[32], const uint8_t second[32])
{
    HashPairText text;
    to_hex(first, text.first);
    to_hex(second, text.second);
    return text;
}

const char *verdict(int same)
{
    return same ? "MATCH" : "MISMATCH";
}

// One engine-check line per nonce; 1 when every one matched.
int compare_engines(FastEngine *engine, const Job &job)
{
    int all_match = 1;
    for (uint32_t nonce : ENGINE_CHECK_NONCES) {
        uint8_t ref[32] = {0}, fast[32] = {0};
        int ok = ref_hash(job, nonce, ref) & dsha_fast(engine, nonce, fast);
        // Both buffers start as zeros, so two failed hashes could compare equal if ok were not
        // tested first.
        int same = ok && memcmp(ref, fast, 32) == 0;
        HashPairText text = hash_pair_text(ref, fast);
        printf("engine-check nonce=%08x ref=%s fast=%s %s\n", nonce, text.first, text.second,
               verdict(same));
        all_match &= same;
    }
    return all_match;
}

// The all-zero job on both engines; 1 when they agree.
int compare_zero_header()
{
    Job zero;
    memset(&zero, 0, sizeof zero);
    zero.en1_len = 4;
    zero.valid = 1;
    FastEngine engine = {};
    uint8_t fast[32] = {0}, ref[32] = {0};
    int okz = fast_engine_create(&engine) && setup_midstate(&engine, zero) &&
              dsha_fast(&engine, 0, fast);
    ref_hash(zero, 0, ref);
    fast_engine_free(&engine);
    int same = okz && memcmp(fast, ref, 32) == 0;
    // This line puts fast before ref, the reverse of the per-nonce lines.
    HashPairText text = hash_pair_text(fast, ref);
    printf("engine-check zero-header okz=%d fast=%s ref=%s %s\n", okz, text.first, text.second,
           verdict(same));
    return same;
}

// Hashes of nonce 0xFFFFFFFF under counter 0 and of nonce 0 under counter 1,
// the worker's rollover; 0 when a context or midstate could not be made.
int rollover_hashes(Job *job, uint8_t before[32], uint8_t after[32])
{
    FastEngine engine = {};
    int ok = fast_engine_create(&engine);
    en2_fill(job, 0);
    ok = ok && setup_midstate(&engine, *job) && dsha_fast(&engine, 0xFFFFFFFFu, before);
    // A new extranonce2 changes the coinbase and with it the merkle root, which the midstate has
    // already absorbed. Without a second setup_midstate the next hash would still belong to
    // counter 0.
    en2_fill(job, 1);
    ok = ok && setup_midstate(&engine, *job) && dsha_fast(&engine, 0, after);
    fast_engine_free(&engine);
    return ok;
}

int nonce_wrap_step(int en2_len)
{
    Job job = check_job("nt");
    job.en2_len = en2_len;
    uint8_t before[32] = {0}, after[32] = {0};
    int ok = rollover_hashes(&job, before, after);
    // If only the second hash failed, a real digest would differ from the zeros in after, so ok
    // must hold before the comparison counts.
    int differs = ok && memcmp(before, after, 32) != 0;
    HashPairText text = hash_pair_text(before, after);
    printf("NONCEWRAP en2_len=%d before=%s after=%s differs=%d\n", en2_len, text.first,
           text.second, differs);
    if (!differs)
        printf("  FAILED: hash did not change after extranonce2 rollover (en2_len=%d)\n",
               en2_len);
    return differs;
}

// Compares each worker's start nonce with those of all workers before it, which makes 32385 pairs
// for 255 threads. With one thread the loop never runs and the step passes.
int disjoint_step(int threads)
{
    int overlap = 0, monotonic = 1;
    for (int i = 1; i < threads; i++) {
        uint32_t start = worker_nonce_start(i, threads);
        // Equal starts count as not rising, and so does a start that wrapped past 32 bits and came
        // out smaller than its predecessor.
        if (start <= worker_nonce_start(i - 1, threads))
            monotonic = 0;
        for (int j = 0; j < i; j++)
            overlap |= start == worker_nonce_start(j, threads);
    }
    printf("DISJOINT threads=%d overlap=%d monotonic=%d\n", threads, overlap, monotonic);
    if (overlap || !monotonic)
        printf("  FAILED: thread nonce ranges not disjoint (threads=%d)\n", threads);
    return !overlap && monotonic;
}

const char *outcome(int passed)
{
    return passed ? "OK" : "FAILED";
}

// Both engines on one raw header; 1, or 0 after printing the failure.
int hash_raw_header(FastEngine *engine, const uint8_t header[80])
{
    int mid = midstate_from_header(engine, header);
    // Compared with 1 because there are two kinds of failure to tell apart: 0 is reported as a
    // failed allocation, anything else as a failed setup.
    if (mid != 1) {
        fprintf(stderr, mid == 0 ? "header-test: midstate alloc failed\n"
                                 : "header-test: midstate setup failed\n");
        return 0;
    }
    // The engine takes the nonce separately while sha256d reads it in place, so bytes 76 to 79 are
    // passed on: 78 56 34 12 becomes 0x12345678.
    uint32_t nonce = get_le32(header + 76);
    uint8_t fast[32], ref[32];
    if (!dsha_fast(engine, nonce, fast)) {
        fprintf(stderr, "header-test: fast path failed\n");
        return 0;
    }
    if (!sha256d(header, 80, ref)) {
        fprintf(stderr, "header-test: ref path failed\n");
        return 0;
    }
    HashPairText text = hash_pair_text(fast, ref);
    printf("fast=%s ref=%s\n", text.first, text.second);
    return 1;
}

}  // namespace

int diag_engine_check(const char *)
{
    Job job = check_job("ec");
    const uint8_t ntime[4] = {0x52, 0x1f, 0x0c, 0x6b};
    memcpy(job.ntime, ntime, sizeof ntime);
    FastEngine engine = {};
    if (!fast_engine_create(&engine)) {
        fprintf(stderr, "engine-check: EVP alloc failed\n");
        return 1;
    }
    if (!setup_midstate(&engine, job)) {
        fprintf(stderr, "engine-check: midstate setup failed\n");
        fast_engine_free(&engine);
        return 1;
    }
    int passed = compare_engines(&engine, job);
    fast_engine_free(&engine);
    passed &= compare_zero_header();
    printf("engine-check %s\n", outcome(passed));
    return passed ? 0 : 1;
}

int diag_header_test(const char *)
{
    FastEngine engine = {};
    if (!fast_engine_create(&engine)) {
        fprintf(stderr, "header-test: EVP alloc failed\n");
        return 1;
    }
    char line[512];  // 511 characters of a line at a time and a NUL
    size_t headers = 0;
    while (fgets(line, sizeof line, stdin)) {
        uint8_t header[80];
        // Eighty bytes are 160 hex digits. Lines of any other length or with other characters are
        // passed over without an error, so input with no usable line ends with a count of 0 and
        // status 0.
        if (strip_whitespace(line, strlen(line)) != 160 || from_hex(line, header, sizeof header) != 0)
            continue;
        if (!hash_raw_header(&engine, header)) {
            fast_engine_free(&engine);
            return 1;
        }
        headers++;
    }
    fast_engine_free(&engine);
    // The count goes to stderr, leaving stdout with nothing but the digest pairs.
    fprintf(stderr, "header-test: %zu headers\n", headers);
    return 0;
}

int diag_nonce_test(const char *)
{
    int passed = 1;
    for (int en2_len = 1; en2_len <= 4; en2_len++)
        passed &= nonce_wrap_step(en2_len);
    for (int threads : DISJOINT_THREADS)
        passed &= disjoint_step(threads);
    printf("nonce-test %s\n", outcome(passed));
    return passed ? 0 : 1;
}

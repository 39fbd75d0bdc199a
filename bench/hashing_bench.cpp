// Cost per hash of the two engines and of the bare EVP call sequence that
// the fast engine makes, so the engine's own overhead shows as a ratio.
#include <benchmark/benchmark.h>

#include <cstring>

#include "hashing/sha256.h"

namespace {

void prepare_midstate(FastEngine *engine, const uint8_t header[80])
{
    fast_engine_create(engine);
    midstate_from_header(engine, header);
}

void BM_dsha_fast(benchmark::State &state)
{
    uint8_t header[80] = {1, 2, 3}, out[32];
    FastEngine engine = {};
    prepare_midstate(&engine, header);
    uint32_t nonce = 0;
    for (auto _ : state) {
        dsha_fast(&engine, nonce++, out);
        benchmark::DoNotOptimize(out);
    }
    fast_engine_free(&engine);
}

void BM_sha256d(benchmark::State &state)
{
    uint8_t header[80] = {1, 2, 3}, out[32];
    uint32_t nonce = 0;
    for (auto _ : state) {
        nonce++;
        memcpy(header + 76, &nonce, 4);
        sha256d(header, sizeof header, out);
        benchmark::DoNotOptimize(out);
    }
}

// The same library calls as dsha_fast, written out inline without checks.
void BM_bare_evp_sequence(benchmark::State &state)
{
    uint8_t header[80] = {1, 2, 3}, first[32], out[32];
    FastEngine engine = {};
    prepare_midstate(&engine, header);
    const EVP_MD *md = sha256_md();
    uint32_t nonce = 0;
    for (auto _ : state) {
        nonce++;
        EVP_MD_CTX_copy_ex(engine.work_ctx, engine.mid_ctx);
        EVP_DigestUpdate(engine.work_ctx, &nonce, 4);
        EVP_DigestFinal_ex(engine.work_ctx, first, nullptr);
        EVP_DigestInit_ex(engine.outer_ctx, md, nullptr);
        EVP_DigestUpdate(engine.outer_ctx, first, 32);
        EVP_DigestFinal_ex(engine.outer_ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    fast_engine_free(&engine);
}

}  // namespace

BENCHMARK(BM_dsha_fast);
BENCHMARK(BM_sha256d);
BENCHMARK(BM_bare_evp_sequence);

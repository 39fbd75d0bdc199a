// SHA-256 and SHA-256d on OpenSSL's EVP digest interface: the one-shot
// reference engine and the per-worker midstate (fast) engine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <openssl/evp.h>

// Per-worker context; the three digest contexts are absent (null) for a
// worker on the reference engine.
struct WorkerCtx {
    int32_t index;
    uint32_t nonce_start;
    EVP_MD_CTX *mid_ctx;    // SHA-256 after header bytes 0..75
    EVP_MD_CTX *work_ctx;   // scratch copy of mid_ctx per nonce
    EVP_MD_CTX *outer_ctx;  // second SHA-256
};

// The SHA-256 digest, fetched once for the process and reused: OpenSSL 3
// would otherwise look the algorithm up again on every initialisation.
const EVP_MD *sha256_md();
// One-shot SHA-256; 1 on success, 0 on failure.
int sha256_evp(const uint8_t *in, size_t len, uint8_t out[32]);
// One-shot SHA-256d; out is left unchanged when the first hash fails.
void dsha_evp(const uint8_t *in, size_t len, uint8_t out[32]);
// SHA-256d of the midstate header with the given nonce; 1 on success.
int dsha_fast(WorkerCtx *ctx, uint32_t nonce, uint8_t out[32]);
// Creates work_ctx and outer_ctx (and an empty mid_ctx); 1 when all three exist,
// else frees what was made and returns 0.
int worker_ctx_create(WorkerCtx *ctx);
// Frees the three contexts; absent ones are skipped.
void worker_ctx_free(WorkerCtx *ctx);

// SHA-256 and SHA-256d on OpenSSL's EVP digest interface: the one-shot
// reference engine and the midstate (fast) engine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <openssl/evp.h>

// The fast engine's digest contexts, owned by one thread; all three absent
// (null) when that thread hashes on the reference engine.
struct FastEngine {
    EVP_MD_CTX *mid_ctx;    // SHA-256 after header bytes 0..75
    EVP_MD_CTX *work_ctx;   // scratch copy of mid_ctx per nonce
    EVP_MD_CTX *outer_ctx;  // second SHA-256
};

// The SHA-256 digest, fetched once for the process and reused: OpenSSL 3
// would otherwise look the algorithm up again on every initialisation.
const EVP_MD *sha256_md();
// Whether the processor has SHA-256 instructions OpenSSL can use: "yes",
// "no" or "unknown".
const char *sha_extensions();
// One-shot SHA-256; 1 on success, 0 on failure.
int sha256_evp(const uint8_t *in, size_t len, uint8_t out[32]);
// One-shot SHA-256d; 1 on success, 0 on failure. out is left unchanged when
// the first hash fails.
int sha256d(const uint8_t *in, size_t len, uint8_t out[32]);
// SHA-256d of the midstate header with the given nonce; 1 on success.
int dsha_fast(FastEngine *engine, uint32_t nonce, uint8_t out[32]);
// Sets mid_ctx (made when absent) to SHA-256 after header bytes 0..75: 1 on
// success, 0 when no context could be made (mid_ctx absent), -1 when hashing
// failed.
int midstate_from_header(FastEngine *engine, const uint8_t header[80]);
// Frees mid_ctx and leaves it absent: its owner hashes on the reference
// engine from then on.
void midstate_drop(FastEngine *engine);
// Creates work_ctx and outer_ctx (and an empty mid_ctx); 1 when all three
// exist, else frees what was made and returns 0.
int fast_engine_create(FastEngine *engine);
// Frees the three contexts; absent ones are skipped.
void fast_engine_free(FastEngine *engine);

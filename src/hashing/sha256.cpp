/*
 * Computes SHA-256 and double SHA-256 through OpenSSL, either in one call over a whole buffer or
 * from a saved midstate for hashing one header with many nonces. For the second way,
 * fast_engine_create makes the contexts, midstate_from_header absorbs the fixed part of the
 * header, and dsha_fast then finishes it once per nonce. Contexts are written without a lock, so
 * an engine must stay with one thread.
 */
#include "hashing/sha256.h"

#include "util/bytes.h"

// Initialisation of a function-local static runs once even when several threads arrive together,
// so callers need no lock.
const EVP_MD *sha256_md()
{
    // Fetched once; the provider lookup behind EVP_sha256() on every init
    // would cost as much as the hashing itself.
    static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

int sha256_evp(const uint8_t *in, size_t len, uint8_t out[32])
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return 0;
    int ok = EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1 &&
             EVP_DigestUpdate(ctx, in, len) == 1 &&
             EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? 1 : 0;
}

int sha256d(const uint8_t *in, size_t len, uint8_t out[32])
{
    uint8_t first[32];
    return sha256_evp(in, len, first) && sha256_evp(first, sizeof first, out) ? 1 : 0;
}

int dsha_fast(FastEngine *engine, uint32_t nonce, uint8_t out[32])
{
    uint8_t nonce_le[4];
    put_le32(nonce_le, nonce);
    uint8_t first[32];
    // The copy leaves mid_ctx untouched, so the same midstate serves the next nonce; finalising
    // mid_ctx itself would use it up.
    if (EVP_MD_CTX_copy_ex(engine->work_ctx, engine->mid_ctx) != 1 ||
        EVP_DigestUpdate(engine->work_ctx, nonce_le, sizeof nonce_le) != 1 ||
        EVP_DigestFinal_ex(engine->work_ctx, first, nullptr) != 1 ||
        EVP_DigestInit_ex(engine->outer_ctx, sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(engine->outer_ctx, first, sizeof first) != 1)
        return 0;
    return EVP_DigestFinal_ex(engine->outer_ctx, out, nullptr) == 1 ? 1 : 0;
}

int midstate_from_header(FastEngine *engine, const uint8_t header[80])
{
    // Kept from the last midstate when there is one: only a new job or
    // extranonce2 value gets here, but no need to allocate each time.
    if (!engine->mid_ctx)
        engine->mid_ctx = EVP_MD_CTX_new();
    if (!engine->mid_ctx)
        return 0;
    // SHA-256 works in 64-byte blocks: of these 76 bytes, 64 are compressed here and 12 stay
    // buffered, to be joined by the nonce at bytes 76 to 79. On -1 the context still exists but
    // holds no usable midstate.
    if (EVP_DigestInit_ex(engine->mid_ctx, sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(engine->mid_ctx, header, 76) != 1)
        return -1;
    return 1;
}

void midstate_drop(FastEngine *engine)
{
    EVP_MD_CTX_free(engine->mid_ctx);
    engine->mid_ctx = nullptr;
}

int fast_engine_create(FastEngine *engine)
{
    engine->mid_ctx = EVP_MD_CTX_new();
    engine->work_ctx = EVP_MD_CTX_new();
    engine->outer_ctx = EVP_MD_CTX_new();
    if (engine->mid_ctx && engine->work_ctx && engine->outer_ctx)
        return 1;
    // All three pointers were assigned above, so freeing a partly made engine meets only real
    // contexts or nulls.
    fast_engine_free(engine);
    return 0;
}

void fast_engine_free(FastEngine *engine)
{
    EVP_MD_CTX_free(engine->mid_ctx);
    EVP_MD_CTX_free(engine->work_ctx);
    EVP_MD_CTX_free(engine->outer_ctx);
    engine->mid_ctx = engine->work_ctx = engine->outer_ctx = nullptr;
}

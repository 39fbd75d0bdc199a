#include "hashing/sha256.h"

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

void dsha_evp(const uint8_t *in, size_t len, uint8_t out[32])
{
    uint8_t first[32];
    if (sha256_evp(in, len, first))
        sha256_evp(first, sizeof first, out);
}

int dsha_fast(WorkerCtx *ctx, uint32_t nonce, uint8_t out[32])
{
    const uint8_t nonce_le[4] = {uint8_t(nonce), uint8_t(nonce >> 8), uint8_t(nonce >> 16),
                                 uint8_t(nonce >> 24)};
    uint8_t first[32];
    if (EVP_MD_CTX_copy_ex(ctx->work_ctx, ctx->mid_ctx) != 1 ||
        EVP_DigestUpdate(ctx->work_ctx, nonce_le, sizeof nonce_le) != 1 ||
        EVP_DigestFinal_ex(ctx->work_ctx, first, nullptr) != 1 ||
        EVP_DigestInit_ex(ctx->outer_ctx, sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx->outer_ctx, first, sizeof first) != 1)
        return 0;
    return EVP_DigestFinal_ex(ctx->outer_ctx, out, nullptr) == 1 ? 1 : 0;
}

int worker_ctx_create(WorkerCtx *ctx)
{
    ctx->mid_ctx = EVP_MD_CTX_new();
    ctx->work_ctx = EVP_MD_CTX_new();
    ctx->outer_ctx = EVP_MD_CTX_new();
    if (ctx->mid_ctx && ctx->work_ctx && ctx->outer_ctx)
        return 1;
    worker_ctx_free(ctx);
    return 0;
}

void worker_ctx_free(WorkerCtx *ctx)
{
    EVP_MD_CTX_free(ctx->mid_ctx);
    EVP_MD_CTX_free(ctx->work_ctx);
    EVP_MD_CTX_free(ctx->outer_ctx);
    ctx->mid_ctx = ctx->work_ctx = ctx->outer_ctx = nullptr;
}

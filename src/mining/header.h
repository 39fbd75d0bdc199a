// Header assembly: coinbase, merkle fold and the 80-byte block header of a
// job, and the worker midstate prepared from it.
#pragma once
#include <cstdint>

#include "hashing/sha256.h"
#include "mining/state.h"

// Writes the 80-byte header of job for nonce.
void build_header(const Job &job, uint32_t nonce, uint8_t out[80]);
// Replaces ctx->mid_ctx with SHA-256 after header bytes 0..75; 1 on success.
int setup_midstate(WorkerCtx *ctx, const Job &job);

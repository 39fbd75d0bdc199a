// Little-endian 32-bit fields, as block headers and Stratum's byte strings
// carry them, whatever the machine's own byte order. Inline: the hashing
// loop writes a nonce this way for every hash.
#pragma once
#include <cstdint>

inline void put_le32(uint8_t out[4], uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out[i] = uint8_t(v >> (8 * i));
}

inline uint32_t get_le32(const uint8_t in[4])
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 |
           uint32_t(in[3]) << 24;
}

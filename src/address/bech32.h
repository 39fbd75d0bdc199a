// Bech32 (BIP 173) and Bech32m (BIP 350) decoding into the human-readable
// part and the 5-bit data values, with the checksum variant.
#pragma once
#include <cstddef>
#include <cstdint>

// 0 = rejected, 1 = valid Bech32, 2 = valid Bech32m. hrp gets the lower-cased
// HRP (1..15 characters), data the values between separator and checksum.
int bech32_decode(const char *text, char hrp[16], uint8_t data[65], size_t *data_len);

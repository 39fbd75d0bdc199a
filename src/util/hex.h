// Hex codec for every byte string on the wire or the terminal.
#pragma once
#include <cstddef>
#include <cstdint>

// Decodes n bytes from text; 0 when all decoded, -1 at the first bad digit.
int from_hex(const char *text, uint8_t *out, size_t n);
// Writes the 32 bytes as 64 lower-case digits and a NUL.
void to_hex(const uint8_t in[32], char out[65]);
// Writes n bytes as 2n lower-case digits and a NUL (out holds 2n + 1).
void bytes_to_hex(const uint8_t *in, size_t n, char *out);

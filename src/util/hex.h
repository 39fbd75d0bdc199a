// Hex codec for every byte string on the wire or the terminal.
#pragma once
#include <cstddef>
#include <cstdint>

// The value of one hex digit, either case; -1 for anything else.
int hex_digit_value(char c);
// Decodes n bytes from text; 0 when all decoded, -1 at the first bad digit.
int from_hex(const char *text, uint8_t *out, size_t n);
// Exactly 2n hex digits of text (null is none) into n bytes; 1 when so.
int hex_exact(const char *text, uint8_t *out, size_t n);
// Exactly eight hex digits read as a big-endian number; 1 when so.
int hex_u32(const char *text, uint32_t *out);
// Writes the 32 bytes as 64 lower-case digits and a NUL.
void to_hex(const uint8_t in[32], char out[65]);
// Writes n bytes as 2n lower-case digits and a NUL (out holds 2n + 1).
void bytes_to_hex(const uint8_t *in, size_t n, char *out);

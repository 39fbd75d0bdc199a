// Values as pools send them, read by one rule each wherever they arrive (the
// handshake and the reader thread): extranonce1, the extranonce2 size, whole
// numbers from doubles, and a short printable form of any value for a line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hashing/text.h"
#include "stratum/json.h"

// Truncated toward zero; values beyond int32 saturate, a NaN is 0.
int32_t saturated_int32(double x);
// 1 and the 4 bytes when v is a string of exactly 8 hex digits, else 0.
int extranonce1_of(const JsonValue *v, uint8_t bytes[4]);
// 1 and the size when v is a number whose whole part korvalune can roll
// (1 to EN2_MAX bytes); else 0: mining shares of another size would waste
// every hash.
int extranonce2_size_of(const JsonValue *v, int32_t *size);
// v for a log line: a number as written by %g, a string (its first
// DESCRIBED_HEAD bytes, which say enough) quoted and made printable, anything
// else by its kind.
inline constexpr size_t DESCRIBED_HEAD = 64;
inline constexpr size_t DESCRIBED_MAX = sizeof(Printable<DESCRIBED_HEAD + 1>::text) + 2;
void describe_value(const JsonValue *v, char (&out)[DESCRIBED_MAX]);

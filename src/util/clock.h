// The monotonic clock the miner's waits and rates are measured on (a change
// of the wall clock stretches none of them), and the one rate function.
#pragma once
#include <cstdint>

// Milliseconds and seconds on the monotonic clock, from an arbitrary start.
int64_t monotonic_ms();
double monotonic_s();
// count per second over seconds; 0 over a span that is not positive.
double per_second(uint64_t count, double seconds);

// The benchmark: the real workers on a synthetic job for a fixed time,
// without any pool connection.
#pragma once

// Runs the benchmark and returns the exit status.
int run_benchmark(int threads, double seconds);

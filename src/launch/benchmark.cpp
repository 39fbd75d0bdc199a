#include "launch/benchmark.h"

#include <cstdio>

int run_benchmark(int, double)
{
    fprintf(stderr, "korvalune: the benchmark is not available in this build\n");
    return 1;
}

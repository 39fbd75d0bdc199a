#include "diagnostics/json_fuzz.h"

#include <cstdio>

int json_fuzz_file(const char *)
{
    fprintf(stderr, "korvalune: --json-fuzz-file is not available in this build\n");
    return 1;
}

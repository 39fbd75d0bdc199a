#include "diagnostics/engine_checks.h"

#include <cstdio>

static int not_built(const char *name)
{
    fprintf(stderr, "korvalune: %s is not available in this build\n", name);
    return 1;
}

int diag_engine_check(const char *) { return not_built("--engine-check"); }
int diag_header_test(const char *) { return not_built("--header-test"); }
int diag_nonce_test(const char *) { return not_built("--nonce-test"); }

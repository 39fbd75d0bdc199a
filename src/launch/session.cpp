#include "launch/session.h"

#include <cstdio>
#include <cstdlib>

void run_mining_session(int, double)
{
    fprintf(stderr, "korvalune: mining is not available in this build\n");
    exit(1);
}

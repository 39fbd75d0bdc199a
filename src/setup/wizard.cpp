#include "setup/wizard.h"

#include <cstdio>

int wizard_run(int *)
{
    fprintf(stderr, "korvalune: the setup wizard is not available in this build\n");
    return 1;
}

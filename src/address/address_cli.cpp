#include "address/address_cli.h"

#include <cstdio>

static int not_built(const char *name)
{
    fprintf(stderr, "korvalune: %s is not available in this build\n", name);
    return 1;
}

int validate_address_cmd(const char *) { return not_built("--validate-address"); }
int address_test_cmd(const char *) { return not_built("--address-test"); }

// The address commands: --validate-address <addr> and the --address-test
// table. Each returns the exit status.
#pragma once

int validate_address_cmd(const char *address);
int address_test_cmd(const char *arg);

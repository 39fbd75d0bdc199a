// Offline checks of the mining engine: --engine-check, --header-test and
// --nonce-test. Each returns the exit status.
#pragma once

int diag_engine_check(const char *arg);
int diag_header_test(const char *arg);
int diag_nonce_test(const char *arg);

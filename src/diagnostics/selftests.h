// Hash and target self-tests: --selftest, --compact-test, --diff-target,
// --target-test and the --test-hex family. Each returns the exit status.
#pragma once

int diag_selftest(const char *arg);
int diag_compact_test(const char *arg);
int diag_diff_target(const char *arg);
int diag_target_test(const char *arg);
int diag_test_hex(const char *arg);
int diag_test_dsha(const char *arg);
int diag_test_hexfile(const char *arg);
int diag_test_dshafile(const char *arg);

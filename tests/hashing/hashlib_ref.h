// Reference digests from Python's hashlib, an implementation independent of
// ours, for tests that check our SHA-256 and SHA-256d results.
#pragma once
#include <string>
#include <vector>

struct Reference {
    std::string sha256, dsha;  // lower-case hex
};

// SHA-256 and SHA-256d of each hex-encoded input, in order; one Python run.
std::vector<Reference> hashlib_digests(const std::vector<std::string> &hex_inputs);

// --engine-check, --header-test and --nonce-test: their exact lines and
// statuses, and their hashes against an independent hashlib SHA-256d.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// REF_SCRIPT names a Python program outside the binary under test, so both hash engines are
// measured against results that neither of them produced.
const std::string REF_SCRIPT = std::string(KORVALUNE_SOURCE_DIR) + "/tests/mining/sha256d_ref.py";

// The fixed job of both checks, as reference-script fields up to en1.
const std::string CHECK_JOB_HEAD =
    "00000001 8e54dd18b404a2cc591f105d736612e283173725cf41e19032f945fc4e883de7 "
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff1352 "
    "00000000 ";
// "/Korvalun/" in hex, then the rest of the second coinbase half.
const std::string CHECK_COINB2 =
    "2f4b6f7276616c756e2f"
    "ffffffff0200f2052a01000000160014ddf9d03b03ab93e9f0768d434825656f141275ad00000000000000"
    "00266a24aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf900000000";

// Hashes the reference script gives for request lines, one per line.
std::vector<std::string> reference(const std::string &requests)
{
    // All requests go to one process on standard input, and the tests index the result by request
    // position, so the order of the request lines is the order of the hashes.
    RunResult r = run_program({PYTHON3_BIN, REF_SCRIPT}, requests);
    // EXPECT is used because ASSERT can only leave a void function. A failed run may therefore
    // return too few hashes, which is why callers check the count before indexing.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> hashes;
    std::istringstream lines(r.out);
    std::string line;
    // The hash is the last field of a line. On a line without a space, rfind gives npos and adding
    // 1 wraps to 0, so the whole line is kept.
    while (std::getline(lines, line))
        hashes.push_back(line.substr(line.rfind(' ') + 1));
    return hashes;
}

// Only en2, ntime and nonce vary, so a difference between two hashes comes from these alone.
// CHECK_JOB_HEAD already ends in a space, which is why en2 is joined to it without a separator.
std::string check_job(const std::string &en2, const std::string &ntime, const std::string &nonce)
{
    return "job " + CHECK_JOB_HEAD + en2 + " " + CHECK_COINB2 + " " + ntime + " 207fffff " +
           nonce + " -\n";
}

// The fields stand in the same order as in check_job, with a dash where the two coinbase halves
// go.
const char ZERO_JOB[] =
    "job 00000000 0000000000000000000000000000000000000000000000000000000000000000 - 00000000 "
    "00000000 - 00000000 00000000 00000000 -\n";

TEST(EngineChecks, EngineCheckLines)
{
    // The nonces are 0x1eef apart, starting at a1100000: twice the step is 0x3dde and three times
    // is 0x5ccd. Their order is also the order of the expected lines.
    const char *nonces[] = {"a1100000", "a1101eef", "a1103dde", "a1105ccd"};
    std::string requests;
    for (const char *nonce : nonces)
        requests += check_job("00000000", "521f0c6b", nonce);
    // The zero job goes last, so its hash is ref[4], after the four nonce hashes at 0 to 3.
    requests += ZERO_JOB;
    std::vector<std::string> ref = reference(requests);
    ASSERT_EQ(ref.size(), 5u);
    std::string want;
    // The same reference hash fills both ref= and fast=, so two engines that agree on a wrong
    // result still fail.
    for (int i = 0; i < 4; i++)
        want += "engine-check nonce=" + std::string(nonces[i]) + " ref=" + ref[i] +
                " fast=" + ref[i] + " MATCH\n";
    // This line puts fast= before ref=, the reverse of the nonce lines, and the exact comparison
    // depends on it.
    want += "engine-check zero-header okz=1 fast=" + ref[4] + " ref=" + ref[4] + " MATCH\n";
    want += "engine-check OK\n";

    RunResult r = run_korvalune({"--engine-check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

TEST(EngineChecks, NonceTestLines)
{
    std::string requests;
    // Each length adds two requests: an all-zero en2 with the last nonce, then the en2 that
    // follows it with nonce zero.
    for (int len = 1; len <= 4; len++) {
        // The step to the next en2 shows in its first byte. For len 3, zeros is "000000" and one
        // is "010000"; for len 1 the tail is empty and one is just "01".
        std::string zeros(size_t(2 * len), '0'), one = "01" + std::string(size_t(2 * len - 2), '0');
        requests += check_job(zeros, "00000000", "ffffffff");
        requests += check_job(one, "00000000", "00000000");
    }
    std::vector<std::string> ref = reference(requests);
    ASSERT_EQ(ref.size(), 8u);
    std::string want;
    // Length len owns the pair at 2 * len - 2 and 2 * len - 1, so length 1 reads hashes 0 and 1,
    // and length 4 reads 6 and 7.
    for (int len = 1; len <= 4; len++)
        want += "NONCEWRAP en2_len=" + std::to_string(len) + " before=" + ref[2 * len - 2] +
                " after=" + ref[2 * len - 1] + " differs=1\n";
    // These lines carry no hash and need no reference. The output is compared as a whole, so the
    // order of the thread counts matters as well.
    for (int threads : {1, 2, 3, 4, 5, 7, 8, 16, 17, 32, 64, 255})
        want += "DISJOINT threads=" + std::to_string(threads) + " overlap=0 monotonic=1\n";
    want += "nonce-test OK\n";

    RunResult r = run_korvalune({"--nonce-test"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

// The gap goes between groups, not before the first or after the last: "aabbccdd" with every 4 and
// a space gives "aabb ccdd". A zero every would divide by zero.
std::string spaced(const std::string &hex, size_t every, const char *gap)
{
    std::string out;
    for (size_t i = 0; i < hex.size(); i++) {
        if (i && i % every == 0)
            out += gap;
        out += hex[i];
    }
    return out;
}

TEST(EngineChecks, HeaderTestAgreesWithIndependentHash)
{
    // The fixed seed makes each run use the same headers, so a failure can be repeated.
    std::mt19937 rng(42);
    std::vector<std::string> headers = {std::string(160, '0')};
    for (int i = 0; i < 20; i++) {
        std::string hex;
        for (int j = 0; j < 80; j++) {
            // Two digits and the terminator that snprintf writes.
            char byte[3];
            snprintf(byte, sizeof byte, "%02x", unsigned(rng() & 0xff));
            hex += byte;
        }
        headers.push_back(hex);
    }
    // Six digits replace the first six of a random header, so the length stays 160.
    headers.push_back("ABCDEF" + headers[1].substr(6));  // either case reads
    std::string input, requests;
    const char *gaps[] = {" ", "\t", "  \t "};
    // Each header adds one good line and three bad ones: 158 digits, 162 digits, and 160
    // characters ending in "g".
    for (size_t i = 0; i < headers.size(); i++) {
        // Group sizes cycle through 8, 16 and 24 digits together with the three gaps, and odd
        // indexes end in CRLF. With 24 the last group is short, since 160 is 6 * 24 + 16.
        input += spaced(headers[i], 8 + i % 3 * 8, gaps[i % 3]) + (i % 2 ? "\r\n" : "\n");
        requests += "raw " + headers[i] + "\n";
        // Lines that are not one header are skipped without a word.
        input += headers[i].substr(2) + "\n" + headers[i] + "00\n" + headers[i].substr(1) + "g\n";
    }
    std::vector<std::string> ref = reference(requests);
    ASSERT_EQ(ref.size(), headers.size());
    std::string want;
    for (const std::string &hash : ref)
        want += "fast=" + hash + " ref=" + hash + "\n";

    RunResult r = run_korvalune({"--header-test"}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    // The count covers accepted headers only: 22 here, out of 88 input lines.
    EXPECT_EQ(r.err, "header-test: " + std::to_string(headers.size()) + " headers\n");
}

TEST(EngineChecks, HeaderTestEmptyInput)
{
    // No input is a successful run that still reports its count.
    RunResult r = run_korvalune({"--header-test"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "header-test: 0 headers\n");
}

}  // namespace

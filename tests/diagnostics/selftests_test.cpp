// The hash self-test and the --test-hex family as a user runs them: exact
// lines, streams and statuses; digests checked against Python's hashlib.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hashing/hashlib_ref.h"
#include "support/process.h"

namespace {

// A fresh directory for payload files, removed with everything in it.
struct ScratchDir {
    std::string path = make_temp_dir();
    // A destructor does the clean-up so that it also happens when a failed ASSERT leaves the test
    // early.
    ~ScratchDir()
    {
        // The error_code overload reports failure without an exception, which would end the
        // program if it left a destructor.
        std::error_code ignored;
        // An empty path means there is no directory to remove.
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

const char SHA256_ABC[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char SHA256_EMPTY[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char DSHA_EMPTY[] = "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456";

TEST(Selftest, PrintsTheZeroHeaderDigestAndPasses)
{
    RunResult r = run_korvalune({"--selftest"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "dsha(80 zero header bytes) = "
              "4be7570e8f70eb093640c8468274ba759745a7aa2b7d25ab1e0421b259845014  "
              "(loose-target-pass=0)\n"
              "selftest OK\n");
    EXPECT_EQ(r.err, "");
}

TEST(TestHex, PublishedDigests)
{
    // The empty argument is a valid payload of zero bytes, and the last case shows that spaces and
    // tabs between digits do not change the digest.
    struct {
        const char *option, *arg, *digest;
    } cases[] = {
        {"--test-hex", "616263", SHA256_ABC},
        {"--test-hex", "", SHA256_EMPTY},
        {"--test-dsha", "", DSHA_EMPTY},
        {"--test-hex", "61 62\t63", SHA256_ABC},
    };
    for (auto &c : cases) {
        RunResult r = run_korvalune({c.option, c.arg});
        EXPECT_EQ(r.status, 0) << c.option << " '" << c.arg << "'";
        EXPECT_EQ(r.out, std::string(c.digest) + "\n") << c.option << " '" << c.arg << "'";
        EXPECT_EQ(r.err, "");
    }
}

// A payload given inline or in a file. Accepted ones (status 0) name the
// bytes they decode to; rejected ones (status 2) the message on standard
// error, where "@" stands for the file's path.
struct PayloadCase {
    const char *label;
    std::string text;
    // Also used as an index when the option is chosen: false takes the inline options, true the
    // file ones.
    bool in_file;
    int status;
    std::string expect;
};

// The table is built on call, so its multi-megabyte strings exist only while the test needs them.
std::vector<PayloadCase> payload_cases()
{
    // 8388608 digits decode to 4194304 bytes and are the largest payload accepted; two digits more
    // are refused.
    const std::string max_digits(8388608, 'a');
    std::string wrapped;  // the same digits in lines of 64, so the file exceeds the limit
    // This makes 131072 lines with two extra bytes each, a file of 8650752 bytes. The digit limit
    // therefore has to be applied after whitespace is dropped.
    for (size_t at = 0; at < max_digits.size(); at += 64)
        wrapped += max_digits.substr(at, 64) + "\r\n";
    // Positions count digits without whitespace and name the start of the bad pair: "0g" reports
    // 0, and "00 11\n2x" reports 4. Odd length is reported ahead of excess size, as 8388609 digits
    // show. The NUL literal is split because "\06" would be one octal escape, and its explicit
    // length of 4 keeps the NUL. The last file has only two digits but 16777218 bytes, so it meets
    // the limit on raw file size.
    return {
        {"mixed case", "AbCdEf0123456789aBcDeF", false, 0, "abcdef0123456789abcdef"},
        {"whitespace splits a pair", "6\n1\r 6 2\t\t6 3", false, 0, "616263"},
        {"only whitespace", " \t\r\n ", false, 0, ""},
        {"file with line breaks", "61 62\n63\r\n", true, 0, "616263"},
        {"file of line breaks only", "\n\r\n\n", true, 0, ""},
        {"empty file", "", true, 0, ""},
        {"file of 8388608 digits", max_digits, true, 0, max_digits},
        {"same digits in lines", wrapped, true, 0, max_digits},
        {"odd", "abc", false, 2, "hex length 3 is odd\n"},
        {"odd after whitespace", "ab c\n", false, 2, "hex length 3 is odd\n"},
        {"bad first pair", "zz", false, 2, "invalid hex at pos 0\n"},
        {"bad second pair", "00zz", false, 2, "invalid hex at pos 2\n"},
        {"bad low digit", "0g", false, 2, "invalid hex at pos 0\n"},
        {"position without whitespace", "00 11\n2x", false, 2, "invalid hex at pos 4\n"},
        {"sign is no digit", "-1", false, 2, "invalid hex at pos 0\n"},
        {"NUL inside a file", std::string("61\0" "6", 4), true, 2, "invalid hex at pos 2\n"},
        {"too large", std::string(8388610, 'a'), true, 2,
         "hex payload too large (8388610 chars)\n"},
        {"odd before too large", std::string(8388609, 'a'), true, 2,
         "hex length 8388609 is odd\n"},
        {"file larger than the read buffer", std::string(16777216, ' ') + "00", true, 2,
         "hex file too large: @ (more than 16777216 bytes)\n"},
    };
}

// The case index keeps file names distinct. The helper returns a value, so a failed write is
// recorded with EXPECT and the test goes on.
std::string write_payload_file(const std::string &dir, size_t index, const std::string &text)
{
    std::string path = dir + "/payload" + std::to_string(index) + ".hex";
    EXPECT_TRUE(write_file(path, text));
    return path;
}

// Only the first "@" is replaced, and a message without one is returned unchanged.
std::string with_path(std::string message, const std::string &path)
{
    size_t at = message.find('@');
    return at == std::string::npos ? message : message.replace(at, 1, path);
}

TEST(TestHex, PayloadsInlineAndInFiles)
{
    std::vector<PayloadCase> cases = payload_cases();
    // Accepted cases are collected in table order, so the references line up with them and one
    // Python run serves the whole table.
    std::vector<std::string> accepted;
    for (const PayloadCase &c : cases)
        if (c.status == 0)
            accepted.push_back(c.expect);
    std::vector<Reference> refs = hashlib_digests(accepted);
    ScratchDir scratch;
    const std::string &dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    size_t next_ref = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        const PayloadCase &c = cases[i];
        std::string arg = c.in_file ? write_payload_file(dir, i, c.text) : c.text;
        // Both streams start out empty and only one is filled, so an accepted payload must print
        // no error and a rejected one no digest.
        std::string out[2], err[2];  // for the single and the double hash
        if (c.status == 0) {
            out[0] = refs[next_ref].sha256 + "\n";
            // The index advances only here, after both digests of the case are taken. Rejected
            // cases have no reference and must not move it.
            out[1] = refs[next_ref++].dsha + "\n";
        } else {
            // For inline cases arg is the payload and not a path, which does no harm because their
            // messages contain no "@".
            err[0] = err[1] = with_path(c.expect, arg);
        }
        // Rows select inline or file input, columns the single or the double hash.
        const char *options[2][2] = {{"--test-hex", "--test-dsha"},
                                     {"--test-hexfile", "--test-dshafile"}};
        for (int twice = 0; twice < 2; twice++) {
            const char *option = options[c.in_file][twice];
            RunResult r = run_korvalune({option, arg});
            EXPECT_EQ(r.status, c.status) << option << ": " << c.label;
            EXPECT_EQ(r.out, out[twice]) << option << ": " << c.label;
            EXPECT_EQ(r.err, err[twice]) << option << ": " << c.label;
        }
    }
}

TEST(TestHex, PipeIsReadToItsEnd)
{
    // A pipe has no size to seek to; its content is still the payload.
    RunResult r = run_korvalune({"--test-hexfile", "/dev/stdin"}, "61 62\n63\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(SHA256_ABC) + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(TestHex, FilesThatCannotBeRead)
{
    ScratchDir scratch;
    const std::string &dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    // A directory can be opened for reading, but reading from it fails, so it reaches the second
    // message and not the first.
    struct {
        std::string path, message;
    } cases[] = {
        {dir + "/missing.hex", "cannot open hex file: " + dir + "/missing.hex\n"},
        {dir, "cannot read hex file: " + dir + "\n"},
    };
    for (auto &c : cases)
        for (const char *option : {"--test-hexfile", "--test-dshafile"}) {
            RunResult r = run_korvalune({option, c.path});
            EXPECT_EQ(r.status, 2) << option << " " << c.path;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
        }
}

}  // namespace

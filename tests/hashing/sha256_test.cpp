// The two SHA-256d engines: published vectors, and every result checked
// against Python's hashlib rather than against our own code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hashing/hashlib_ref.h"
#include "hashing/sha256.h"
#include "util/hex.h"

namespace {

// The text is measured with strlen, so a vector cannot contain a NUL byte.
struct KnownVector {
    const char *text;
    const char *sha256;
};

// The empty text must stay first, because EmptyInputNeedsNoBuffer takes its digest by index 0. The
// last text is 56 bytes long, so its padding spills into a second block.
static const KnownVector KNOWN_SHA256[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

// Double SHA-256 of the all-zero 80-byte header.
const char ZERO_HEADER_DSHA[] = "4be7570e8f70eb093640c8468274ba759745a7aa2b7d25ab1e0421b259845014";

// Inputs around the padding boundaries (55, 56, 64 bytes) and longer ones.
static const size_t INPUT_LENGTHS[] = {0, 1, 3, 32, 55, 56, 63, 64, 65, 76, 80, 119, 120, 1000};

// The bytes are reproducible and differ by seed, with sums cut to eight bits. For seed 1, byte 8
// is 296 + 101 + 1 = 398, stored as 142.
std::vector<uint8_t> pattern(size_t len, unsigned seed)
{
    std::vector<uint8_t> bytes(len);
    for (size_t i = 0; i < len; i++)
        bytes[i] = uint8_t(i * 37 + seed * 101 + (i >> 3));
    return bytes;
}

std::string hex_of(const uint8_t *bytes, size_t len)
{
    // The extra character leaves room for a terminator after the digits and is removed before
    // returning.
    std::string text(2 * len + 1, '\0');
    bytes_to_hex(bytes, len, text.data());
    text.pop_back();
    return text;
}

std::string hex_of(const std::vector<uint8_t> &bytes)
{
    return hex_of(bytes.data(), bytes.size());
}

// The reference digests of byte strings.
std::vector<Reference> hashlib_of(const std::vector<std::vector<uint8_t>> &inputs)
{
    std::vector<std::string> hex;
    for (const auto &in : inputs)
        hex.push_back(hex_of(in));
    return hashlib_digests(hex);
}

std::string sha256_hex(const std::vector<uint8_t> &in)
{
    uint8_t digest[32];
    // A return of 1 means success, so a failed hash is recorded here as well as by the digest
    // comparison.
    EXPECT_EQ(sha256_evp(in.data(), in.size(), digest), 1);
    return hex_of(digest, 32);
}

std::string sha256d_hex(const std::vector<uint8_t> &in)
{
    uint8_t digest[32];
    sha256d(in.data(), in.size(), digest);
    return hex_of(digest, 32);
}

// A fast engine whose midstate has absorbed header bytes 0..75.
struct Midstate {
    // The engine starts zeroed and is then set up in two steps: it must be created before it can
    // absorb a header. The destructor frees it at the end of the test's scope.
    FastEngine engine = {};
    explicit Midstate(const uint8_t header[80])
    {
        EXPECT_EQ(fast_engine_create(&engine), 1);
        EXPECT_EQ(midstate_from_header(&engine, header), 1);
    }
    ~Midstate() { fast_engine_free(&engine); }
    // The nonce is passed as a number and completes the header, so one Midstate can hash many
    // nonces.
    std::string hash(uint32_t nonce)
    {
        uint8_t digest[32];
        EXPECT_EQ(dsha_fast(&engine, nonce, digest), 1);
        return hex_of(digest, 32);
    }
};

// Header bytes 76 to 79 are read lowest first: 01 02 03 04 gives 0x04030201. Each byte is widened
// before the shift, since shifting a byte of 0x80 or more by 24 would not fit a signed int.
uint32_t nonce_of(const uint8_t header[80])
{
    return uint32_t(header[76]) | uint32_t(header[77]) << 8 | uint32_t(header[78]) << 16 |
           uint32_t(header[79]) << 24;
}

TEST(Sha256, PublishedVectors)
{
    for (const KnownVector &v : KNOWN_SHA256) {
        std::vector<uint8_t> in(v.text, v.text + strlen(v.text));
        EXPECT_EQ(sha256_hex(in), v.sha256) << '"' << v.text << '"';
    }
    EXPECT_EQ(sha256d_hex(std::vector<uint8_t>(80, 0)), ZERO_HEADER_DSHA);
}

TEST(Sha256, ReferenceEngineMatchesHashlib)
{
    std::vector<std::vector<uint8_t>> inputs;
    // The length doubles as the seed, so inputs of different lengths are not simply prefixes of
    // each other.
    for (size_t len : INPUT_LENGTHS)
        inputs.push_back(pattern(len, unsigned(len)));
    std::vector<Reference> refs = hashlib_of(inputs);
    for (size_t i = 0; i < inputs.size(); i++) {
        EXPECT_EQ(sha256_hex(inputs[i]), refs[i].sha256) << inputs[i].size() << " bytes";
        EXPECT_EQ(sha256d_hex(inputs[i]), refs[i].dsha) << inputs[i].size() << " bytes";
    }
}

TEST(Sha256, EmptyInputNeedsNoBuffer)
{
    uint8_t digest[32];
    // A null pointer is accepted when the length is zero, and the result is the ordinary digest of
    // empty input.
    ASSERT_EQ(sha256_evp(nullptr, 0, digest), 1);
    EXPECT_EQ(hex_of(digest, 32), KNOWN_SHA256[0].sha256);
}

TEST(Sha256, MidstateEngineMatchesHashlibForEveryHeader)
{
    // The zero header must stay at index 0, where its reference is compared with the published
    // digest at the end.
    std::vector<std::vector<uint8_t>> headers = {std::vector<uint8_t>(80, 0)};
    for (unsigned seed = 1; seed <= 6; seed++)
        headers.push_back(pattern(80, seed));
    // Nonces at the ends of the range, and one whose bytes show their order.
    const uint8_t nonce_bytes[][4] = {{0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x02, 0x03, 0x04}};
    for (const auto &bytes : nonce_bytes) {
        // Both headers share one pattern, so they differ only in the four nonce bytes written over
        // its end.
        headers.push_back(pattern(80, 9));
        memcpy(headers.back().data() + 76, bytes, 4);
    }
    std::vector<Reference> refs = hashlib_of(headers);
    for (size_t i = 0; i < headers.size(); i++) {
        Midstate m(headers[i].data());
        // The fast engine gets the nonce as a number while hashlib hashes it as header bytes, so a
        // wrong byte order shows up as a mismatch.
        EXPECT_EQ(m.hash(nonce_of(headers[i].data())), refs[i].dsha) << "header " << i;
        EXPECT_EQ(sha256d_hex(headers[i]), refs[i].dsha) << "header " << i;
    }
    // This checks the Python reference itself against a fixed digest.
    EXPECT_EQ(refs[0].dsha, ZERO_HEADER_DSHA);
}

TEST(Sha256, MidstateIsNotConsumedByHashing)
{
    std::vector<uint8_t> header = pattern(80, 4);
    Midstate m(header.data());
    std::vector<std::vector<uint8_t>> headers;
    // Nonce 7 comes twice in a row and again after two others, so state left behind by an earlier
    // call would change a later result.
    const uint32_t nonces[] = {7, 7, 8, 0xFFFFFFFF, 7};
    for (uint32_t nonce : nonces) {
        headers.push_back(header);
        // The nonce is written lowest byte first, the reverse of nonce_of, so hashlib sees the
        // header that the engine is asked to hash.
        for (int b = 0; b < 4; b++)
            headers.back()[76 + b] = uint8_t(nonce >> (8 * b));
    }
    std::vector<Reference> refs = hashlib_of(headers);
    // All calls share the one engine created above; a new one per nonce would hide any change to
    // the midstate.
    for (size_t i = 0; i < headers.size(); i++)
        EXPECT_EQ(m.hash(nonces[i]), refs[i].dsha) << "call " << i;
}

}  // namespace

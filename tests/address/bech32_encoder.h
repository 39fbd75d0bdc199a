// A Bech32/Bech32m encoder of the tests' own, written from BIP 173 and
// BIP 350, so test addresses never come from the code under test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace test_bech32 {

enum Variant { BECH32 = 1, BECH32M = 2 };

inline const char ALPHABET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

inline uint32_t polymod(const std::vector<uint8_t> &values)
{
    static const uint32_t GEN[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                    0x2a1462b3};
    uint32_t chk = 1;
    for (uint8_t v : values) {
        uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; i++)
            if ((top >> i) & 1)
                chk ^= GEN[i];
    }
    return chk;
}

// The text of hrp (lower case), the separator, values and the checksum.
inline std::string encode(const std::string &hrp, const std::vector<uint8_t> &values,
                          Variant variant)
{
    std::vector<uint8_t> input;
    for (unsigned char c : hrp)
        input.push_back(uint8_t(c >> 5));
    input.push_back(0);
    for (unsigned char c : hrp)
        input.push_back(uint8_t(c & 31));
    input.insert(input.end(), values.begin(), values.end());
    input.insert(input.end(), 6, 0);
    uint32_t target = variant == BECH32M ? 0x2bc830a3 : 1;
    uint32_t chk = polymod(input) ^ target;
    std::string text = hrp + "1";
    for (uint8_t v : values)
        text += ALPHABET[v];
    for (int i = 0; i < 6; i++)
        text += ALPHABET[(chk >> (5 * (5 - i))) & 31];
    return text;
}

// Bytes as 5-bit values, most significant bits first, zero-padded.
inline std::vector<uint8_t> to_5bit(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(uint8_t((acc >> bits) & 31));
        }
    }
    if (bits)
        out.push_back(uint8_t((acc << (5 - bits)) & 31));
    return out;
}

// The program 0x00, 0x01, ... of n bytes.
inline std::vector<uint8_t> counting_program(size_t n)
{
    std::vector<uint8_t> p;
    for (size_t i = 0; i < n; i++)
        p.push_back(uint8_t(i));
    return p;
}

inline std::vector<uint8_t> witness_values(int version, const std::vector<uint8_t> &program)
{
    std::vector<uint8_t> values{uint8_t(version)};
    std::vector<uint8_t> rest = to_5bit(program);
    values.insert(values.end(), rest.begin(), rest.end());
    return values;
}

// A segwit address of hrp, version and the counting program of n bytes.
inline std::string address(const std::string &hrp, int version, size_t n, Variant variant)
{
    return encode(hrp, witness_values(version, counting_program(n)), variant);
}

inline std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

} // namespace test_bech32

// A small Bech32/Bech32m encoder of the tests' own, so that wallet addresses
// fed to the setup are built independently of the checker under test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zrl_test {

inline uint32_t polymod(const std::vector<uint8_t> &values)
{
    const uint32_t GEN[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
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

// hrp "1" data checksum, with the Bech32 (m = false) or Bech32m constant.
inline std::string encode(const std::string &hrp, int version, const std::vector<uint8_t> &program,
                          bool m)
{
    std::vector<uint8_t> data = {uint8_t(version)};
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : program) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            data.push_back((acc >> bits) & 31);
        }
    }
    if (bits)
        data.push_back((acc << (5 - bits)) & 31);
    std::vector<uint8_t> values;
    for (char c : hrp)
        values.push_back(uint8_t(c) >> 5);
    values.push_back(0);
    for (char c : hrp)
        values.push_back(uint8_t(c) & 31);
    values.insert(values.end(), data.begin(), data.end());
    values.insert(values.end(), 6, 0);
    uint32_t mod = polymod(values) ^ (m ? 0x2bc830a3 : 1);
    const char CHARSET[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::string out = hrp + "1";
    for (uint8_t d : data)
        out += CHARSET[d];
    for (int i = 0; i < 6; i++)
        out += CHARSET[(mod >> (5 * (5 - i))) & 31];
    return out;
}

inline std::vector<uint8_t> counting_bytes(int n)
{
    std::vector<uint8_t> p;
    for (int i = 0; i < n; i++)
        p.push_back(uint8_t(i));
    return p;
}

// Version 0, the 20 bytes 0..19: a valid mainnet or testnet address.
inline std::string v0_address(const std::string &hrp = "zrl")
{
    return encode(hrp, 0, counting_bytes(20), false);
}

}  // namespace zrl_test

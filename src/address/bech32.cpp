#include "address/bech32.h"

#include <cstring>

namespace {

constexpr size_t TEXT_MIN = 8;   // a one-character HRP, the separator and the checksum
constexpr size_t TEXT_MAX = 90;  // the BIP 173 length limit
constexpr size_t HRP_MAX = 15;   // what the caller's 16-byte hrp buffer holds
constexpr size_t CHECKSUM_LEN = 6;
constexpr size_t DATA_MAX = 65;  // a witness version and the 64 values of a 40-byte program
constexpr uint32_t BECH32M_CONST = 0x2bc830a3;
constexpr uint32_t GENERATOR[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};

// Reverse of the data alphabet "qpzry9x8gf2tvdw0s3jn54khce6mua7l" by character
// code; upper-case letters map like their lower-case forms, -1 is no value.
const int8_t BECH32_CHARSET_REV[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    15, -1, 10, 17, 21, 20, 26, 30,  7,  5, -1, -1, -1, -1, -1, -1,
    -1, 29, -1, 24, 13, 25,  9,  8, 23, -1, 18, 22, 31, 27, 19, -1,
     1,  0,  3, 16, 11, 28, 12, 14,  6,  4,  2, -1, -1, -1, -1, -1,
    -1, 29, -1, 24, 13, 25,  9,  8, 23, -1, 18, 22, 31, 27, 19, -1,
     1,  0,  3, 16, 11, 28, 12, 14,  6,  4,  2, -1, -1, -1, -1, -1,
};

// 1 when every character is printable ASCII other than space and the letters
// are all of one case.
int characters_ok(const char *text, size_t n)
{
    int lower = 0, upper = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 'a' && c <= 'z') {
            if (upper)
                return 0;
            lower = 1;
        } else if (c >= 'A' && c <= 'Z') {
            if (lower)
                return 0;
            upper = 1;
        } else if (c < 33 || c > 126) {
            return 0;
        }
    }
    return 1;
}

// Position of the last '1' among the first n characters, or -1.
long last_separator(const char *text, size_t n)
{
    for (size_t i = n; i > 0; i--)
        if (text[i - 1] == '1')
            return long(i - 1);
    return -1;
}

uint32_t polymod_step(uint32_t chk, uint8_t value)
{
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; i++)
        if ((top >> i) & 1)
            chk ^= GENERATOR[i];
    return chk;
}

// 1 for a Bech32 checksum, 2 for Bech32m, 0 for neither. The HRP is fed
// straight into the polymod, so no expanded copy of it is needed.
int checksum_variant(const char *hrp, size_t h, const uint8_t *values, size_t count)
{
    uint32_t chk = 1;
    for (size_t i = 0; i < h; i++)
        chk = polymod_step(chk, uint8_t((unsigned char)hrp[i] >> 5));
    chk = polymod_step(chk, 0);
    for (size_t i = 0; i < h; i++)
        chk = polymod_step(chk, uint8_t(hrp[i] & 31));
    for (size_t i = 0; i < count; i++)
        chk = polymod_step(chk, values[i]);
    if (chk == 1)
        return 1;
    return chk == BECH32M_CONST ? 2 : 0;
}

} // namespace

int bech32_decode(const char *text, char hrp[16], uint8_t data[65], size_t *data_len)
{
    size_t n = strnlen(text, TEXT_MAX + 1);
    if (n < TEXT_MIN || n > TEXT_MAX || !characters_ok(text, n))
        return 0;
    long sep = last_separator(text, n);
    if (sep <= 0)
        return 0;
    size_t h = size_t(sep);
    if (h + CHECKSUM_LEN >= n || h > HRP_MAX)
        return 0;

    // Mapped values, checksum included: at most 90 characters less a
    // one-character HRP and the separator.
    uint8_t values[TEXT_MAX - 2];
    size_t count = n - h - 1;
    for (size_t i = 0; i < count; i++) {
        int8_t v = BECH32_CHARSET_REV[(unsigned char)text[h + 1 + i]];
        if (v < 0)
            return 0;
        values[i] = uint8_t(v);
    }

    char lower[HRP_MAX + 1];  // the HRP and its NUL
    for (size_t i = 0; i < h; i++) {
        char c = text[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    lower[h] = '\0';

    int variant = checksum_variant(lower, h, values, count);
    if (!variant)
        return 0;
    memcpy(hrp, lower, h + 1);
    size_t len = count - CHECKSUM_LEN;
    if (len > DATA_MAX)
        return 0;
    memcpy(data, values, len);
    *data_len = len;
    return variant;
}

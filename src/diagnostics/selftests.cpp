#include "diagnostics/selftests.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "hashing/sha256.h"
#include "hashing/u256.h"
#include "util/hex.h"
#include "util/text.h"

namespace {

// The decoded payload of the --test-hex family: written by its decoder and
// freed once the diagnostic has printed, in the one diagnostic a run makes.
uint8_t *g_hexbuf = nullptr;
size_t g_hexlen = 0;

const size_t HEX_FILE_CAPACITY = 16u << 20;  // 16 MiB of file content, plus a NUL
// Half the file limit, so a full-size file can hold as much whitespace as digits.
const size_t HEX_TEXT_LIMIT = 8u << 20;      // 8 MiB of digits: 4 MiB of payload

const uint32_t COMPACT_VALUES[16] = {
    0x207fffff, 0x1e0fffff, 0x1d0fffff, 0x037fffff, 0x000fffff, 0x00000000,
    0x2001ffff, 0x1a0fffff, 0x00ffffff, 0x80ffffff, 0x01ffffff, 0x0001ffff,
    0x22ffffff, 0x21ffffff, 0x230fffff, 0x047fffff,
};

struct DiffCase {
    const char *name;
    double difficulty;
    // Printed as a label and not checked: 0 for ordinary difficulties, 1 to 7 for special ones,
    // the two finite negatives sharing 2.
    int cls;
};

// The last two names speak of the target, which shrinks as difficulty grows: 1e-300 asks for one
// far beyond 256 bits, 1e300 for one below 1.
const DiffCase DIFF_CASES[12] = {
    {"d1", 1.0, 0},
    {"d0.0001", 0.0001, 0},
    {"d1e-6", 1e-6, 0},
    {"d1e6", 1e6, 0},
    {"dzero", 0.0, 1},
    {"dneg", -1.0, 2},
    {"dnegtiny", -0.0001, 2},
    {"dposinf", std::numeric_limits<double>::infinity(), 3},
    {"dneginf", -std::numeric_limits<double>::infinity(), 4},
    {"dnan", std::numeric_limits<double>::quiet_NaN(), 5},
    {"doverflow", 1e-300, 6},
    {"dunderflow", 1e300, 7},
};

void print_digest(const uint8_t digest[32])
{
    char hex[65];
    to_hex(digest, hex);
    printf("%s\n", hex);
}

// Checks sha256(text) against its published digest; prints the wrong one.
int sha256_vector_ok(const char *label, const char *text, const char *expected)
{
    uint8_t digest[32] = {0};
    char hex[65];
    sha256_evp(reinterpret_cast<const uint8_t *>(text), strlen(text), digest);
    to_hex(digest, hex);
    if (!strcmp(hex, expected))
        return 1;
    printf("sha256(%s) WRONG: %s\n", label, hex);
    return 0;
}

void print_target(const char *prefix_fmt, uint32_t compact)
{
    char hex[65];
    u256_be_hex(compact_to_target(compact), hex);
    printf(prefix_fmt, compact, hex);
}

void print_compact_list(const char *fmt)
{
    for (uint32_t v : COMPACT_VALUES)
        print_target(fmt, v);
}

void target_hex_of_diff(double d, char hex[65])
{
    u256_be_hex(target_from_diff(d), hex);
}

void print_random_section()
{
    uint32_t state = 0xA1CE5EED;
    char hex[65];
    for (int i = 0; i < 5000; i++) {
        state = state * 1103515245u + 12345u;
        // The low eight bits of this kind of generator repeat quickly, so the upper 24 are used,
        // giving u from 0 up to but not including 1.
        double u = double(state >> 8) * std::ldexp(1.0, -24);
        // Spreads the difficulties evenly on a logarithmic scale, from about 1e-6 at u = 0 to
        // about 4.29e9 near u = 1; u = 0.5 gives about 65.5.
        double d = exp(u * 35.996220335882526 - 13.815510557964274);
        target_hex_of_diff(d, hex);
        printf("RAND %.17g %s\n", d, hex);
    }
}

void u256_to_le_bytes(const U256 &v, uint8_t out[32])
{
    // Limb 0 is the least significant: byte 9 of the output is bits 8 to 15 of limb 1.
    for (int i = 0; i < 32; i++)
        out[i] = uint8_t(v.limb[i / 8] >> (8 * (i % 8)));
}

// Adds delta (+1 or -1) to a little-endian 32-byte number, carrying upward.
void add_one_le(uint8_t bytes[32], int delta)
{
    // Stops at the first byte that did not wrap. Taking one from 00 01 gives FF 00: the first byte
    // borrows, the second drops to 0 and ends the loop.
    for (int i = 0; i < 32; i++) {
        uint8_t before = bytes[i];
        bytes[i] = uint8_t(before + delta);
        if ((delta > 0 && before != 0xFF) || (delta < 0 && before != 0x00))
            return;
    }
}

int boundary_section()
{
    uint8_t below[32], equal[32], above[32];
    u256_to_le_bytes(DIFF1_TARGET, equal);
    memcpy(below, equal, 32);
    memcpy(above, equal, 32);
    add_one_le(below, -1);
    add_one_le(above, +1);
    int b = hash_meets_target(below, DIFF1_TARGET);
    int e = hash_meets_target(equal, DIFF1_TARGET);
    int a = hash_meets_target(above, DIFF1_TARGET);
    printf("BOUNDARY below %d\n", b);
    printf("BOUNDARY equal %d\n", e);
    printf("BOUNDARY above %d\n", a);
    // A hash equal to the target still meets it, so 1, 1, 0 is the one passing result.
    return b == 1 && e == 1 && a == 0;
}

int decode_payload(char *text, size_t len)
{
    // Works in place, so the positions reported below count digits after the whitespace has gone.
    size_t n = strip_whitespace(text, len);
    if (n % 2) {
        fprintf(stderr, "hex length %zu is odd\n", n);
        return 2;
    }
    if (n > HEX_TEXT_LIMIT) {
        fprintf(stderr, "hex payload too large (%zu chars)\n", n);
        return 2;
    }
    // One spare byte so that an empty payload still gets a real buffer.
    g_hexbuf = static_cast<uint8_t *>(malloc(n / 2 + 1));
    if (!g_hexbuf)
        return 2;
    for (size_t i = 0; i < n; i += 2)
        if (from_hex(text + i, g_hexbuf + i / 2, 1) != 0) {
            fprintf(stderr, "invalid hex at pos %zu\n", i);
            free(g_hexbuf);
            g_hexbuf = nullptr;
            return 2;
        }
    g_hexlen = n / 2;
    return 0;
}

// Reads the whole file as a stream rather than sizing it by seeking, so a
// pipe gives its content instead of an empty payload. A file that does not
// fit the buffer is refused instead of being hashed cut short, and one that
// cannot be read (a directory) is refused instead of hashing as empty.
int read_hex_file(const char *path, char **text, size_t *len)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "cannot open hex file: %s\n", path);
        return 2;
    }
    char *buf = static_cast<char *>(malloc(HEX_FILE_CAPACITY + 1));
    if (!buf) {
        fclose(f);
        return 2;
    }
    size_t n = fread(buf, 1, HEX_FILE_CAPACITY, f);
    int unreadable = ferror(f);
    // A full buffer alone does not prove excess: a file of exactly 16 MiB is accepted, and only
    // one more readable byte makes it too large.
    int too_large = !unreadable && n == HEX_FILE_CAPACITY && fgetc(f) != EOF;
    fclose(f);
    if (unreadable || too_large) {
        if (unreadable)
            fprintf(stderr, "cannot read hex file: %s\n", path);
        else
            fprintf(stderr, "hex file too large: %s (more than %zu bytes)\n", path,
                    HEX_FILE_CAPACITY);
        free(buf);
        return 2;
    }
    buf[n] = '\0';
    *text = buf;
    *len = n;
    return 0;
}

int read_hex_payload(const char *text, int is_inline)
{
    g_hexbuf = nullptr;
    g_hexlen = 0;
    char *work;
    size_t len;
    if (is_inline) {
        // decode_payload edits its text, so the argument is copied; both branches then leave a
        // heap buffer for the one free below.
        work = strdup(text);
        if (!work)
            return 2;
        len = strlen(work);
    } else if (read_hex_file(text, &work, &len) != 0) {
        return 2;
    }
    int status = decode_payload(work, len);
    free(work);
    return status;
}

int hash_payload(const char *arg, int is_inline, int twice)
{
    if (read_hex_payload(arg, is_inline) != 0)
        return 2;
    uint8_t digest[32] = {0};
    if (twice)
        sha256d(g_hexbuf, g_hexlen, digest);
    else
        sha256_evp(g_hexbuf, g_hexlen, digest);
    print_digest(digest);
    free(g_hexbuf);
    g_hexbuf = nullptr;
    g_hexlen = 0;
    return 0;
}

}  // namespace

int diag_selftest(const char *)
{
    int ok = sha256_vector_ok("abc", "abc",
                              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ok &= sha256_vector_ok("empty", "",
                           "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    uint8_t header[80] = {0}, digest[32] = {0};
    char hex[65];
    sha256d(header, sizeof header, digest);
    to_hex(digest, hex);
    // The difficulty 0.00390625 is 1/256, which stands for a target 256 times that of difficulty
    // 1. This line is for information and does not affect the result.
    printf("dsha(80 zero header bytes) = %s  (loose-target-pass=%d)\n", hex,
           hash_meets_target(digest, target_from_diff(0.00390625)));
    printf("selftest %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

int diag_compact_test(const char *)
{
    print_compact_list("0x%08x %s\n");
    return 0;
}

int diag_diff_target(const char *arg)
{
    char hex[65];
    // strtod gives 0 for text that is no number, so such an argument is converted as difficulty 0.
    target_hex_of_diff(strtod(arg, nullptr), hex);
    printf("%s\n", hex);
    return 0;
}

int diag_target_test(const char *)
{
    char hex[65];
    for (const DiffCase &c : DIFF_CASES) {
        target_hex_of_diff(c.difficulty, hex);
        printf("DIFF %s %.17g %d %s\n", c.name, c.difficulty, c.cls, hex);
    }
    print_random_section();
    print_compact_list("COMPACT 0x%08x %s\n");
    if (!boundary_section()) {
        printf("target-test BOUNDARY wrong\n");
        printf("target-test %s\n", "FAILED");
        return 1;
    }
    printf("target-test %s\n", "OK");
    return 0;
}

// The flags after the argument choose inline text over a file path, then double over single
// SHA-256.
int diag_test_hex(const char *arg) { return hash_payload(arg, 1, 0); }
int diag_test_dsha(const char *arg) { return hash_payload(arg, 1, 1); }
int diag_test_hexfile(const char *arg) { return hash_payload(arg, 0, 0); }
int diag_test_dshafile(const char *arg) { return hash_payload(arg, 0, 1); }

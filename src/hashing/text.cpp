/*
 * Small text helpers: copying untrusted bytes into a bounded printable form, reading a port number
 * strictly, and trimming line ends. They work in the caller's buffers and allocate nothing.
 */
#include "hashing/text.h"

#include <cstring>

#include "hashing/hex.h"

namespace {

constexpr int PORT_MAX = 65535;

bool is_printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

}  // namespace

void printable_copy(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return;
    size_t n = 0;
    for (const char *p = src ? src : ""; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        size_t need = is_printable(c) ? 1 : 4;
        // An escape is written whole or not at all: with size 5, one control byte becomes \x01
        // plus the NUL, while with size 4 the result is empty.
        if (n + need > size - 1)
            break;
        if (need == 1) {
            dst[n++] = char(c);
            continue;
        }
        dst[n++] = '\\';
        dst[n++] = 'x';
        bytes_to_hex(&c, 1, dst + n);  // its NUL is overwritten or kept as the end
        n += 2;
    }
    dst[n] = '\0';
}

int parse_port(const char *text, int *port)
{
    if (!text || !*text)
        return 0;
    int value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (*p - '0');
        // Checking after each digit keeps value from overflowing however long the text is; the
        // largest value reached is 655359.
        if (value > PORT_MAX)
            return 0;
    }
    // Zero is refused, and port is written only on success.
    if (value < 1)
        return 0;
    *port = value;
    return 1;
}

void strip_line_end(char *line)
{
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
}

#include "stratum/json_write.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

const char *short_escape(uint8_t c)
{
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
    }
}

}  // namespace

size_t utf8_length(const uint8_t *s, size_t n)
{
    uint8_t c = s[0];
    // Leads C0, C1 and F5 upward give 0, as do stray continuation bytes. The length check that
    // follows must come before s[1] is read.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || len > n)
        return 0;
    // Second-byte ranges that rule out overlong forms, surrogates and code
    // points above U+10FFFF.
    uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    // ED A0 80 would encode the surrogate U+D800; the limit 9F refuses it at its second byte.
    uint8_t hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (!continuation(s[i]))
            return 0;
    return len;
}

int json_escape(const char *text, size_t max_in, char *out)
{
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    size_t n = strnlen(text, max_in);
    char *o = out;
    for (size_t i = 0; i < n;) {
        uint8_t c = s[i];
        if (const char *esc = short_escape(c)) {
            size_t len = strlen(esc);
            memcpy(o, esc, len);
            o += len;
            i++;
        } else if (c < 0x20) {
            o += sprintf(o, "\\u%04x", c);
            i++;
        } else if (c < 0x80) {
            *o++ = char(c);
            i++;
        } else if (size_t len = utf8_length(s + i, n - i)) {
            memcpy(o, s + i, len);
            o += len;
            i += len;
        } else {
            memcpy(o, "\\ufffd", 6);
            o += 6;
            // Skips only the bad byte, so a quote right after a broken sequence is still seen and
            // escaped.
            i++;
        }
    }
    *o = '\0';
    return int(o - out);
}

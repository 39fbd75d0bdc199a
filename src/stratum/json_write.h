// Texts inserted into outgoing JSON requests: every byte that could end or
// bend a JSON string is escaped, so a request is valid JSON whatever it carries.
// Also the UTF-8 rule that other documents' escapes share.
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes an escaped byte can take at most (\u00XX, or \ufffd for a byte that
// is not part of valid UTF-8), for sizing request buffers.
inline constexpr int JSON_ESCAPE_MAX = 6;

// Writes the first max_in bytes of text (fewer at its NUL) as the inside of
// a JSON string into out, NUL-terminated; out holds JSON_ESCAPE_MAX * max_in + 1
// bytes. Returns the length written.
int json_escape(const char *text, size_t max_in, char *out);
// Length of the valid multi-byte UTF-8 sequence at s (n bytes available,
// n > 0), 0 if none (an ASCII byte included): overlong forms, surrogates and
// code points above U+10FFFF are not valid.
size_t utf8_length(const uint8_t *s, size_t n);

// Texts inserted into outgoing JSON requests: every byte that could end or
// bend a JSON string is escaped, so a request is valid JSON whatever it carries.
#pragma once
#include <cstddef>

// Bytes an escaped byte can take at most (\u00XX, or \ufffd for a byte that
// is not part of valid UTF-8), for sizing request buffers.
inline constexpr int JSON_ESCAPE_MAX = 6;

// Writes the first max_in bytes of text (fewer at its NUL) as the inside of
// a JSON string into out, NUL-terminated; out holds JSON_ESCAPE_MAX * max_in + 1
// bytes. Returns the length written.
int json_escape(const char *text, size_t max_in, char *out);

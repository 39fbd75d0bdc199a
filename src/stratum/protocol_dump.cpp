#include "stratum/protocol_dump.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "stratum/pool_session.h"
#include "util/text.h"

namespace {

// Set by protocol_dump_enable (the option pass's -P, or a test) before
// anything connects; read by every thread that sends or receives a line.
std::atomic<int> g_dump{0};

const char AUTHORIZE_METHOD[] = "\"method\":\"mining.authorize\"";
// The password is the last parameter of the authorize request korvalune
// writes: after the last "," and before the last "]. A JSON-escaped text
// never holds ",", so neither the worker name nor the password can move
// the start; the request ends with the "] of its parameters.
const char LAST_PARAM[] = "\",\"";
const char PARAMS_END[] = "\"]";
const char MASK[] = "***";

// The last place of needle in text, or null.
char *last_of(char *text, const char *needle)
{
    char *last = nullptr;
    for (char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
        last = p;
    return last;
}

// Copies line into out (len bytes, NUL-terminated) with the password of an
// authorize request replaced by the mask.
void mask_password(const char *line, size_t len, char *out)
{
    memcpy(out, line, len);
    out[len] = '\0';
    if (!strstr(out, AUTHORIZE_METHOD))
        return;
    char *end = last_of(out, PARAMS_END);
    if (!end)
        return;
    *end = '\0';
    char *start = last_of(out, LAST_PARAM);
    *end = PARAMS_END[0];
    if (!start)
        return;
    start += sizeof LAST_PARAM - 1;
    memmove(start + sizeof MASK - 1, end, strlen(end) + 1);
    memcpy(start, MASK, sizeof MASK - 1);
}

}  // namespace

void protocol_dump_enable()
{
    g_dump.store(1);
}

void protocol_dump(char direction, const char *line, size_t len)
{
    if (!g_dump.load(std::memory_order_relaxed))
        return;
    if (len > 0 && line[len - 1] == '\n')
        len--;
    if (len > NET_LINE_MAX - 1)
        len = NET_LINE_MAX - 1;
    // One pool line and room for a mask longer than a short password.
    static thread_local char raw[NET_LINE_MAX + sizeof MASK];
    static thread_local char shown[PRINTABLE_PER_BYTE * sizeof raw + 1];
    mask_password(line, len, raw);
    printable_copy(shown, sizeof shown, raw);
    fprintf(stderr, "[net] %c %s\n", direction, shown);
}

#include "util/session_line.h"

#include <cstdarg>
#include <cstdio>

namespace {

// "[session 1000] " and a NUL fit; empty while no session is named.
thread_local char t_tag[24];

}  // namespace

void session_line_tag(int session)
{
    if (session > 0)
        snprintf(t_tag, sizeof t_tag, "[session %d] ", session);
    else
        t_tag[0] = '\0';
}

void session_line(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    flockfile(stderr);
    fputs(t_tag, stderr);
    vfprintf(stderr, format, args);
    funlockfile(stderr);
    va_end(args);
}

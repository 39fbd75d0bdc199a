#include "launch/control.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mining/state.h"

namespace {

const int CTRL_LINE_MAX = 256;  // a command piece: 255 characters and a NUL

void strip_line_end(char *line)
{
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
}

void request_threads(const char *count_text)
{
    long n = strtol(count_text, nullptr, 10);
    if (n < 1 || n > 256)
        return;
    g_want_threads.exchange(int32_t(n));
    fprintf(stderr, "[ctrl] thread count change requested -> %d\n", int(n));
}

}  // namespace

void ctrl_handle_line(char *line)
{
    strip_line_end(line);
    if (!strcasecmp(line, "PAUSE")) {
        g_paused.exchange(1);
        fprintf(stderr, "[ctrl] paused (hashing stopped, connection kept alive)\n");
    } else if (!strcasecmp(line, "RESUME")) {
        g_paused.exchange(0);
        fprintf(stderr, "[ctrl] resumed\n");
    } else if (!strcasecmp(line, "STOP")) {
        // The message goes out before the flag, so it always precedes the reaction.
        fprintf(stderr, "[ctrl] stop requested\n");
        g_stop.store(1);
    } else if (!strcasecmp(line, "RESTART")) {
        fprintf(stderr, "[ctrl] restarting connection\n");
        g_restart_req.exchange(1);
    } else if (!strncasecmp(line, "THREADS ", 8)) {
        request_threads(line + 8);
    } else if (line[0] != '\0') {
        fprintf(stderr, "[ctrl] unrecognized command: %s\n", line);
    }
}

void *ctrl_reader_fn(void *)
{
    char line[CTRL_LINE_MAX];
    while (fgets(line, sizeof line, stdin))
        ctrl_handle_line(line);
    return nullptr;
}

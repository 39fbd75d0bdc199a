#include "stratum/reader.h"

#include <cstdio>

#include "stratum/dispatch.h"
#include "stratum/endpoints.h"
#include "stratum/handshake.h"
#include "stratum/net.h"

namespace {

// Lines that arrived during the handshake come first, as if read now.
void dispatch_early_lines()
{
    for (int i = 0; i < handshake_early_count(); i++) {
        const char *line;
        int len = handshake_early_line(i, &line);
        dispatch_pool_line(line, len);
    }
}

}  // namespace

void *net_reader_fn(void *)
{
    dispatch_early_lines();
    char line[NET_LINE_MAX];  // one pool line
    for (;;) {
        int slot = g_slot.load();
        int overflow = 0;
        int n = net_readline(slot, line, &overflow);
        if (n < 0)
            break;
        if (overflow)
            fprintf(stderr, "[warn] oversized line (%d bytes) drained, not parsed\n", n);
        else
            dispatch_pool_line(line, n);
    }
    N.connected.exchange(0);
    return nullptr;
}

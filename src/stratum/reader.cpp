#include "stratum/reader.h"

#include <cstdio>

#include "stratum/dispatch.h"
#include "stratum/endpoints.h"
#include "stratum/net.h"

void *net_reader_fn(void *session)
{
    PoolSession *s = static_cast<PoolSession *>(session);
    // Lines that arrived during the handshake come first, as if read now.
    dispatch_early_lines(s);
    char line[NET_LINE_MAX];  // one pool line
    for (;;) {
        int overflow = 0;
        int n = net_readline(s, line, &overflow);
        if (n < 0)
            break;
        if (overflow)
            fprintf(stderr, "[warn] oversized line (%d bytes) drained, not parsed\n", n);
        else
            dispatch_pool_line(s, line, n);
    }
    N.connected.exchange(0);
    return nullptr;
}

#include "stratum/reader.h"

#include "stratum/dispatch.h"
#include "stratum/net.h"
#include "util/session_line.h"

void dispatch_or_drop(PoolSession *s, const char *line, int len, int overflow)
{
    if (overflow)
        session_line("[warn] oversized line (%d bytes) drained, not parsed\n", len);
    else
        dispatch_pool_line(s, line, len);
}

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
        dispatch_or_drop(s, line, n, overflow);
    }
    s->record->connected.store(0);
    return nullptr;
}

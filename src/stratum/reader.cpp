#include "stratum/reader.h"

#include <cstdio>

#include "stratum/dispatch.h"
#include "stratum/net.h"

namespace {

// Lines that arrived during the handshake come first, as if read now.
void dispatch_early_lines(PoolSession *s)
{
    for (int i = 0; i < s->early.count; i++)
        dispatch_pool_line(s, s->early.line[i], s->early.len[i]);
}

}  // namespace

void *net_reader_fn(void *session)
{
    PoolSession *s = static_cast<PoolSession *>(session);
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
    s->record->connected.store(0);
    return nullptr;
}

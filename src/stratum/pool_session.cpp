#include "stratum/pool_session.h"

#include "mining/state.h"
#include "util/text.h"

int early_lines_keep(EarlyLines *early, const char *line, int len)
{
    if (early->count == HANDSHAKE_EARLY_MAX)
        return 0;
    early->bytes.append(line, size_t(len));
    early->bytes.push_back('\n');
    early->count++;
    return 1;
}

void early_lines_clear(EarlyLines *early)
{
    std::string().swap(early->bytes);
    early->count = 0;
}

void pool_session_begin(PoolSession *s, int slot, const Endpoint &ep, const char *worker,
                        const char *password)
{
    s->slot = slot;
    s->ep = ep;
    s->caps = {};
    s->fd = -1;
    s->ssl = nullptr;
    s->end_errno.store(0);
    s->last_read_s.store(0);
    safe_copy(s->worker, sizeof s->worker, worker);
    safe_copy(s->password, sizeof s->password, password);
    early_lines_clear(&s->early);
    s->out.on = 0;
    s->out.bytes.clear();
    s->offer_rolling = 1;
    s->configure_sent = 0;
    s->hung_up_on_configure = 0;
    s->rolling.store(0);
    s->granted_mask.store(0);
    version_mask_set(s->state, 0);
    s->in.start = s->in.end = 0;
    s->login_refused = 0;
    reconnect_clear(&s->reconnect);
    verdict_book_clear(&s->verdicts);
}

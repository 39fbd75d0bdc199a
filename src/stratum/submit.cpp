#include "stratum/submit.h"

#include <cstdio>

#include "json/writer.h"
#include "stratum/net.h"
#include "stratum/requests.h"
#include "stratum/verdict.h"

namespace {

// The worker name is cut (WORKER_CUT) before escaping; the share fields are
// short already.
// Once version rolling is granted every submit carries a sixth parameter:
// some servers refuse a five-parameter submit then. It holds the bits the
// header has inside the granted mask, the rolled ones and any the job's own
// version sets there, so that a server that takes the job's bits outside the
// mask and these inside it (BIP 310) and one that ORs these in both rebuild
// the header hashed.
const char PARAMS_FORMAT[] = "[\"%s\",\"%s\",\"%s\",\"%s\",\"%08x\"%s]";
// The sixth parameter: a comma and the bits as 8 quoted hex digits.
constexpr int ROLLED_TEXT = 12;

}  // namespace

int share_fits_version_grant(const PoolSession *s, const FoundShare &share)
{
    uint32_t mask = s->rolling.load() ? s->granted_mask.load() : 0;
    return (share.version_bits & ~mask) == 0;
}

void submit_with_id(PoolSession *s, const FoundShare &share, int64_t id, const uint32_t *bits)
{
    Escaped<WORKER_CUT> worker(s->worker);
    Escaped<sizeof share.job_id - 1> job_id(share.job_id);
    Escaped<sizeof share.en2_hex - 1> en2(share.en2_hex);
    Escaped<sizeof share.ntime_hex - 1> ntime(share.ntime_hex);
    // The fixed text, the escaped fields and the nonce's 8 digits.
    char params[sizeof PARAMS_FORMAT + sizeof worker.text + sizeof job_id.text + sizeof en2.text +
                sizeof ntime.text + 8 + ROLLED_TEXT];
    char rolled[ROLLED_TEXT + 1] = "";
    if (bits)
        snprintf(rolled, sizeof rolled, ",\"%08x\"", *bits);
    else if (s->rolling.load())
        snprintf(rolled, sizeof rolled, ",\"%08x\"", share.version & s->granted_mask.load());
    snprintf(params, sizeof params, PARAMS_FORMAT, worker.text, job_id.text, en2.text,
             ntime.text, share.nonce, rolled);
    char request[REQUEST_FRAME + sizeof params + sizeof "mining.submit"];
    request_line(request, sizeof request, id, "mining.submit", params);
    // A pool that has stopped reading must not hold the main thread (and with
    // it STOP) for good: the write is bounded, and a connection that cannot
    // take a share is shut down so that the session ends and reconnects.
    net_write_shared(s, request);
}

int64_t submit_found(PoolSession *s, const FoundShare &share)
{
    // Noted first, so that even the quickest answer finds it.
    int64_t id = verdict_submitted(
        &s->verdicts, {share.diff, share.reached_difficulty, share.block_met, share.height});
    submit_with_id(s, share, id, nullptr);
    return id;
}

#include "stratum/notify.h"

#include <cstring>

#include "json/reader.h"
#include "util/hex.h"

namespace {

// Parameters of a notification, in the order the pool sends them.
enum {
    P_JOB_ID, P_PREVHASH, P_COINB1, P_COINB2, P_BRANCHES, P_VERSION, P_NBITS, P_NTIME,
    P_NEEDED,  // the clean-jobs flag after ntime is optional
    P_CLEAN = P_NEEDED
};

// Most merkle branches a job can hold (the size of Job::branches).
constexpr int MAX_BRANCHES = 64;
// Most bytes of one coinbase part (the size of Job::coinb1 and coinb2).
constexpr int MAX_COINBASE = 1024;

void require(Job *out, int ok)
{
    if (!ok)
        out->valid = 0;
}

// Every parameter but the merkle branches must be a string.
int params_usable(const JsonValue *params)
{
    if (!params || params->type != JSON_ARRAY || params->count < P_NEEDED)
        return 0;
    for (int i = 0; i < P_NEEDED; i++)
        if (i != P_BRANCHES && params->items[i]->type != JSON_STRING)
            return 0;
    return 1;
}

// A coinbase part of 1 to 1024 bytes in whole hex pairs: an odd digit means
// the pool's text is not the coinbase it built, and no share on it would count.
int decode_coinbase(const char *text, uint8_t out[MAX_COINBASE], int32_t *len)
{
    size_t digits = strlen(text);
    if (digits < 2 || digits % 2)
        return 0;
    *len = int32_t(digits / 2);
    return *len <= MAX_COINBASE && from_hex(text, out, size_t(*len)) == 0;
}

// Every element is decoded even after a bad one; a value that is no array means no branches.
int decode_branches(const JsonValue *branches, Job *out)
{
    if (branches->type != JSON_ARRAY)
        return 1;
    int ok = 1;
    out->nbranch = branches->count;
    for (int i = 0; i < branches->count; i++) {
        const JsonValue *b = branches->items[i];
        if (b->type != JSON_STRING || !hex_exact(b->string, out->branches[i], 32))
            ok = 0;
    }
    return ok;
}

// Exactly 8 hex digits, echoed in shares as sent: any other ntime would be
// hashed as one value and submitted as another.
int decode_ntime(const char *text, Job *out)
{
    if (!hex_exact(text, out->ntime, sizeof out->ntime))
        return 0;
    memcpy(out->ntime_hex, text, sizeof out->ntime_hex);
    return 1;
}

// A clean flag other than true (absent, false, or of another type) voids
// nothing: the earlier jobs stay, as most pools keep them.
int clean_flag(const JsonValue *params)
{
    return params->count > P_CLEAN && params->items[P_CLEAN]->type == JSON_BOOL &&
           params->items[P_CLEAN]->boolean;
}

NotifyResult decode_params(JsonValue *const *p, Job *out)
{
    const char *job_id = p[P_JOB_ID]->string;
    if (strlen(job_id) > JOB_ID_MAX)
        return NOTIFY_JOB_ID_TOO_LONG;
    memcpy(out->job_id, job_id, strlen(job_id) + 1);
    out->valid = hex_exact(p[P_PREVHASH]->string, out->prevhash, 32);
    require(out, decode_coinbase(p[P_COINB1]->string, out->coinb1, &out->coinb1_len));
    require(out, decode_coinbase(p[P_COINB2]->string, out->coinb2, &out->coinb2_len));
    const JsonValue *branches = p[P_BRANCHES];
    if (branches->type == JSON_ARRAY && branches->count > MAX_BRANCHES) {
        out->valid = 0;
        return NOTIFY_INVALID;
    }
    require(out, decode_branches(branches, out));
    require(out, hex_u32(p[P_VERSION]->string, &out->version));
    require(out, decode_ntime(p[P_NTIME]->string, out));
    require(out, hex_u32(p[P_NBITS]->string, &out->nbits));
    return out->valid ? NOTIFY_VALID : NOTIFY_INVALID;
}

}  // namespace

NotifyResult notify_job_of(const JsonValue *root, Job *out)
{
    memset(out, 0, sizeof *out);
    const JsonValue *params = jobj(root, "params");
    if (!params_usable(params))
        return NOTIFY_INVALID;
    out->clean = clean_flag(params);
    return decode_params(params->items, out);
}

NotifyResult parse_notify_json(const char *line, int len, Job *out)
{
    JsonValue *root = json_parse(line, len);
    NotifyResult result = notify_job_of(root, out);
    jfree(root);
    return result;
}

#include "stratum/dispatch.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hashing/hex.h"
#include "hashing/u256.h"
#include "mining/state.h"
#include "stratum/json.h"
#include "stratum/notify.h"

namespace {

// Stratum error codes with counters of their own.
constexpr int ERROR_STALE = 21;
constexpr int ERROR_DUPLICATE = 22;
// Any other failure; no pool code is needed to count it as rejected.
constexpr int ERROR_OTHER = -1;

// Element i of an array, or null.
const JsonValue *item_at(const JsonValue *array, int i)
{
    if (!array || array->type != JSON_ARRAY || i >= array->count)
        return nullptr;
    return array->items[i];
}

// A number, or a boolean as 0 or 1; 0 when v is neither.
int number_or_bool(const JsonValue *v, double *out)
{
    if (v && v->type == JSON_NUMBER)
        *out = v->number;
    else if (v && v->type == JSON_BOOL)
        *out = v->boolean;
    else
        return 0;
    return 1;
}

// Truncated toward zero; values beyond the range of int32 saturate instead
// of overflowing the conversion.
int32_t truncated(double x)
{
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return x == x ? int32_t(x) : 0;
}

// The job id for a log line: a pool's control bytes must not break the line
// or drive the terminal.
void printable_copy(char *dst, size_t size, const char *src)
{
    safe_copy(dst, size, src);
    for (char *p = dst; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            *p = '?';
}

void install_job(const Job &job)
{
    {
        std::lock_guard<std::mutex> hold(G.lock);
        G.job = job;
    }
    G.job_gen.fetch_add(1);
    G.has_job.exchange(1);
}

void on_notify(const char *line, int len)
{
    Job job;
    parse_notify_json(line, len, &job);
    if (!job.valid) {
        fprintf(stderr, "[job] malformed/invalid notify, skipped\n");
        return;
    }
    install_job(job);
    U256 net = compact_to_target(job.nbits);
    U256 share = share_target_get();
    char id[sizeof job.job_id];
    printable_copy(id, sizeof id, job.job_id);
    fprintf(stderr,
            "[job] id=%s nbranch=%d bits=%08x net-target top-limb=%016llx "
            "share-target top-limb=%016llx\n",
            id, job.nbranch, job.nbits, static_cast<unsigned long long>(net.limb[3]),
            static_cast<unsigned long long>(share.limb[3]));
}

void on_set_difficulty(const JsonValue *root)
{
    double diff;
    if (!number_or_bool(item_at(jobj(root, "params"), 0), &diff) || !(diff > 0))
        return;
    U256 target = target_from_diff(diff);
    share_target_set(target, diff);
    fprintf(stderr, "[diff] share difficulty -> %.8f (target top-limb=%016llx)\n", diff,
            static_cast<unsigned long long>(target.limb[3]));
}

void on_set_extranonce(const JsonValue *root)
{
    const JsonValue *params = jobj(root, "params");
    const JsonValue *en1 = item_at(params, 0);
    uint8_t bytes[4];
    if (!en1 || en1->type != JSON_STRING || strlen(en1->string) != 8 ||
        from_hex(en1->string, bytes, sizeof bytes) != 0) {
        fprintf(stderr, "[extranonce] malformed mining.set_extranonce, ignored\n");
        return;
    }
    en1b_store(bytes);
    if (const JsonValue *size = item_at(params, 1)) {
        double value = 0;
        number_or_bool(size, &value);
        g_en2_len.store(truncated(value));
    }
    fprintf(stderr, "[extranonce] updated: en1=%s en2_size=%d\n", en1->string,
            int(g_en2_len.load()));
}

// The code of an "error" that is not null: [code, ...] or {"code": code}.
int error_code(const JsonValue *error)
{
    const JsonValue *code = error->type == JSON_ARRAY ? item_at(error, 0) : jobj(error, "code");
    double value;
    return number_or_bool(code, &value) ? truncated(value) : ERROR_OTHER;
}

// A share answered false: the pool's reason, when it gives one, tells stale
// and duplicate shares from other rejections.
int reject_reason_code(const JsonValue *root)
{
    const JsonValue *reason = jobj(root, "reject-reason");
    if (!reason || reason->type != JSON_STRING)
        return ERROR_OTHER;
    if (strcasestr(reason->string, "stale"))
        return ERROR_STALE;
    if (strcasestr(reason->string, "duplicate"))
        return ERROR_DUPLICATE;
    return ERROR_OTHER;
}

void count_failure(int code)
{
    if (code == ERROR_STALE)
        G.stale.fetch_add(1);
    else if (code == ERROR_DUPLICATE)
        G.dup.fetch_add(1);
    else
        G.rejected.fetch_add(1);
}

// Every response after the handshake answers a share submission.
void on_response(const JsonValue *root)
{
    const JsonValue *error = jobj(root, "error");
    const JsonValue *result = jobj(root, "result");
    if (error && error->type != JSON_NULL)
        count_failure(error_code(error));
    else if (result && result->type == JSON_BOOL && !result->boolean)
        count_failure(reject_reason_code(root));
    else if (result && (result->type == JSON_BOOL || result->type == JSON_NUMBER ||
                        result->type == JSON_STRING))
        G.accepted.fetch_add(1);
}

void on_method(const char *method, const JsonValue *root, const char *line, int len)
{
    if (strcmp(method, "mining.notify") == 0)
        on_notify(line, len);
    else if (strcmp(method, "mining.set_difficulty") == 0)
        on_set_difficulty(root);
    else if (strcmp(method, "mining.set_extranonce") == 0)
        on_set_extranonce(root);
}

}  // namespace

void dispatch_pool_line(const char *line, int len)
{
    JsonValue *root = json_parse(line, len);
    if (!root) {
        static const char NOTIFY[] = "mining.notify";
        if (len > 0 && memmem(line, size_t(len), NOTIFY, sizeof NOTIFY - 1))
            fprintf(stderr, "[job] malformed notify line, skipped\n");
        return;
    }
    const JsonValue *method = jobj(root, "method");
    if (method && method->type == JSON_STRING)
        on_method(method->string, root, line, len);
    else
        on_response(root);
    jfree(root);
}

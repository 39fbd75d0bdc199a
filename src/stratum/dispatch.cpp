#include "stratum/dispatch.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hashing/u256.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mining/state.h"
#include "stratum/endpoints.h"
#include "stratum/inject_session.h"
#include "stratum/net.h"
#include "stratum/notify.h"
#include "stratum/pool_values.h"
#include "stratum/reconnect.h"
#include "stratum/share_credit.h"
#include "stratum/suggest.h"
#include "stratum/verdict.h"
#include "stratum/version_rolling.h"
#include "util/session_line.h"
#include "util/text.h"
#include "version.h"

namespace {

// Stratum error codes with counters of their own.
constexpr int ERROR_STALE = 21;
constexpr int ERROR_DUPLICATE = 22;
// Any other failure; no pool code is needed to count it as rejected.
constexpr int ERROR_OTHER = -1;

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

void on_notify(PoolSession *s, const JsonValue *root)
{
    Job job;
    NotifyResult parsed = notify_job_of(root, &job);
    if (parsed == NOTIFY_JOB_ID_TOO_LONG) {
        session_line("[warn] job refused: its id is longer than %d characters\n", JOB_ID_MAX);
        return;
    }
    if (parsed != NOTIFY_VALID) {
        session_line("[job] malformed/invalid notify, skipped\n");
        return;
    }
    job_install(s->state, job);
    U256 net = compact_to_target(job.nbits);
    U256 share = share_target_get(s->state);
    Printable id(job.job_id);
    session_line(
            "[job] id=%s nbranch=%d bits=%08x net-target top-limb=%016llx "
            "share-target top-limb=%016llx\n",
            id.text, job.nbranch, job.nbits, static_cast<unsigned long long>(net.limb[3]),
            static_cast<unsigned long long>(share.limb[3]));
}

void on_set_difficulty(PoolSession *s, const JsonValue *root)
{
    double diff;
    // 1e309 reads as infinity, whose target would be zero: no share ever.
    if (!number_or_bool(jitem(jobj(root, "params"), 0), &diff) || !(diff > 0) ||
        !std::isfinite(diff))
        return;
    U256 target = target_from_diff(diff);
    share_target_set(s->state, target, diff);
    session_line("[diff] share difficulty -> %.8f (target top-limb=%016llx)\n", diff,
            static_cast<unsigned long long>(target.limb[3]));
}

void on_set_extranonce(PoolSession *s, const JsonValue *root)
{
    const JsonValue *params = jobj(root, "params");
    const JsonValue *en1 = jitem(params, 0);
    if (!en1 || en1->type != JSON_STRING) {
        session_line("[extranonce] malformed mining.set_extranonce, ignored\n");
        return;
    }
    uint8_t bytes[EN1_MAX];
    int32_t en1_len = 0;
    if (!extranonce1_of(en1, bytes, &en1_len)) {
        // Every share on it would carry work the pool did not assign.
        warn_unminable_extranonce1("mining.set_extranonce", en1);
        net_shutdown(s);
        return;
    }
    const JsonValue *size = jitem(params, 1);
    int32_t en2_size = 0;
    if (size && !extranonce2_size_of(size, &en2_size)) {
        // Its shares would be of a size the pool does not check.
        warn_unminable_extranonce2_size("mining.set_extranonce", size);
        net_shutdown(s);
        return;
    }
    en2_size = extranonce_set(s->state, bytes, en1_len, size ? &en2_size : nullptr);
    session_line("[extranonce] updated: en1=%s en2_size=%d\n", en1->string, int(en2_size));
}

// The code of an "error" that is not null: [code, ...] or {"code": code}.
int error_code(const JsonValue *error)
{
    const JsonValue *code = error->type == JSON_ARRAY ? jitem(error, 0) : jobj(error, "code");
    double value;
    return number_or_bool(code, &value) ? saturated_int32(value) : ERROR_OTHER;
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

ShareVerdict verdict_of(int code)
{
    if (code == ERROR_STALE)
        return VERDICT_STALE;
    return code == ERROR_DUPLICATE ? VERDICT_DUPLICATE : VERDICT_REJECTED;
}


// The submission an answer names: a whole number as submits carry, else -1.
int64_t answer_id(const JsonValue *root)
{
    const JsonValue *id = jobj(root, "id");
    if (!id || id->type != JSON_NUMBER || !(id->number >= 0 && id->number < 9e15) ||
        id->number != double(int64_t(id->number)))
        return -1;
    return int64_t(id->number);
}

// Counts a failed share under its verdict, a rejection also under the
// reason its code and text fold into, in the process and the session.
void count_failure(PoolSession *s, int code, const char *reason)
{
    MiningState *m = s->state;
    if (code == ERROR_STALE) {
        m->stale.fetch_add(1);
    } else if (code == ERROR_DUPLICATE) {
        m->dup.fetch_add(1);
    } else {
        m->rejected.fetch_add(1);
        RejectReason folded = fold_reject_reason(code, reason);
        credit_rejected(folded);
        credit_rejected_in(&s->record->credit, folded);
    }
}

void share_failed(PoolSession *s, const JsonValue *root, const JsonValue *error, int code)
{
    const char *reason = failure_reason(root, error);
    int64_t id = answer_id(root);
    if (inject_answer_taken(s->inject, id, verdict_of(code), code, reason))
        return;
    if (verdict_answered(&s->verdicts, id, verdict_of(code), reason, &s->state->pool_blocks,
                         s->record))
        count_failure(s, code, reason);
}

// An answer to a wrong share sent on purpose counts only as that.
void share_accepted(PoolSession *s, const JsonValue *root)
{
    int64_t id = answer_id(root);
    if (inject_answer_taken(s->inject, id, VERDICT_ACCEPTED, ERROR_OTHER, nullptr))
        return;
    if (verdict_answered(&s->verdicts, id, VERDICT_ACCEPTED, nullptr, &s->state->pool_blocks,
                         s->record))
        s->state->accepted.fetch_add(1);
}

// Every response after the handshake but the answers to the difficulty
// suggestion and the configure request answers a share submission.
void on_response(PoolSession *s, const JsonValue *root)
{
    if (suggest_difficulty_answered(root) || version_rolling_answered(s, root))
        return;
    const JsonValue *error = jobj(root, "error");
    const JsonValue *result = jobj(root, "result");
    if (error && error->type != JSON_NULL) {
        share_failed(s, root, error, error_code(error));
    } else if (result && result->type == JSON_BOOL && !result->boolean) {
        share_failed(s, root, nullptr, reject_reason_code(root));
    } else if (result && (result->type == JSON_BOOL || result->type == JSON_NUMBER ||
                          result->type == JSON_STRING)) {
        share_accepted(s, root);
    }
}

// A reply carries the request's id back: a string id of up to a whole line,
// escaped at worst, and the fixed text around it and the result.
constexpr int REPLY_MAX = JSON_ESCAPE_MAX * NET_LINE_MAX + 64;

// Writes id as received into out, which holds the escaped form of any string
// a line can carry: a number as a number, a string as an escaped string,
// anything else as null, and so is a number JSON cannot write (1e999 reads
// as infinity). Returns the length written.
int write_id(const JsonValue *id, char *out, size_t size)
{
    if (id && id->type == JSON_NUMBER && std::isfinite(id->number)) {
        // The shortest text that reads back as the same number.
        std::to_chars_result r = std::to_chars(out, out + size - 1, id->number);
        *r.ptr = '\0';
        return int(r.ptr - out);
    }
    if (id && id->type == JSON_STRING)
        return json_quote(id->string, strlen(id->string), out);
    return snprintf(out, size, "null");
}

// Answers a pool request with result (a JSON text), from the reader thread.
// The reader is the pool's only reader: a pool that sends requests without
// reading the answers must not block it, and with it every writer waiting
// for the write lock, for good. A reply that cannot be written in time ends the
// session instead, since part of it may already be on the wire.
void reply_to(PoolSession *s, const JsonValue *root, const char *result)
{
    char line[REPLY_MAX];
    int n = snprintf(line, sizeof line, "{\"id\":");
    n += write_id(jobj(root, "id"), line + n, sizeof line - size_t(n));
    snprintf(line + n, sizeof line - size_t(n), ",\"result\":%s,\"error\":null}\n", result);
    net_write_shared(s, line);
}

void on_get_version(PoolSession *s, const JsonValue *root)
{
    reply_to(s, root, "\"korvalune/" KORVALUNE_VERSION "\"");
}

void on_ping(PoolSession *s, const JsonValue *root)
{
    reply_to(s, root, "\"pong\"");
}

void on_show_message(PoolSession *, const JsonValue *root)
{
    const char *text = jstring(jitem(jobj(root, "params"), 0));
    if (!text)
        return;
    char shown[REASON_MAX];  // a line of the usual length; longer text is cut
    printable_copy(shown, sizeof shown, text);
    session_line("[pool] %s\n", shown);
}

int given(const JsonValue *v)
{
    return v && v->type != JSON_NULL;
}

// A port as a number or as a text of digits, by the one port rule.
int port_of(const JsonValue *v, int *port)
{
    if (v->type == JSON_STRING)
        return parse_port(v->string, port);
    char text[32];  // any double by %.17g
    if (v->type != JSON_NUMBER)
        return 0;
    snprintf(text, sizeof text, "%.17g", v->number);
    return parse_port(text, port);
}

// A number, or a text of decimal digits as some pools send waits.
int number_or_digits(const JsonValue *v, double *out)
{
    if (v->type == JSON_NUMBER) {
        *out = v->number;
        return 1;
    }
    if (v->type != JSON_STRING || !v->string[0] ||
        strspn(v->string, "0123456789") != strlen(v->string))
        return 0;
    *out = strtod(v->string, nullptr);
    return 1;
}

// Whether a reconnect's host names the host of the current session; an
// absent or empty host does, and so does the same IPv6 literal in brackets.
int names_current_host(const char *host, const char *current)
{
    size_t len = strlen(host);
    if (len == 0 || strcasecmp(host, current) == 0)
        return 1;
    return host[0] == '[' && host[len - 1] == ']' && strlen(current) == len - 2 &&
           strncasecmp(host + 1, current, len - 2) == 0;
}

void refuse_reconnect(const char *host)
{
    char shown[REASON_MAX];  // a line of the usual length; longer text is cut
    printable_copy(shown, sizeof shown, host);
    session_line(
            "[warn] pool asked to reconnect to another host (%s); refused, korvalune follows a "
            "reconnect only to the same host\n",
            shown);
}

// [host, port, wait], each optional: the port to use next and the seconds to
// wait first, for the same host only, so that a pool cannot hand the miner's
// work to anyone else.
void on_reconnect(PoolSession *s, const JsonValue *root)
{
    const JsonValue *params = jobj(root, "params");
    const JsonValue *host = jitem(params, 0);
    const JsonValue *port = jitem(params, 1);
    const JsonValue *wait = jitem(params, 2);
    const Endpoint &ep = s->ep;
    int to_port = ep.port;
    double seconds = RECONNECT_WAIT_DEFAULT_S;
    if ((given(host) && host->type != JSON_STRING) || (given(port) && !port_of(port, &to_port)) ||
        (given(wait) && !number_or_digits(wait, &seconds))) {
        session_line("[warn] malformed client.reconnect, ignored\n");
        return;
    }
    if (given(host) && !names_current_host(host->string, ep.host)) {
        refuse_reconnect(host->string);
        return;
    }
    int wait_s = reconnect_wait_clamped(seconds);
    session_line("[pool] reconnect requested: %s:%d in %d s\n", ep.host, to_port, wait_s);
    reconnect_request(&s->reconnect, to_port, wait_s);
}

struct MethodHandler {
    const char *method;
    void (*handle)(PoolSession *s, const JsonValue *root);
};

const MethodHandler POOL_REQUESTS[] = {
    {"mining.set_difficulty", on_set_difficulty},
    {"mining.set_extranonce", on_set_extranonce},
    {"client.get_version", on_get_version},
    {"mining.ping", on_ping},
    {"client.show_message", on_show_message},
    {"client.reconnect", on_reconnect},
    {"mining.set_version_mask", version_rolling_set_mask},
};

void on_method(PoolSession *s, const char *method, const JsonValue *root)
{
    if (strcmp(method, "mining.notify") == 0) {
        on_notify(s, root);
        return;
    }
    for (const MethodHandler &h : POOL_REQUESTS)
        if (strcmp(method, h.method) == 0) {
            h.handle(s, root);
            return;
        }
}

}  // namespace

const char *failure_reason(const JsonValue *root, const JsonValue *error)
{
    const JsonValue *text = error;
    if (error && error->type == JSON_ARRAY)
        text = jitem(error, 1);
    else if (error && error->type == JSON_OBJECT)
        text = jobj(error, "message");
    const char *reason = jstring(text);
    return reason ? reason : jstring(jobj(root, "reject-reason"));
}

void dispatch_early_lines(PoolSession *s)
{
    const std::string &kept = s->early.bytes;
    for (size_t at = 0; at < kept.size();) {
        size_t end = kept.find('\n', at);
        dispatch_pool_line(s, kept.data() + at, int(end - at));
        at = end + 1;
    }
    early_lines_clear(&s->early);
}

void dispatch_pool_line(PoolSession *s, const char *line, int len)
{
    JsonValue *root = json_parse(line, len);
    if (!root) {
        static const char NOTIFY[] = "mining.notify";
        if (len > 0 && memmem(line, size_t(len), NOTIFY, sizeof NOTIFY - 1))
            session_line("[job] malformed notify line, skipped\n");
        return;
    }
    const JsonValue *method = jobj(root, "method");
    if (method && method->type == JSON_STRING)
        on_method(s, method->string, root);
    else
        on_response(s, root);
    jfree(root);
}

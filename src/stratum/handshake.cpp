#include "stratum/handshake.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "json/reader.h"
#include "json/writer.h"
#include "mining/state.h"
#include "stratum/dispatch.h"
#include "stratum/endpoints.h"
#include "stratum/net.h"
#include "stratum/pool_values.h"
#include "stratum/requests.h"
#include "stratum/version_rolling.h"
#include "util/session_line.h"
#include "util/text.h"
#include "version.h"

namespace {

const char SUBSCRIBE_PARAMS[] = "[\"korvalune/" KORVALUNE_VERSION "\"]";
// The cuts apply to the text before escaping (the worker's: WORKER_CUT).
constexpr int PASSWORD_CUT = 100;
// The pool's reason for a refused login as shown: room for 200 bytes escaped.
constexpr int REASON_SHOWN_MAX = 200;
// The authorize parameters: their fixed text, and both fields escaped at worst.
const char AUTHORIZE_PARAMS_FORMAT[] = "[\"%s\",\"%s\"]";
constexpr int AUTHORIZE_PARAMS_SIZE =
    sizeof AUTHORIZE_PARAMS_FORMAT + JSON_ESCAPE_MAX * (WORKER_CUT + PASSWORD_CUT);

// A pool line for a message: control bytes must not drive the terminal.
void print_with_line(const char *prefix, const char *line)
{
    char shown[PRINTABLE_PER_BYTE * NET_LINE_MAX];  // one pool line, escaped at worst
    printable_copy(shown, sizeof shown, line);
    session_line("%s%s\n", prefix, shown);
}

// The line for a connection that ended before its answer (when is "during"
// or "while sending", stage the request's name). Text that opens like TLS,
// or a plain connection dropped on the subscribe before a word was said (how
// TLS servers answer one), points at a TLS port.
void report_stream_end(PoolSession *s, const char *when, const char *stage,
                       const char *partial)
{
    char cause[128];  // a system error text
    char why[192];
    net_end_cause(s, cause, sizeof cause);
    snprintf(why, sizeof why, "%s %s %s", cause, when, stage);
    bool silent_drop = !partial[0] && s->early.count == 0 && !strcmp(stage, "subscribe");
    // A pool that does not take mining.configure may hang up on it: the
    // session loop tries once more without it, which reports what it meets.
    if (silent_drop && s->configure_sent) {
        s->hung_up_on_configure = 1;
        return;
    }
    bool tls_like = net_text_looks_like_tls(partial) || silent_drop;
    bool plain = !s->ep.tls;
    net_report_failure(s->ep, why, tls_like && plain ? NET_HINT_TLS_PORT : nullptr);
}

// Sends a request; a connection that is gone is reported as the stage's failure.
int send_request(PoolSession *s, const char *request, const char *stage)
{
    if (net_write(s, request))
        return 1;
    report_stream_end(s, "while sending", stage, "");
    return 0;
}

// The stage's name as its lines say it, and the request id its answer carries.
const char *stage_name(HandshakeStage stage)
{
    return stage == HANDSHAKE_SUBSCRIBE ? "subscribe" : "authorize";
}

int stage_id(HandshakeStage stage)
{
    return stage == HANDSHAKE_SUBSCRIBE ? REQUEST_SUBSCRIBE : REQUEST_AUTHORIZE;
}

// Sends a handshake request (params of either).
int ask(PoolSession *s, int id, const char *method, const char *params, const char *stage)
{
    char request[REQUEST_FRAME + sizeof "mining.authorize" + AUTHORIZE_PARAMS_SIZE];
    return request_line(request, sizeof request, id, method, params) >= 0 &&
           send_request(s, request, stage);
}

enum SubscribeResult { SUBSCRIBE_OK, SUBSCRIBE_BAD_EN1, SUBSCRIBE_BAD_EN2_SIZE };

// Takes extranonce1 and the extranonce2 size from the subscribe answer into
// s's state, both or neither; without a size the last one stands.
SubscribeResult read_subscribe_result(PoolSession *s, const JsonValue *root)
{
    const JsonValue *result = jobj(root, "result");
    uint8_t bytes[EN1_MAX];
    int32_t en1_len = 0;
    if (!result || result->type != JSON_ARRAY || result->count < 2 ||
        !extranonce1_of(result->items[1], bytes, &en1_len))
        return SUBSCRIBE_BAD_EN1;
    int32_t en2_size = 0;
    const int32_t *size = nullptr;
    if (result->count >= 3) {
        if (!extranonce2_size_of(result->items[2], &en2_size)) {
            warn_unminable_extranonce2_size("subscribe", result->items[2]);
            return SUBSCRIBE_BAD_EN2_SIZE;
        }
        size = &en2_size;
    }
    extranonce_set(s->state, bytes, en1_len, size);
    return SUBSCRIBE_OK;
}

// Judges the subscribe's answer (line, root its tree or null when not JSON).
int subscribe_answered(PoolSession *s, const char *line, const JsonValue *root)
{
    if (!root) {
        if (net_text_looks_like_tls(line) && !s->ep.tls)
            net_report_failure(s->ep, "the pool answered in TLS", NET_HINT_TLS_PORT);
        print_with_line("subscribe: could not parse response: ", line);
        return 0;
    }
    SubscribeResult result = read_subscribe_result(s, root);
    if (result == SUBSCRIBE_BAD_EN1)
        print_with_line("subscribe: could not parse extranonce1 from: ", line);
    return result == SUBSCRIBE_OK;
}

// Names what was refused, where and why, in words a user can act on; the
// password is never shown.
void report_refused_login(PoolSession *s, const char *worker, const char *reason)
{
    s->login_refused = 1;
    const Endpoint &ep = s->ep;
    char shown_worker[PRINTABLE_PER_BYTE * WORKER_CUT + 1];
    char shown_reason[PRINTABLE_PER_BYTE * REASON_SHOWN_MAX + 1];
    printable_copy(shown_worker, sizeof shown_worker, worker);
    printable_copy(shown_reason, sizeof shown_reason, reason ? reason : "no reason given");
    session_line(
            "[warn] %s refused worker %s: %s; check the wallet address, worker name and "
            "password\n",
            endpoint_shown(ep).text, shown_worker, shown_reason);
}

int send_authorize(PoolSession *s)
{
    Escaped<WORKER_CUT> worker_json(s->worker);
    Escaped<PASSWORD_CUT> password_json(s->password[0] ? s->password : "x");
    char params[AUTHORIZE_PARAMS_SIZE];
    snprintf(params, sizeof params, AUTHORIZE_PARAMS_FORMAT, worker_json.text, password_json.text);
    return ask(s, REQUEST_AUTHORIZE, "mining.authorize", params, "authorize");
}

// Judges the authorize's answer as subscribe_answered does.
int authorize_answered(PoolSession *s, const char *line, const JsonValue *root)
{
    const JsonValue *result = jobj(root, "result");
    int ok = result && result->type == JSON_BOOL && result->boolean == 1;
    if (!ok) {
        print_with_line("authorize rejected: ", line);
        report_refused_login(s, s->worker,
                             root ? failure_reason(root, jobj(root, "error")) : nullptr);
    }
    return ok;
}

// The stage after the answer of stage judged good: the authorize goes out
// once the subscribe is answered.
HandshakeStage stage_after(PoolSession *s, HandshakeStage stage)
{
    if (stage == HANDSHAKE_AUTHORIZE)
        return HANDSHAKE_DONE;
    return send_authorize(s) ? HANDSHAKE_AUTHORIZE : HANDSHAKE_FAILED;
}

// A line that is neither the answer nor JSON-less is kept for after the
// handshake; 0 when it cannot be.
int kept_early(PoolSession *s, HandshakeStage stage, const char *line, int len)
{
    if (early_lines_keep(&s->early, line, len))
        return 1;
    session_line("%s: more than %d other lines before the answer, giving up\n", stage_name(stage),
                 HANDSHAKE_EARLY_MAX);
    return 0;
}

// The answer to stage, or a line that is not JSON (taken as the bad
// answer), judged; 0 when it does not let the handshake go on.
int answer_judged(PoolSession *s, HandshakeStage stage, const char *line, const JsonValue *root)
{
    return stage == HANDSHAKE_SUBSCRIBE ? subscribe_answered(s, line, root)
                                        : authorize_answered(s, line, root);
}

}  // namespace

HandshakeStage handshake_open(PoolSession *s)
{
    early_lines_clear(&s->early);
    // Its answer is not waited for: servers that do not know the method send
    // none, or an error, and the dispatcher takes whatever comes.
    version_rolling_offer(s);
    return ask(s, REQUEST_SUBSCRIBE, "mining.subscribe", SUBSCRIBE_PARAMS, "subscribe")
               ? HANDSHAKE_SUBSCRIBE
               : HANDSHAKE_FAILED;
}

HandshakeStage handshake_take(PoolSession *s, HandshakeStage stage, const char *line, int len,
                              int overflow)
{
    if (overflow) {
        session_line("[warn] oversized subscribe/authorize line drained, not parsed\n");
        return HANDSHAKE_FAILED;
    }
    JsonValue *root = json_parse(line, len);
    if (root && !jid_is(root, stage_id(stage))) {
        int kept = kept_early(s, stage, line, len);
        jfree(root);
        return kept ? stage : HANDSHAKE_FAILED;
    }
    int good = answer_judged(s, stage, line, root);
    jfree(root);
    return good ? stage_after(s, stage) : HANDSHAKE_FAILED;
}

void handshake_ended(PoolSession *s, HandshakeStage stage, const char *partial)
{
    report_stream_end(s, "during", stage_name(stage), partial);
}

void handshake_expired(PoolSession *s, HandshakeStage stage)
{
    if (net_stop_requested())
        return;
    int limit_s = net_answer_wait_s(s);
    char why[64];  // the stage and a number
    snprintf(why, sizeof why, "no answer to %s within %d s", stage_name(stage), limit_s);
    net_report_failure(s->ep, why, nullptr);
    session_line("%s: no answer within %d s\n", stage_name(stage), limit_s);
}

int do_subscribe_authorize(PoolSession *s)
{
    char line[NET_LINE_MAX];  // one pool line
    HandshakeStage stage = handshake_open(s);
    NetDeadline d = net_deadline_in_ms(1000 * net_answer_wait_s(s));
    while (stage == HANDSHAKE_SUBSCRIBE || stage == HANDSHAKE_AUTHORIZE) {
        int overflow = 0;
        int n = net_readline_until(s, line, &overflow, d);
        if (n == -2) {
            handshake_expired(s, stage);
            return 0;
        }
        if (n == -1) {
            handshake_ended(s, stage, line);
            return 0;
        }
        HandshakeStage next = handshake_take(s, stage, line, n, overflow);
        // Each answer has the whole wait from its request on.
        if (next != stage)
            d = net_deadline_in_ms(1000 * net_answer_wait_s(s));
        stage = next;
    }
    return stage == HANDSHAKE_DONE;
}

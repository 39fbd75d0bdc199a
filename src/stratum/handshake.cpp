#include "stratum/handshake.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hashing/hex.h"
#include "mining/state.h"
#include "stratum/json.h"
#include "stratum/json_write.h"
#include "stratum/net.h"
#include "version.h"

namespace {

const char SUBSCRIBE_REQUEST[] = "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"korvalune/" KORVALUNE_VERSION "\"]}\n";
constexpr int SUBSCRIBE_ID = 1;
constexpr int AUTHORIZE_ID = 2;
// The cuts apply to the text before escaping.
constexpr int WORKER_CUT = 250;
constexpr int PASSWORD_CUT = 100;
// The authorize request: its fixed text, and both fields escaped at worst.
const char AUTHORIZE_FORMAT[] = "{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"%s\",\"%s\"]}\n";
constexpr int AUTHORIZE_SIZE = sizeof AUTHORIZE_FORMAT + JSON_ESCAPE_MAX * (WORKER_CUT + PASSWORD_CUT);

// Lines that came before an answer, kept for the reader thread: up to 64
// whole pool lines.
char g_early[HANDSHAKE_EARLY_MAX][NET_LINE_MAX];
int g_early_len[HANDSHAKE_EARLY_MAX];
int g_early_count = 0;

int keep_early(const char *line, int len)
{
    if (g_early_count == HANDSHAKE_EARLY_MAX)
        return 0;
    memcpy(g_early[g_early_count], line, size_t(len) + 1);
    g_early_len[g_early_count++] = len;
    return 1;
}

// A pool line for a message: control bytes must not drive the terminal.
void print_with_line(const char *prefix, const char *line)
{
    char shown[NET_LINE_MAX];  // one pool line
    safe_copy(shown, sizeof shown, line);
    for (char *p = shown; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            *p = '?';
    fprintf(stderr, "%s%s\n", prefix, shown);
}

bool has_id(const JsonValue *root, int id)
{
    const JsonValue *v = jobj(root, "id");
    return v && v->type == JSON_NUMBER && v->number == id;
}

// Reads lines until the answer with this id arrives, keeping every other
// JSON line; a line that is not JSON is taken as the (bad) answer. Returns
// the answer's length with *root its tree (null when not JSON), or -1 after
// a failure, which has been reported unless the stream ended or a stop was
// requested.
int await_answer(int slot, int id, const char *stage, char *line, JsonValue **root)
{
    using Clock = std::chrono::steady_clock;
    int limit_s = g_net_wait_s.load();
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int overflow = 0;
        int n = left.count() > 0 ? net_readline_within(slot, line, &overflow, int(left.count())) : -2;
        if (n == -2 && !g_stop.load())
            fprintf(stderr, "%s: no answer within %d s\n", stage, limit_s);
        if (n < 0)
            return -1;
        if (overflow) {
            fprintf(stderr, "[warn] oversized subscribe/authorize line drained, not parsed\n");
            return -1;
        }
        *root = json_parse(line, n);
        if (!*root || has_id(*root, id))
            return n;
        jfree(*root);
        if (!keep_early(line, n)) {
            fprintf(stderr, "%s: more than %d other lines before the answer, giving up\n", stage,
                    HANDSHAKE_EARLY_MAX);
            return -1;
        }
    }
}

// The extranonce2 size element: a number truncated toward zero (saturating),
// a boolean as 0 or 1, anything else 0.
int32_t en2_size_of(const JsonValue *v)
{
    if (v->type == JSON_BOOL)
        return v->boolean;
    if (v->type != JSON_NUMBER || v->number != v->number)
        return 0;
    if (v->number >= 2147483647.0)
        return INT32_MAX;
    if (v->number <= -2147483648.0)
        return INT32_MIN;
    return int32_t(v->number);
}

// Takes extranonce1 and the extranonce2 size from the subscribe answer; 1
// when extranonce1 was usable. The size is stored even when it was not.
int read_subscribe_result(const JsonValue *root)
{
    const JsonValue *result = jobj(root, "result");
    if (!result || result->type != JSON_ARRAY || result->count < 2)
        return 0;
    if (result->count >= 3)
        g_en2_len.store(en2_size_of(result->items[2]));
    const JsonValue *en1 = result->items[1];
    uint8_t bytes[4];
    if (en1->type != JSON_STRING || strlen(en1->string) != 8 || from_hex(en1->string, bytes, 4) != 0)
        return 0;
    en1b_store(bytes);
    return 1;
}

int subscribe(int slot, char *line)
{
    if (!net_write(slot, SUBSCRIBE_REQUEST))
        return 0;
    JsonValue *root = nullptr;
    if (await_answer(slot, SUBSCRIBE_ID, "subscribe", line, &root) < 0)
        return 0;
    if (!root) {
        print_with_line("subscribe: could not parse response: ", line);
        return 0;
    }
    int ok = read_subscribe_result(root);
    jfree(root);
    if (!ok)
        print_with_line("subscribe: could not parse extranonce1 from: ", line);
    return ok;
}

int authorize(int slot, const char *worker, const char *password, char *line)
{
    // Both fields escaped at worst, and their NULs.
    char worker_json[JSON_ESCAPE_MAX * WORKER_CUT + 1];
    char password_json[JSON_ESCAPE_MAX * PASSWORD_CUT + 1];
    json_escape(worker, WORKER_CUT, worker_json);
    json_escape(password[0] ? password : "x", PASSWORD_CUT, password_json);
    char request[AUTHORIZE_SIZE];
    snprintf(request, sizeof request, AUTHORIZE_FORMAT, worker_json, password_json);
    if (!net_write(slot, request))
        return 0;
    JsonValue *root = nullptr;
    if (await_answer(slot, AUTHORIZE_ID, "authorize", line, &root) < 0)
        return 0;
    const JsonValue *result = jobj(root, "result");
    int ok = result && result->type == JSON_BOOL && result->boolean == 1;
    jfree(root);
    if (!ok)
        print_with_line("authorize rejected: ", line);
    return ok;
}

}  // namespace

int do_subscribe_authorize(int slot, const char *worker, const char *password)
{
    char line[NET_LINE_MAX];  // one pool line
    g_early_count = 0;
    return subscribe(slot, line) && authorize(slot, worker, password, line);
}

int handshake_early_count() { return g_early_count; }

int handshake_early_line(int i, const char **line)
{
    *line = g_early[i];
    return g_early_len[i];
}

#include "probe/probe.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "hashing/sha256.h"
#include "hashing/u256.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mining/header.h"
#include "probe/report.h"
#include "stratum/net.h"
#include "stratum/notify.h"
#include "stratum/pool_session.h"
#include "stratum/requests.h"
#include "stratum/waits.h"
#include "util/clock.h"
#include "util/hex.h"
#include "version.h"

ProbeWaits g_probe_waits = PRODUCTION_PROBE_WAITS;

namespace {

// A method no server knows.
const char UNKNOWN_METHOD[] = "mining.korvalune_probe";
const char CONFIGURE_PARAMS[] =
    R"([["version-rolling"],{"version-rolling.mask":"ffffffff","version-rolling.min-bit-count":2}])";
// The share from the future: over two hours past the job's ntime, beyond the
// widest window seen (one server refuses only above about 7,000 s).
constexpr unsigned long FUTURE_S = 2 * 3600 + 60;
// Extranonce2 bytes a probe share carries at most: servers announce up to 16.
constexpr int EN2_BYTES_MAX = 32;
// Entries a list of the report keeps: a server that floods notifications
// must not grow the report without end.
constexpr int LIST_MAX = 64;
// The difficulty suggested gives a share in about this part of a step at the
// rate measured here, so that every share the probe mines is found in time.
constexpr double SHARE_PART_OF_STEP = 0.05;
// Nonces hashed to measure the rate: some tens of milliseconds.
constexpr uint32_t RATE_SAMPLE_NONCES = 1 << 17;
// The suggestion when no rate could be measured.
constexpr double FALLBACK_SUGGESTION = 0.001;
// The clock and a stop are looked at once per this many nonces while mining.
constexpr uint32_t MINE_CHECK_MASK = 0xffff;

// The connection open now, begun afresh by the probe for each connection it
// makes, on the main thread. The record holds a handshake's lines and is
// large, so there is one, reused.
PoolSession g_session;

// What the open connection has shown.
struct Link {
    bool open = false;          // usable: connected, and no hang-up seen
    bool window = false;        // the first connection: the report describes its notifications
    bool authorized = false;    // its authorize answer came (or its wait ended)
    int en2_size = 4;           // as announced, within 0..EN2_BYTES_MAX
    uint8_t en1[EN1_MAX];       // as the subscribe answer names it
    int en1_len = -1;           // -1: none usable, so no share can be mined
    bool has_job = false;
    std::string job_id, ntime;  // of the latest job
    Job job;                    // the latest job whole, when it could be read
    bool has_work = false;
    double difficulty = 0;      // in force; 0 until set
    bool version_mask_sent = false;
};

// The first connection's notifications, for the report.
struct Window {
    std::string before_authorize = "[";
    int before_count = 0;
    std::string difficulty;       // the first set, as sent
    std::string changes = "[";
    int change_count = 0;
    std::string first_job;        // the jobs object, open for its interval
    int jobs = 0;
    double first_job_s = 0;       // on the monotonic clock, at the first job
    std::string interval_s = "null";
};

struct Probe {
    Endpoint ep = {};
    const char *worker = "";
    const char *password = "";
    int64_t end_ms = 0;  // on the monotonic clock
    int connections = 0;
    int submissions = 0;
    double rate = 0;            // hashes a second of this thread
    bool takes_suggestion = false;  // the server set the difficulty suggested
    // A difficulty at which no share was found within a step, and what the
    // fields say then: a share at it or above is not looked for again.
    double no_share_at = 0;
    std::string no_share;
    Link link;
    Window window;
    ProbeReport report;
};

// Filled by probe_run for the one probe a process makes, on the main
// thread only.
Probe P;

enum Got { GOT_ANSWER, GOT_NOTIFICATION, GOT_SILENCE, GOT_HANGUP, GOT_CUT };

// A request's fate: how its wait ended and the line that ended it (to free).
struct Asked {
    Got got;
    JsonValue *root;
};

// A step that could wait less than this for its answer is not begun.
constexpr int64_t STEP_MIN_MS = 50;

bool time_left()
{
    return monotonic_ms() + STEP_MIN_MS < P.end_ms && !net_stop_requested();
}

int seconds_left()
{
    int64_t left = (P.end_ms - monotonic_ms()) / 1000;
    return left < 1 ? 1 : int(left);
}

// [a,b,...] of JSON texts.
std::string json_list(std::initializer_list<std::string> items)
{
    std::string out = "[";
    for (const std::string &i : items)
        add_item(out, i);
    out += ']';
    return out;
}

// Opens a new connection (the old one closed) unless that would pass the
// connection budget or the probe's end.
bool open_link(bool window, int budget)
{
    net_close(&g_session);
    P.link = Link{};
    if (P.connections >= budget || !time_left())
        return false;
    pool_session_begin(&g_session, 0, P.ep, P.worker, P.password);
    g_session.caps = {seconds_left(), seconds_left()};
    P.connections++;
    if (!net_connect(&g_session))
        return false;
    P.link.open = true;
    P.link.window = window;
    return true;
}

// The first job of the window, and the time to its second.
void note_job(const JsonValue *params)
{
    Window &w = P.window;
    if (w.jobs++ == 1) {
        double s = monotonic_s() - w.first_job_s;
        w.interval_s = json_number(std::round(s * 1000) / 1000);
    }
    if (w.jobs != 1)
        return;
    w.first_job_s = monotonic_s();
    const char *id = jstring(jitem(params, 0));
    const JsonValue *branches = jitem(params, 4);
    bool padded = true;
    for (int i : {5, 6, 7}) {
        const char *text = jstring(jitem(params, i));
        padded = padded && text && strlen(text) == 8;
    }
    std::string o = "{";
    add_field(o, "clean", json_value_text(jitem(params, 8)));
    add_field(o, "version", json_value_text(jitem(params, 5)));
    add_field(o, "nbits", json_value_text(jitem(params, 6)));
    add_field(o, "ntime", json_value_text(jitem(params, 7)));
    add_field(o, "zero_padded", padded ? "true" : "false");
    add_field(o, "job_id_length", id ? std::to_string(strlen(id)) : "null");
    add_field(o, "merkle_branches",
              branches && branches->type == JSON_ARRAY ? std::to_string(branches->count) : "null");
    w.first_job = o;
}

void take_job(const JsonValue *root)
{
    const JsonValue *params = jobj(root, "params");
    const char *id = jstring(jitem(params, 0));
    const char *ntime = jstring(jitem(params, 7));
    if (P.link.window)
        note_job(params);
    if (!id || !ntime)
        return;
    P.link.has_job = true;
    P.link.job_id = id;
    P.link.ntime = ntime;
    Job &job = P.link.job;
    P.link.has_work = notify_job_of(root, &job) == NOTIFY_VALID && P.link.en1_len >= 0;
    if (P.link.has_work) {
        memcpy(job.en1, P.link.en1, sizeof job.en1);
        job.en1_len = P.link.en1_len;
    }
}

void take_difficulty(const JsonValue *value)
{
    if (value && value->type == JSON_NUMBER)
        P.link.difficulty = value->number;
    if (!P.link.window)
        return;
    if (P.window.difficulty.empty())
        P.window.difficulty = json_value_text(value);
    else if (P.window.change_count++ < LIST_MAX)
        add_item(P.window.changes, json_value_text(value));
}

void take_notification(const char *method, const JsonValue *root)
{
    const JsonValue *params = jobj(root, "params");
    if (P.link.window && !P.link.authorized && P.window.before_count++ < LIST_MAX)
        add_item(P.window.before_authorize, json_text(method));
    if (!strcmp(method, "mining.set_difficulty")) {
        take_difficulty(jitem(params, 0));
    } else if (!strcmp(method, "mining.notify")) {
        take_job(root);
    } else if (!strcmp(method, "mining.set_extranonce")) {
        const JsonValue *size = jitem(params, 1);
        if (size && size->type == JSON_NUMBER && size->number >= 0 && size->number <= EN2_BYTES_MAX)
            P.link.en2_size = int(size->number);
    } else if (!strcmp(method, "mining.set_version_mask")) {
        P.link.version_mask_sent = true;
    }
}

// What a probe's wait is for: the answer to request id or (when ends_on is
// not null) a notification of that method.
struct ProbeWait {
    int id;
    const char *ends_on;
    bool notification;  // the wait ended on the notification
};

// Every notification on the way is taken.
int answer_or_notification(void *ctx, const char *, int, int, const JsonValue *root)
{
    ProbeWait *w = static_cast<ProbeWait *>(ctx);
    const char *method = jstring(jobj(root, "method"));
    if (!method)
        return jid_is(root, w->id);
    take_notification(method, root);
    w->notification = w->ends_on && !strcmp(method, w->ends_on);
    return w->notification;
}

// Reads lines for one step at most, until what the wait is for.
Asked await_reply(int id, const char *ends_on)
{
    NetDeadline d{true, std::min(monotonic_deadline_ms(g_probe_waits.step_s), P.end_ms)};
    bool last = d.at_ms == P.end_ms;  // the probe's time ends with this wait
    char line[NET_LINE_MAX];
    ProbeWait w = {id, ends_on, false};
    JsonValue *root = nullptr;
    int n = await_line(&g_session, d, line, answer_or_notification, &w, &root);
    if (n == -1) {
        P.link.open = false;
        return {GOT_HANGUP, nullptr};
    }
    if (n < 0)
        return {last || net_stop_requested() ? GOT_CUT : GOT_SILENCE, nullptr};
    return {w.notification ? GOT_NOTIFICATION : GOT_ANSWER, root};
}

// Sends a request and waits one step for what follows it. A connection that
// does not take the request whole has hung up.
Asked ask(int id, const char *method, const std::string &params, const char *ends_on = nullptr)
{
    std::string text(REQUEST_FRAME + strlen(method) + params.size(), '\0');
    text.resize(size_t(request_line(text.data(), text.size(), id, method, params.c_str())));
    if (!net_write_within(&g_session, text.c_str(), 1000 * g_probe_waits.step_s)) {
        P.link.open = false;
        return {GOT_HANGUP, nullptr};
    }
    return await_reply(id, ends_on);
}

// The answer object of a request's fate; the line is freed.
std::string answer_of(Asked a)
{
    static const ProbeOutcome OUTCOMES[] = {PROBE_ANSWERED, PROBE_ANSWERED, PROBE_SILENT,
                                            PROBE_HANGUP, PROBE_NOT_RUN};
    std::string answer = probe_answer(OUTCOMES[a.got], a.root);
    jfree(a.root);
    return answer;
}

// The report's fields from a subscribe result, as the first connection got them.
void note_subscribe(const JsonValue *result)
{
    const char *en1 = jstring(jitem(result, 1));
    size_t digits = en1 ? strlen(en1) : 0;
    bool hex = en1 && digits % 2 == 0 && strspn(en1, "0123456789abcdefABCDEF") == digits;
    P.report.value[PROBE_SUBSCRIBE] = "true";
    P.report.value[PROBE_EXTRANONCE1_BYTES] = hex ? std::to_string(digits / 2) : "null";
    P.report.value[PROBE_EXTRANONCE2_BYTES] = json_value_text(jitem(result, 2));
    P.report.value[PROBE_SUBSCRIPTION_IDS] = json_value_text(jitem(result, 0));
}

// Subscribes on the open connection; true when the answer has a result
// array. Otherwise why (when not null) says what came instead.
bool subscribe_link(std::string *why)
{
    Asked a = ask(REQUEST_SUBSCRIBE, "mining.subscribe", json_list({json_text("korvalune/" KORVALUNE_VERSION)}));
    const JsonValue *result = jobj(a.root, "result");
    bool ok = a.got == GOT_ANSWER && result && result->type == JSON_ARRAY;
    if (ok) {
        const char *en1 = jstring(jitem(result, 1));
        size_t digits = en1 ? strlen(en1) : 0;
        if (en1 && digits % 2 == 0 && digits / 2 <= EN1_MAX &&
            from_hex(en1, P.link.en1, digits / 2) == 0)
            P.link.en1_len = int(digits / 2);
        const JsonValue *size = jitem(result, 2);
        if (size && size->type == JSON_NUMBER && size->number >= 0 && size->number <= EN2_BYTES_MAX)
            P.link.en2_size = int(size->number);
        if (P.link.window)
            note_subscribe(result);
    } else if (why) {
        int step_s = g_probe_waits.step_s;
        *why = a.got == GOT_ANSWER  ? "mining.subscribe was answered without a result: " +
                                         json_value_text(a.root)
               : a.got == GOT_SILENCE ? "no answer to mining.subscribe within " +
                                            std::to_string(step_s) + " s"
               : a.got == GOT_HANGUP  ? std::string("the server hung up on mining.subscribe")
                                      : std::string("stopped before the answer to mining.subscribe");
    }
    jfree(a.root);
    P.link.open = P.link.open && ok;
    return ok;
}

void authorize_link()
{
    Asked a = ask(REQUEST_AUTHORIZE, "mining.authorize",
                  json_list({json_text(P.worker), json_text(P.password)}));
    bool window = P.link.window;
    P.link.authorized = true;
    std::string answer = answer_of(a);
    if (window)
        P.report.value[PROBE_AUTHORIZE] = answer;
}

// A job on the open connection, waited for one step when none came yet.
bool await_job()
{
    if (P.link.open && !P.link.has_job)
        jfree(await_reply(-1, "mining.notify").root);
    return P.link.open && P.link.has_job;
}

void suggest_again();

// The connection of the main steps: the open one, or a new one subscribed
// and authorized. The last connection is kept for version rolling.
bool main_link()
{
    if (P.link.open)
        return true;
    if (!open_link(false, PROBE_CONNECTIONS - 1) || !subscribe_link(nullptr))
        return false;
    authorize_link();
    suggest_again();
    return P.link.open;
}

std::string random_hex(int bytes)
{
    uint8_t b[EN2_BYTES_MAX + 1];
    char out[2 * sizeof b + 1];
    RAND_bytes(b, bytes);
    bytes_to_hex(b, size_t(bytes), out);
    return out;
}

// The job's ntime moved on by seconds, as 8 hex digits.
std::string ntime_plus(const std::string &ntime, unsigned long seconds)
{
    char out[9];  // 8 digits and a NUL
    unsigned long t = strtoul(ntime.c_str(), nullptr, 16);
    snprintf(out, sizeof out, "%08lx", (t + seconds) & 0xffffffffUL);
    return out;
}

// Submits a share; the server's answer, "" when no share may be sent.
std::string submit_share(const std::string &job_id, const std::string &en2,
                         const std::string &ntime, const std::string &nonce)
{
    if (P.submissions >= PROBE_SUBMISSIONS)
        return "";
    std::string params = json_list({json_text(P.worker), json_text(job_id.c_str()),
                                    json_text(en2.c_str()), json_text(ntime.c_str()),
                                    json_text(nonce.c_str())});
    return answer_of(ask(int(REQUEST_SUBMIT_FIRST) + P.submissions++, "mining.submit", params));
}

// Hashes a second of this thread, on a header like a pool's.
double measure_rate()
{
    FastEngine engine = {};
    Job job = {};
    job.en2_len = 4;
    double rate = 0;
    if (fast_engine_create(&engine) && setup_midstate(&engine, job) == 1) {
        uint8_t hash[32];
        double from_s = monotonic_s();
        for (uint32_t nonce = 0; nonce < RATE_SAMPLE_NONCES; nonce++)
            dsha_fast(&engine, nonce, hash);
        rate = per_second(RATE_SAMPLE_NONCES, monotonic_s() - from_s);
    }
    fast_engine_free(&engine);
    return rate;
}

// A difficulty whose shares come in a small part of a step at the measured
// rate, to two significant digits.
double low_difficulty()
{
    double hashes = P.rate * g_probe_waits.step_s * SHARE_PART_OF_STEP;
    if (!(hashes > 0))
        return FALLBACK_SUGGESTION;
    char text[32];
    snprintf(text, sizeof text, "%.2g", hashes / 4294967296.0);
    return strtod(text, nullptr);
}

// A nonce whose hash of job meets target, looked for from a random start
// until until_ms or a stop.
bool find_nonce(const Job &job, const U256 &target, int64_t until_ms, uint32_t *found)
{
    FastEngine engine = {};
    bool fast = fast_engine_create(&engine) && setup_midstate(&engine, job) == 1;
    uint8_t header[80];
    int header_ok = build_header_checked(job, 0, header);
    uint32_t nonce;
    RAND_bytes(reinterpret_cast<uint8_t *>(&nonce), sizeof nonce);
    bool met = false;
    for (uint32_t i = 0; !met; i++, nonce++) {
        if ((i & MINE_CHECK_MASK) == 0 && (monotonic_ms() >= until_ms || net_stop_requested()))
            break;
        uint8_t hash[32];
        int ok;
        if (fast) {
            ok = dsha_fast(&engine, nonce, hash);
        } else {
            header_set_nonce(header, nonce);
            ok = header_ok && sha256d(header, sizeof header, hash);
        }
        met = ok && hash_meets_target(hash, target);
        if (met)
            *found = nonce;
    }
    fast_engine_free(&engine);
    return met;
}

// What a share step reports when no share of the difficulty in force was
// found within a step.
std::string no_share_answer(double difficulty)
{
    std::string o = probe_answer_word("no_share");
    o.pop_back();
    add_field(o, "difficulty", json_number(difficulty));
    add_field(o, "within_s", std::to_string(g_probe_waits.step_s));
    return o + '}';
}

// The one field a mined share has changed, so that the server's answer
// tests that check alone.
enum Changed { CHANGED_NONE, CHANGED_JOB_ID, CHANGED_NTIME, CHANGED_EN2_LENGTH };

// Mines a share of the open connection's latest job at the difficulty in
// force, with one field changed, and submits it (twice when again is not
// null: *again gets the second answer). The first answer; a no_share answer
// when none was found in time; "" when none was looked for (no job that
// could be read, no time or a stop).
std::string mined_share(Changed changed, std::string *again = nullptr)
{
    const Link &l = P.link;
    int en2_bytes = l.en2_size + (changed == CHANGED_EN2_LENGTH);
    if (!l.has_work || en2_bytes < 1 || en2_bytes > EN2_MAX || !time_left())
        return "";
    double difficulty = l.difficulty > 0 ? l.difficulty : 1;
    if (P.no_share_at > 0 && difficulty >= P.no_share_at) {
        if (again)
            *again = P.no_share;
        return P.no_share;
    }
    Job job = l.job;
    job.en2_len = en2_bytes;
    RAND_bytes(job.en2, en2_bytes);
    if (changed == CHANGED_NTIME) {
        std::string later = ntime_plus(job.ntime_hex, FUTURE_S);
        from_hex(later.c_str(), job.ntime, sizeof job.ntime);
        memcpy(job.ntime_hex, later.c_str(), sizeof job.ntime_hex);
    }
    int64_t until_ms = std::min(monotonic_deadline_ms(g_probe_waits.step_s), P.end_ms);
    uint32_t nonce;
    if (!find_nonce(job, target_from_diff(difficulty), until_ms, &nonce)) {
        if (net_stop_requested() || monotonic_ms() >= P.end_ms)
            return "";
        P.no_share_at = difficulty;
        P.no_share = no_share_answer(difficulty);
        if (again)
            *again = P.no_share;
        return P.no_share;
    }
    char en2[2 * EN2_MAX + 1], nonce_hex[9];
    bytes_to_hex(job.en2, size_t(en2_bytes), en2);
    snprintf(nonce_hex, sizeof nonce_hex, "%08x", nonce);
    std::string id = changed == CHANGED_JOB_ID ? random_hex(8) : std::string(job.job_id);
    std::string answer = submit_share(id, en2, job.ntime_hex, nonce_hex);
    if (again)
        *again = submit_share(id, en2, job.ntime_hex, nonce_hex);
    return answer;
}

// On a later connection to a server that took the suggestion, the same low
// difficulty, so that the shares mined there come as quickly.
// A start difficulty may still be on its way: the wait goes on past it, a
// step at most each time, until the suggested one is in force.
void suggest_again()
{
    if (!P.takes_suggestion || !P.link.open || !time_left())
        return;
    double wanted = low_difficulty();
    Asked a = ask(REQUEST_SUGGEST_DIFFICULTY, "mining.suggest_difficulty", json_list({json_number(wanted)}),
                  "mining.set_difficulty");
    for (int waits = 1; a.got == GOT_NOTIFICATION && P.link.difficulty != wanted && waits < 3;
         waits++) {
        jfree(a.root);
        a = await_reply(-1, "mining.set_difficulty");
    }
    jfree(a.root);
}

// A request on the main connection whose answer is the field's value.
void request_step(ProbeField field, int id, const char *method)
{
    if (time_left() && main_link())
        P.report.value[field] = answer_of(ask(id, method, "[]"));
}

// A low difficulty suggested, so that the shares mined later come quickly:
// what the server makes of it.
void suggest_step()
{
    if (!time_left() || !main_link())
        return;
    Asked a = ask(REQUEST_SUGGEST_DIFFICULTY, "mining.suggest_difficulty", json_list({json_number(low_difficulty())}),
                  "mining.set_difficulty");
    std::string &value = P.report.value[PROBE_SUGGEST_DIFFICULTY];
    if (a.got != GOT_NOTIFICATION) {
        value = answer_of(a);
        return;
    }
    P.takes_suggestion = true;
    value = probe_answer_word("set_difficulty");
    value.pop_back();
    add_field(value, "difficulty", json_value_text(jitem(jobj(a.root, "params"), 0)));
    value += '}';
    jfree(a.root);
}

// Shares that must fail, each on the main connection (a new one after a
// hang-up): a random nonce, which only the difficulty check refuses; then
// real shares, mined at the difficulty in force, each with one field
// changed (a job never sent, an ntime from the future, an extranonce2 one
// byte too long), so that an answer tests that check alone; and a real one
// sent twice, for the answer to a duplicate.
void reject_steps(std::string *rejects)
{
    std::string answer;
    if (time_left() && main_link() && await_job())
        answer = submit_share(P.link.job_id, random_hex(P.link.en2_size),
                              ntime_plus(P.link.ntime, 0), random_hex(4));
    add_field(*rejects, "random_nonce", answer.empty() ? "null" : answer);
    static const struct {
        const char *name;
        Changed changed;
    } MINED[] = {{"unknown_job", CHANGED_JOB_ID},
                 {"ntime_future", CHANGED_NTIME},
                 {"extranonce2_length", CHANGED_EN2_LENGTH}};
    for (const auto &m : MINED) {
        answer.clear();
        if (time_left() && main_link() && await_job())
            answer = mined_share(m.changed);
        add_field(*rejects, m.name, answer.empty() ? "null" : answer);
    }
    std::string again;
    answer.clear();
    if (time_left() && main_link() && await_job())
        answer = mined_share(CHANGED_NONE, &again);
    add_field(*rejects, "valid", answer.empty() ? "null" : answer);
    add_field(*rejects, "duplicate", again.empty() ? "null" : again);
}

// The word for a configure answer, and the mask it grants as sent.
const char *rolling_answer(const Asked &a, std::string *mask)
{
    if (a.got == GOT_SILENCE)
        return "silent";
    if (a.got == GOT_HANGUP)
        return "hangup";
    const JsonValue *error = jobj(a.root, "error");
    if (error && error->type != JSON_NULL)
        return "error";
    const JsonValue *result = jobj(a.root, "result");
    const JsonValue *granted = jobj(result, "version-rolling");
    const JsonValue *m = jobj(result, "version-rolling.mask");
    if (m)
        *mask = json_value_text(m);
    return granted && granted->type == JSON_BOOL && granted->boolean ? "granted" : "refused";
}

// mining.configure on a connection of its own, before subscribe as a miner
// sends it; when rolling is granted, a real share there with no rolled bits
// and five parameters. Returns that share's answer ("" when none was sent).
std::string version_rolling_step()
{
    if (!open_link(false, PROBE_CONNECTIONS))
        return "";
    Asked a = ask(REQUEST_CONFIGURE, "mining.configure", CONFIGURE_PARAMS);
    if (a.got == GOT_CUT)
        return "";
    std::string mask = "null";
    const char *answer = rolling_answer(a, &mask);
    jfree(a.root);
    std::string five;
    if (!strcmp(answer, "granted") && time_left() && subscribe_link(nullptr)) {
        authorize_link();
        suggest_again();
        if (time_left() && await_job())
            five = mined_share(CHANGED_NONE);
    }
    std::string o = "{";
    add_field(o, "answer", json_text(answer));
    add_field(o, "mask", mask);
    add_field(o, "set_version_mask", P.link.version_mask_sent ? "true" : "false");
    P.report.value[PROBE_VERSION_ROLLING] = o + '}';
    return five;
}

void finish_window_fields()
{
    Window &w = P.window;
    P.report.value[PROBE_BEFORE_AUTHORIZE] = w.before_authorize + "]";
    P.report.value[PROBE_DIFFICULTY] = w.difficulty;
    P.report.value[PROBE_DIFFICULTY_CHANGES] = w.changes + "]";
    if (w.jobs > 0) {
        add_field(w.first_job, "interval_s", w.interval_s);
        P.report.value[PROBE_JOBS] = w.first_job + "}";
    }
}

}  // namespace

int probe_run(const Endpoint &ep, const char *url, const char *worker, const char *password,
              int json)
{
    P = Probe{};
    P.ep = ep;
    P.worker = worker;
    P.password = password;
    P.report.url = url;
    double start_s = monotonic_s();
    P.end_ms = monotonic_deadline_ms(g_probe_waits.total_s);
    P.rate = measure_rate();
    std::string why = "the server could not be reached";
    if (!open_link(true, PROBE_CONNECTIONS) || !subscribe_link(&why)) {
        net_close(&g_session);
        fprintf(stderr, "[warn] probe: %s\n", probe_shown(why).c_str());
        P.report.error = why;
        P.report.duration_s = monotonic_s() - start_s;
        probe_report_print(P.report, json);
        fflush(stdout);
        return 1;
    }
    authorize_link();
    if (time_left())
        await_job();
    suggest_step();
    request_step(PROBE_EXTRANONCE_SUBSCRIBE, REQUEST_EXTRANONCE_SUBSCRIBE, "mining.extranonce.subscribe");
    request_step(PROBE_UNKNOWN_METHOD, REQUEST_UNKNOWN_METHOD, UNKNOWN_METHOD);
    std::string rejects = "{";
    reject_steps(&rejects);
    std::string five = version_rolling_step();
    net_close(&g_session);
    add_field(rejects, "five_params", five.empty() ? "null" : five);
    P.report.value[PROBE_REJECTS] = rejects + "}";
    finish_window_fields();
    double took = monotonic_s() - start_s;
    P.report.duration_s = took;
    probe_report_print(P.report, json);
    fflush(stdout);
    fprintf(stderr, "[info] probe: %d connections, %d shares, %.3f s%s\n", P.connections,
            P.submissions, took, net_stop_requested() ? ", stopped" : "");
    return 0;
}

void probe_waits_read_environment()
{
    wait_from_environment("KORVALUNE_TEST_PROBE_STEP_S", &g_probe_waits.step_s);
    wait_from_environment("KORVALUNE_TEST_PROBE_TOTAL_S", &g_probe_waits.total_s);
}

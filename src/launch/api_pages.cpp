/*
 * Builds the monitoring texts: a JSON summary, a metrics page in the Prometheus text format, and a
 * JSON error body. Small helpers append fields, array items or sample lines to a string, and the
 * section functions fill them from the mining counters, the endpoint table and the monitor's
 * figures. The values are read one after another while mining goes on, so a page is not a snapshot
 * of a single instant. Only the job id copy takes the state lock here.
 */
#include "launch/api_pages.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "launch/monitor.h"
#include "launch/session.h"
#include "mining/state.h"
#include "stratum/endpoints.h"
#include "stratum/json_write.h"
#include "stratum/verdict.h"
#include "version.h"

namespace {

// Keeps ten significant digits, so 12345678901 would come out as 1.23456789e+10. Integer counters
// go through std::to_string instead to stay exact.
std::string decimal(double v)
{
    char text[32];  // %.10g of any double
    snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// A JSON string of valid UTF-8 whatever text holds: what is not UTF-8 comes
// out as U+FFFD, control bytes escaped.
std::string json_text(const char *text)
{
    size_t n = strlen(text);
    // Sized for the worst case, in which each input byte grows to JSON_ESCAPE_MAX bytes, plus one;
    // the length json_escape returns then cuts off the unused tail.
    std::string inside(JSON_ESCAPE_MAX * n + 1, '\0');
    inside.resize(size_t(json_escape(text, n, inside.data())));
    return '"' + inside + '"';
}

// JSON has no literal for infinity or NaN, so these become null and the document still parses.
std::string json_real(double v)
{
    return std::isfinite(v) ? decimal(v) : "null";
}

std::string json_bool(int v)
{
    return v ? "true" : "false";
}

// The object must already hold its opening brace: a length of 1 means no field yet, hence no
// comma. The key is written unescaped and json must be a finished JSON value, with strings already
// quoted.
void add_field(std::string &object, const char *key, const std::string &json)
{
    object += object.size() > 1 ? ",\"" : "\"";
    object += key;
    object += "\":";
    object += json;
}

void add_item(std::string &array, const std::string &json)
{
    if (array.size() > 1)
        array += ',';
    array += json;
}

std::string endpoint_json()
{
    int slot = g_slot.load();
    // A slot outside the table falls back to endpoint 0, so the summary names an endpoint in every
    // case.
    Endpoint ep = endpoint_get(slot >= 0 && slot < ENDPOINTS_MAX ? slot : 0);
    std::string o = "{";
    add_field(o, "host", json_text(ep.host));
    add_field(o, "port", std::to_string(ep.port));
    add_field(o, "tls", json_bool(ep.tls));
    add_field(o, "connected", json_bool(N.connected.load()));
    return o + '}';
}

std::string hashrate_json()
{
    std::string o = "{";
    for (int i = 0; i < RATE_WINDOWS; i++)
        add_field(o, RATE_NAMES[i], json_real(rate_over(RATE_WINDOW_S[i]).rate));
    return o + '}';
}

// Workers of the current session; none between sessions.
int worker_count()
{
    int n = g_running_threads.load();
    // Callers use the result as the length of arrays of WORKERS_MAX entries, so it is held between
    // 0 and that size.
    return n < 0 ? 0 : n > WORKERS_MAX ? WORKERS_MAX : n;
}

std::string threads_hashrate_json()
{
    double rates[WORKERS_MAX];
    // The count is read once and used for both the fill and the loop; a second read could differ
    // and reach entries that were not filled.
    int n = worker_count();
    worker_rates(rates, n);
    std::string a = "[";
    for (int i = 0; i < n; i++)
        add_item(a, json_real(rates[i]));
    return a + ']';
}

// The id of the job being hashed; empty while the session has none.
std::string job_id_json()
{
    char id[sizeof G.job.job_id];  // the job record's own field
    id[0] = '\0';
    if (G.has_job.load()) {
        // The lock keeps the id from changing halfway through the copy. It is released at the end
        // of this block, so the escaping below doesn't hold up other users of the job.
        std::lock_guard<std::mutex> hold(G.lock);
        memcpy(id, G.job.job_id, sizeof id);
    }
    // Guarantees an end for the strlen in json_text even if the field is filled to its last byte.
    id[sizeof id - 1] = '\0';
    return json_text(id);
}

std::string reject_reasons_json()
{
    char reasons[RECENT_REASONS][REASON_MAX];  // as many as the verdicts keep
    int n = recent_reject_reasons(reasons);
    std::string a = "[";
    for (int i = 0; i < n; i++)
        add_item(a, json_text(reasons[i]));
    return a + ']';
}

std::string connected_since_json()
{
    // Null tells a reader there is no connection, which 0 could not, since a connection less than
    // a second old also gives 0.
    if (!N.connected.load())
        return "null";
    return std::to_string(long(monitor_connected_s()));
}

std::string share_answer_json()
{
    // Both figures come from one fetched record. Without recent answers they are null, so an idle
    // period doesn't look like an answer time of 0 ms.
    AnswerTimes t = monitor_answer_times();
    std::string o = "{";
    add_field(o, "median", t.recent ? json_real(t.median_ms) : "null");
    add_field(o, "max", t.recent ? json_real(t.max_ms) : "null");
    return o + '}';
}

// Unlike JSON, the Prometheus text format has spellings for NaN and the infinities, so they are
// passed on instead of replaced.
std::string prom_real(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    return decimal(v);
}

// Goes once before all samples of a metric, so a metric with several labels calls this first and
// then metric_sample for each line. The help text is written unescaped and must hold no line break
// or backslash.
void metric_head(std::string &page, const char *name, const char *type, const char *help)
{
    page += "# HELP ";
    page += name;
    page += ' ';
    page += help;
    page += "\n# TYPE ";
    page += name;
    page += ' ';
    page += type;
    page += '\n';
}

// One sample line; labels is "" or the inside of the braces.
void metric_sample(std::string &page, const std::string &name, const std::string &labels,
                   const std::string &value)
{
    page += name;
    if (!labels.empty())
        page += '{' + labels + '}';
    // Without labels a line reads like "korvalune_threads 4"; with them the braces stand between
    // name and value.
    page += ' ' + value + '\n';
}

void metric_one(std::string &page, const char *name, const char *type, const char *help,
                const std::string &value)
{
    metric_head(page, name, type, help);
    metric_sample(page, name, "", value);
}

void hash_metrics(std::string &page)
{
    metric_one(page, "korvalune_hashes_total", "counter", "Hashes computed since the start.",
               std::to_string(G.hashes.load()));
    metric_head(page, "korvalune_hashrate", "gauge",
                "Hashes a second over the window (over the time since the start while shorter).");
    // Each window is a label value of the same metric, so a new entry in the window tables needs
    // no change here.
    for (int i = 0; i < RATE_WINDOWS; i++)
        metric_sample(page, "korvalune_hashrate", std::string("window=\"") + RATE_NAMES[i] + '"',
                      prom_real(rate_over(RATE_WINDOW_S[i]).rate));
    double rates[WORKERS_MAX];
    int n = worker_count();
    worker_rates(rates, n);
    metric_head(page, "korvalune_thread_hashrate", "gauge",
                "Hashes a second of each worker thread over the last 10 s.");
    for (int i = 0; i < n; i++)
        metric_sample(page, "korvalune_thread_hashrate", "thread=\"" + std::to_string(i) + '"',
                      prom_real(rates[i]));
    metric_one(page, "korvalune_threads", "gauge", "Worker threads hashing now.",
               std::to_string(n));
    // Any nonzero flag is reported as exactly 1.
    metric_one(page, "korvalune_paused", "gauge", "1 while mining is paused, else 0.",
               std::to_string(g_paused.load() ? 1 : 0));
}

void share_metrics(std::string &page)
{
    const char *name = "korvalune_shares_total";
    // The four verdicts share one metric and differ only in the result label, so a query can add
    // them up or split them. Lost and dropped shares got no verdict and therefore have metrics of
    // their own.
    metric_head(page, name, "counter", "Shares the pool answered, by its verdict.");
    metric_sample(page, name, "result=\"accepted\"", std::to_string(G.accepted.load()));
    metric_sample(page, name, "result=\"rejected\"", std::to_string(G.rejected.load()));
    metric_sample(page, name, "result=\"stale\"", std::to_string(G.stale.load()));
    metric_sample(page, name, "result=\"duplicate\"", std::to_string(G.dup.load()));
    metric_one(page, "korvalune_shares_lost_total", "counter",
               "Shares submitted that the pool never answered within the silence limit, or "
               "before its session ended.",
               std::to_string(verdicts_lost()));
    metric_one(page, "korvalune_shares_dropped_total", "counter",
               "Shares found but not submitted before their session ended; another session "
               "never sends them.",
               std::to_string(shares_dropped_unsubmitted()));
    metric_one(page, "korvalune_blocks_total", "counter",
               "Hashes found that meet the network target.", std::to_string(G.blocks.load()));
    const char *blocks = "korvalune_node_blocks_total";
    metric_head(page, blocks, "counter", "Blocks submitted to a node, by its answer.");
    metric_sample(page, blocks, "result=\"accepted\"", std::to_string(G.blocks_accepted.load()));
    metric_sample(page, blocks, "result=\"rejected\"", std::to_string(G.blocks_rejected.load()));
    metric_one(page, "korvalune_share_difficulty", "gauge", "The pool's share difficulty.",
               prom_real(G.diff.load()));
}

void pool_metrics(std::string &page)
{
    const char *name = "korvalune_pool_connected";
    // Connection state and slot are read once, before the loop, so at most one endpoint can show 1
    // on a page.
    int connected = N.connected.load();
    int slot = g_slot.load();
    metric_head(page, name, "gauge", "1 while a session runs on the endpoint, else 0.");
    // "primary", "failover", then "failover2" and on for the later ones.
    for (int i = 0; i < N.count; i++) {
        std::string label = i == 0 ? "primary" : "failover";
        if (i > 1)
            label += std::to_string(i);
        metric_sample(page, name, "endpoint=\"" + label + '"', connected && slot == i ? "1" : "0");
    }
    metric_one(page, "korvalune_pool_reconnects_total", "counter",
               "Sessions started on a pool after the first.",
               std::to_string(monitor_reconnects()));
}

void answer_metrics(std::string &page)
{
    const char *name = "korvalune_share_answer_seconds";
    // Buckets, sum and count are taken from one fetched record so that they belong together.
    AnswerTimes t = monitor_answer_times();
    metric_head(page, name, "histogram", "Time from a share's write to the pool's verdict.");
    std::string family = name;
    // Histogram buckets in this format are cumulative, each counting the answers up to its bound.
    // The counts are written as they stand, so le[] must already be cumulative.
    for (int i = 0; i < ANSWER_BUCKETS; i++)
        metric_sample(page, family + "_bucket", "le=\"" + decimal(ANSWER_BUCKET_S[i]) + '"',
                      std::to_string(t.le[i]));
    // The +Inf bucket has to equal the total count, so both lines use t.count.
    metric_sample(page, family + "_bucket", "le=\"+Inf\"", std::to_string(t.count));
    metric_sample(page, family + "_sum", "", prom_real(t.sum_s));
    metric_sample(page, family + "_count", "", std::to_string(t.count));
}

}  // namespace

std::string summary_page(double uptime_s)
{
    std::string o = "{";
    add_field(o, "version", json_text(KORVALUNE_VERSION));
    add_field(o, "uptime", std::to_string(long(uptime_s)));
    add_field(o, "endpoint", endpoint_json());
    add_field(o, "worker", json_text(g_worker));
    add_field(o, "threads", std::to_string(g_running_threads.load()));
    add_field(o, "paused", json_bool(g_paused.load()));
    add_field(o, "hashrate", hashrate_json());
    add_field(o, "accepted", std::to_string(G.accepted.load()));
    add_field(o, "rejected", std::to_string(G.rejected.load()));
    add_field(o, "stale", std::to_string(G.stale.load()));
    add_field(o, "duplicate", std::to_string(G.dup.load()));
    add_field(o, "blocks", std::to_string(G.blocks.load()));
    add_field(o, "blocks_accepted", std::to_string(G.blocks_accepted.load()));
    add_field(o, "blocks_rejected", std::to_string(G.blocks_rejected.load()));
    add_field(o, "difficulty", json_real(G.diff.load()));
    add_field(o, "job_id", job_id_json());
    add_field(o, "reject_reasons", reject_reasons_json());
    add_field(o, "hashes_total", std::to_string(G.hashes.load()));
    add_field(o, "threads_hashrate", threads_hashrate_json());
    add_field(o, "reconnects", std::to_string(monitor_reconnects()));
    add_field(o, "connected_since", connected_since_json());
    add_field(o, "share_answer_ms", share_answer_json());
    return o + '}';
}

std::string metrics_page(double uptime_s)
{
    std::string page;
    metric_head(page, "korvalune_build_info", "gauge",
                "The running korvalune's version; always 1.");
    // The version travels as a label because sample values can only be numbers; the constant 1
    // just carries it.
    metric_sample(page, "korvalune_build_info",
                  std::string("version=\"") + KORVALUNE_VERSION + '"', "1");
    metric_one(page, "korvalune_uptime_seconds", "gauge", "Seconds since mining started.",
               decimal(uptime_s));
    hash_metrics(page);
    share_metrics(page);
    pool_metrics(page);
    answer_metrics(page);
    return page;
}

// The text is escaped, so quotes in it can't break the object: not found gives {"error":"not
// found"}.
std::string error_page(const char *text)
{
    return "{\"error\":" + json_text(text) + '}';
}

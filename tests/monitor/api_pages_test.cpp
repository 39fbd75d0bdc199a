// The API's documents from known state: every metric with its value, the
// histogram cumulative up to +Inf, and the summary's texts as valid UTF-8.
#include "mining/run_control.h"
#include "monitor/api_pages.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hashing/sha256.h"
#include "mining/pacing.h"
#include "mining/state.h"
#include "json/reader.h"
#include "monitor/monitor.h"
#include "monitor/session_list.h"
#include "stratum/endpoints.h"
#include "stratum/session_record.h"
#include "stratum/share_credit.h"
#include "version.h"

namespace {

void set_known_state()
{
    G.hashes.store(123456789);
    version_mask_set(&G, 0x1fffe000);
    G.accepted.store(39);
    G.rejected.store(2);
    G.stale.store(1);
    G.dup.store(0);
    G.blocks.store(3);
    G.diff.store(0.5);
    g_running_threads.store(2);
    g_control.paused.store(0);
    N.count = 2;
    g_session_record.connected.store(1);
    g_session_record.slot.store(1);
    for (Endpoint &ep : N.ep)
        ep.worker[0] = ep.password[0] = '\0';  // every pool on the shared login
}

// Compares whole lines, so a sample with the right name but another value, or with text after it,
// does not count as found.
bool has_line(const std::string &page, const std::string &line)
{
    std::istringstream in(page);
    for (std::string l; std::getline(in, l);)
        if (l == line)
            return true;
    return false;
}

// The value of the sample whose name and labels are key, NaN without one.
double sample_value(const std::string &page, const std::string &key)
{
    std::istringstream in(page);
    // The space required after the key keeps a name from matching a longer name that starts with
    // it, or the same name with labels. The size check comes first so that the index stays inside
    // the line.
    for (std::string l; std::getline(in, l);)
        if (l.size() > key.size() && l.compare(0, key.size(), key) == 0 && l[key.size()] == ' ')
            return strtod(l.c_str() + key.size() + 1, nullptr);
    // NaN equals nothing and is near nothing, so a missing sample fails the caller's comparison
    // instead of passing as 0.
    return NAN;
}

// Samples that the known state determines are listed with their values. Figures that depend on the
// process or on earlier tests are listed by their TYPE line alone.
const char *const METRIC_LINES[] = {
    "korvalune_uptime_seconds 12.5",
    "korvalune_hashes_total 123456789",
    "korvalune_threads 2",
    "korvalune_paused 0",
    "korvalune_shares_total{result=\"accepted\"} 39",
    "korvalune_shares_total{result=\"stale\"} 1",
    "korvalune_shares_total{result=\"duplicate\"} 0",
    "korvalune_blocks_total 3",
    "korvalune_share_difficulty 0.5",
    "korvalune_pool_connected{endpoint=\"primary\"} 0",
    "korvalune_pool_connected{endpoint=\"failover\"} 1",
    "# TYPE korvalune_pool_info gauge",
    "# TYPE korvalune_accepted_difficulty_total counter",
    "# TYPE korvalune_best_share_difficulty gauge",
    "# TYPE korvalune_last_accepted_timestamp_seconds gauge",
    "# TYPE process_cpu_seconds_total counter",
    "# TYPE process_resident_memory_bytes gauge",
    "# TYPE process_start_time_seconds gauge",
    "# TYPE process_open_fds gauge",
    "# TYPE process_max_fds gauge",
    "korvalune_pool_reconnects_total 0",
    "# TYPE korvalune_share_answer_seconds histogram",
    "# TYPE korvalune_thread_hashrate gauge",
    "korvalune_version_mask 536862720",
    "# TYPE korvalune_shares_lost_total counter",
    "# TYPE korvalune_shares_dropped_total counter",
};

TEST(ApiPages, MetricsShowTheStateWithTheirTypes)
{
    set_known_state();
    // The histogram only grows during the process, so the expected counts are this snapshot plus
    // the two answers timed below.
    AnswerTimes before = monitor_answer_times();
    // 20 ms falls in every bucket from 0.025 up; 20 s only in +Inf.
    monitor_answer_timed(0.02);
    monitor_answer_timed(20);
    std::string page = metrics_page(12.5);
    for (const char *line : METRIC_LINES)
        EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
    const std::string BUCKET = "korvalune_share_answer_seconds_bucket{le=";
    // The 0.01 bucket must stay as it was, since 0.02 lies above its bound. The next one gains one
    // answer, and so does the 10 bucket, which 20 s misses.
    EXPECT_TRUE(has_line(page, BUCKET + "\"0.01\"} " + std::to_string(before.le[1]))) << page;
    EXPECT_TRUE(has_line(page, BUCKET + "\"0.025\"} " + std::to_string(before.le[2] + 1)))
        << page;
    EXPECT_TRUE(has_line(page, BUCKET + "\"10\"} " + std::to_string(before.le[10] + 1))) << page;
    EXPECT_TRUE(has_line(page, BUCKET + "\"+Inf\"} " + std::to_string(before.count + 2)))
        << page;
    EXPECT_TRUE(
        has_line(page, "korvalune_share_answer_seconds_count " + std::to_string(before.count + 2)))
        << page;
    // Every sample belongs to a family announced just before it.
    std::istringstream in(page);
    std::string family;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("# TYPE ", 0) == 0) {
            // The name starts after the 7 characters of "# TYPE " and runs to the next space,
            // which leaves out the type.
            family = l.substr(7, l.find(' ', 7) - 7);
            continue;
        }
        // A prefix is enough here, because a histogram's _bucket and _count samples carry a suffix
        // after the family name. A blank line after a family fails too.
        if (l[0] != '#') {
            EXPECT_EQ(l.rfind(family, 0), 0u) << l << " after family " << family;
        }
    }
    EXPECT_EQ(page.back(), '\n');
}

TEST(ApiPages, PoolInfoAndBuildInfoNameTheEndpointsAndTheRig)
{
    set_known_state();
    N.count = 4;
    N.ep[0] = {"pool.example", 3333, 0, 0, "", ""};
    N.ep[1] = {"::1", 4444, 1, 0, "bc1qrig.backup", ""};  // a login of its own
    N.ep[2] = {"10.0.0.3", 3334, 0, 0, "", ""};
    N.ep[3] = {"node.example", 18443, 1, 1, "", ""};  // a node's RPC
    g_fast_engine.store(1);
    strcpy(g_worker, "bc1qrig.rig1");
    std::string page = metrics_page(1);
    for (const char *line :
         {"korvalune_pool_info{endpoint=\"primary\",url=\"stratum+tcp://pool.example:3333\","
          "worker=\"bc1qrig.rig1\"} 0",
          "korvalune_pool_info{endpoint=\"failover\",url=\"stratum+ssl://[::1]:4444\","
          "worker=\"bc1qrig.backup\"} 1",
          "korvalune_pool_info{endpoint=\"failover2\",url=\"stratum+tcp://10.0.0.3:3334\","
          "worker=\"bc1qrig.rig1\"} 0",
          "korvalune_pool_info{endpoint=\"failover3\",url=\"https://node.example:18443\","
          "worker=\"bc1qrig.rig1\"} 0",
          "korvalune_pool_connected{endpoint=\"failover2\"} 0"})
        EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
    // The rig is named by its primary pool's login, whichever pool is in use.
    EXPECT_TRUE(has_line(page, std::string("korvalune_build_info{version=\"" KORVALUNE_VERSION "\",openssl=\"") +
                                   OpenSSL_version(OPENSSL_VERSION_STRING) +
                                   "\",engine=\"fast\",sha_extensions=\"" + sha_extensions() +
                                   "\",worker=\"bc1qrig.rig1\"} 1"))
        << page;
    // The summary names the login in use.
    EXPECT_NE(summary_page(1).find("\"worker\":\"bc1qrig.backup\""), std::string::npos);
    // One endpoint: one line of each.
    N.count = 1;
    g_session_record.slot.store(0);
    page = metrics_page(1);
    EXPECT_EQ(page.find("endpoint=\"failover"), std::string::npos) << page;
    EXPECT_TRUE(has_line(page, "korvalune_pool_connected{endpoint=\"primary\"} 1")) << page;
}

// Whatever a worker name holds, the page stays one a parser reads: quote,
// backslash and line feed escaped, controls and bytes that are no UTF-8
// replaced, UTF-8 kept.
TEST(ApiPages, LabelValuesAreEscapedUtf8)
{
    set_known_state();
    N.count = 1;
    strcpy(g_worker, "w.\"q\"\\x\n\x01\xff\xc3\xbc}");
    std::string page = metrics_page(1);
    // The bytes 01 and ff each become U+FFFD (ef bf bd), while c3 bc passes through. The value is
    // 0 because slot 1 is still selected and only the primary is listed.
    EXPECT_NE(page.find("worker=\"w.\\\"q\\\"\\\\x\\n\xef\xbf\xbd\xef\xbf\xbd\xc3\xbc}\"} 0\n"),
              std::string::npos)
        << page;
}

TEST(ApiPages, CreditMetricsFollowTheVerdicts)
{
    set_known_state();
    ShareCredit before = share_credit();
    // Lies above any earlier best, so the accepted share must become the new one whatever ran
    // before.
    double best = before.best_share + 1e6;
    credit_accepted(0.5, best);
    credit_rejected(REJECT_STALE);
    credit_rejected(REJECT_STALE);
    std::string page = metrics_page(1);
    ShareCredit after = share_credit();
    EXPECT_DOUBLE_EQ(sample_value(page, "korvalune_accepted_difficulty_total"),
                     before.accepted_difficulty + 0.5);
    EXPECT_DOUBLE_EQ(sample_value(page, "korvalune_best_share_difficulty"), best);
    EXPECT_NEAR(sample_value(page, "korvalune_last_accepted_timestamp_seconds"),
                after.last_accepted_s, 1);
    // Every reason is checked, so a rejection counted under the wrong one shows up as well.
    for (int r = 0; r < REJECT_REASONS; r++)
        EXPECT_EQ(sample_value(page, std::string("korvalune_shares_total{result=\"rejected\",reason=\"") +
                                         REJECT_REASON_NAMES[r] + "\"}"),
                  double(before.rejected[r] + (r == REJECT_STALE ? 2 : 0)))
            << REJECT_REASON_NAMES[r];
    // The search ends after the whole digits, so a fraction printed behind them would still match.
    EXPECT_NE(summary_page(1).find("\"best_share_difficulty\":" + std::to_string(long(best))),
              std::string::npos);
}

// What the page shows of the job, the pool and the node: the extranonce
// sizes of the job being hashed, the mask as the pool writes it, and the
// height only while a node's template is mined.
TEST(ApiPages, SummaryShowsTheJobMaskAndHeight)
{
    set_known_state();
    std::string page = summary_page(1);
    EXPECT_NE(page.find(R"("version_mask":"1fffe000")"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("height":null)"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("node":false)"), std::string::npos) << page;
    G.has_job.store(0);
    EXPECT_NE(summary_page(1).find(R"("extranonce1_size":null,"extranonce2_size":null)"),
              std::string::npos);
    const uint8_t en1[3] = {1, 2, 3};
    int32_t en2_len = 6;
    extranonce_set(&G, en1, 3, &en2_len);
    Job job = {};
    strcpy(job.job_id, "j1");
    job.valid = 1;
    job_install(&G, job);
    page = summary_page(1);
    EXPECT_NE(page.find(R"("job_id":"j1","extranonce1_size":3,"extranonce2_size":6)"),
              std::string::npos)
        << page;
    monitor_height_set(812345);
    EXPECT_NE(summary_page(1).find(R"("height":812345)"), std::string::npos);
    monitor_connected(0);
    EXPECT_NE(summary_page(1).find(R"("height":null)"), std::string::npos)
        << "a new session has no template yet";
}

TEST(ApiPages, SummaryTextsAreValidUtf8Json)
{
    set_known_state();
    g_session_record.connected.store(0);
    // A worker name in UTF-8 with a byte that is no UTF-8 at all, a quote and
    // a control byte.
    strcpy(g_worker, "w.\xc3\xbc\xff\"\x01");
    std::string page = summary_page(3);
    EXPECT_NE(page.find(R"("worker":"w.)" "\xc3\xbc" R"(\ufffd\"\u0001")"), std::string::npos)
        << page;
    EXPECT_NE(page.find(R"("hashes_total":123456789)"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("threads_hashrate":[0,0])"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("connected_since":null)"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("share_answer_ms":{"median":)"), std::string::npos) << page;
}

}  // namespace

// The figures a run's summary ends with are in the page while it runs: the
// endpoint in use with its session's counts, and the held rate.
TEST(ApiPages, SummaryCarriesTheEndpointsSessionsAndHeldRate)
{
    set_known_state();
    std::string page = summary_page(1);
    EXPECT_NE(page.find(R"("hashrate_limit":null)"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("endpoints":[{"endpoint":"failover","url":"stratum+)"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find(R"("sessions":[{"session":1,)"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("accepted":39,"rejected":2,"rejected_by_reason":{"low_difficulty":)"),
              std::string::npos)
        << page;
    double saved = g_hashrate_limit;
    g_hashrate_limit = 2.5e6;
    EXPECT_NE(summary_page(1).find(R"("hashrate_limit":2500000)"), std::string::npos);
    g_hashrate_limit = saved;
}

// Sessions side by side, handed to the monitor: each is listed once, under
// the endpoint it is on, in its number's order, with its own state's and
// record's figures and its own login; the top of the page counts the run as
// connected while any one is.
TEST(ApiPages, EachListedSessionShowsItsOwnFiguresUnderItsEndpoint)
{
    set_known_state();
    strcpy(g_worker, "bc1qrig");
    MiningState state[3];
    SessionRecord record[3];
    const struct {
        int slot, connected;
        uint64_t accepted, lost, dropped;
    } set[] = {{0, 0, 5, 2, 0}, {1, 0, 0, 0, 0}, {0, 1, 7, 0, 4}};
    SessionRecord *listed[3];
    for (int k = 0; k < 3; k++) {
        record[k].state = &state[k];
        record[k].number = k + 1;
        record[k].slot.store(set[k].slot);
        record[k].connected.store(set[k].connected);
        state[k].accepted.store(set[k].accepted);
        record[k].lost.store(set[k].lost);
        record[k].dropped.store(set[k].dropped);
        listed[k] = &record[k];
    }
    reason_keep(&record[1].reasons, "Stale");
    monitor_sessions_set(listed, 3);
    std::string text = endpoints_json();
    std::string page = summary_page(1);
    monitor_sessions_set(nullptr, 0);
    JsonValue *root = json_parse(text.data(), int(text.size()));
    ASSERT_TRUE(root) << text;
    ASSERT_EQ(root->count, 2) << text;
    const struct {
        const char *endpoint;
        std::vector<int> numbers;
    } endpoints[] = {{"primary", {1, 3}}, {"failover", {2}}};
    for (int e = 0; e < 2; e++) {
        const JsonValue *ep = jitem(root, e);
        EXPECT_STREQ(jstring(jobj(ep, "endpoint")), endpoints[e].endpoint);
        const JsonValue *sessions = jobj(ep, "sessions");
        ASSERT_EQ(sessions->count, int(endpoints[e].numbers.size())) << text;
        for (int i = 0; i < sessions->count; i++) {
            const JsonValue *s = jitem(sessions, i);
            int k = endpoints[e].numbers[i] - 1;
            EXPECT_EQ(jobj(s, "session")->number, k + 1);
            EXPECT_EQ(jstring(jobj(s, "worker")), "bc1qrig." + std::to_string(k + 1));
            EXPECT_EQ(jobj(s, "connected")->boolean, set[k].connected) << k;
            EXPECT_EQ(jobj(s, "accepted")->number, double(set[k].accepted)) << k;
            EXPECT_EQ(jobj(s, "lost")->number, double(set[k].lost)) << k;
            EXPECT_EQ(jobj(s, "dropped")->number, double(set[k].dropped)) << k;
            EXPECT_EQ(jobj(s, "reject_reasons")->count, k == 1 ? 1 : 0) << k;
        }
    }
    jfree(root);
    EXPECT_NE(page.find(R"("node":false,"connected":true})"), std::string::npos) << page;
}

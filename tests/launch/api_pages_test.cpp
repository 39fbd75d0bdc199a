// The API's documents from known state: every metric with its value, the
// histogram cumulative up to +Inf, and the summary's texts as valid UTF-8.
#include "launch/api_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "launch/monitor.h"
#include "mining/state.h"
#include "stratum/endpoints.h"

namespace {

// Renders the metrics and summary documents from globals set to fixed values and searches the text
// for what those values must produce. Both tests call set_known_state first, since the state is
// shared by the whole process. The answer times are not reset there, so their checks work with
// differences from a snapshot taken beforehand.
void set_known_state()
{
    G.hashes.store(123456789);
    G.accepted.store(39);
    G.rejected.store(2);
    G.stale.store(1);
    G.dup.store(0);
    G.blocks.store(3);
    G.diff.store(0.5);
    g_running_threads.store(2);
    g_paused.store(0);
    N.count = 2;
    N.connected.store(1);
    g_slot.store(1);
}

bool has_line(const std::string &page, const std::string &line)
{
    // Whole lines are compared, so "korvalune_threads 2" is not found inside "korvalune_threads
    // 20".
    std::istringstream in(page);
    for (std::string l; std::getline(in, l);)
        if (l == line)
            return true;
    return false;
}

// Slot 1 is the connected one in the known state, so failover shows 1 and primary 0.
const char *const METRIC_LINES[] = {
    "korvalune_build_info{version=\"1.1.0\"} 1",
    "korvalune_uptime_seconds 12.5",
    "korvalune_hashes_total 123456789",
    "korvalune_threads 2",
    "korvalune_paused 0",
    "korvalune_shares_total{result=\"accepted\"} 39",
    "korvalune_shares_total{result=\"rejected\"} 2",
    "korvalune_shares_total{result=\"stale\"} 1",
    "korvalune_shares_total{result=\"duplicate\"} 0",
    "korvalune_blocks_total 3",
    "korvalune_share_difficulty 0.5",
    "korvalune_pool_connected{endpoint=\"primary\"} 0",
    "korvalune_pool_connected{endpoint=\"failover\"} 1",
    "korvalune_pool_reconnects_total 0",
    "# TYPE korvalune_share_answer_seconds histogram",
    "# TYPE korvalune_thread_hashrate gauge",
};

TEST(ApiPages, MetricsShowTheStateWithTheirTypes)
{
    set_known_state();
    // Taken before the two answers below are recorded, since earlier ones in this process may
    // already be counted.
    AnswerTimes before = monitor_answer_times();
    // 20 ms falls in every bucket from 0.025 up; 20 s only in +Inf.
    monitor_answer_timed(0.02);
    monitor_answer_timed(20);
    std::string page = metrics_page(12.5);
    for (const char *line : METRIC_LINES)
        EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
    const std::string BUCKET = "korvalune_share_answer_seconds_bucket{le=";
    // le[1] is the 0.01 bucket; 20 ms is above it, so its count must not move.
    EXPECT_TRUE(has_line(page, BUCKET + "\"0.01\"} " + std::to_string(before.le[1]))) << page;
    EXPECT_TRUE(has_line(page, BUCKET + "\"0.025\"} " + std::to_string(before.le[2] + 1)))
        << page;
    // The buckets are cumulative, so the 20 ms answer counts here too, while the 20 s one is
    // beyond 10. That gives one more than before, against two more in +Inf.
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
            // The name starts after the seven characters of "# TYPE " and ends at the next space.
            family = l.substr(7, l.find(' ', 7) - 7);
            continue;
        }
        if (l[0] != '#') {
            // Only the start must match, since a histogram's samples add endings such as _bucket
            // and _count to the family name.
            EXPECT_EQ(l.rfind(family, 0), 0u) << l << " after family " << family;
        }
    }
    // The Prometheus text format requires the last line to end with a line feed.
    EXPECT_EQ(page.back(), '\n');
}

TEST(ApiPages, SummaryTextsAreValidUtf8Json)
{
    set_known_state();
    // Undoes the connection of the known state, so that connected_since must be null.
    N.connected.store(0);
    // A worker name in UTF-8 with a byte that is no UTF-8 at all, a quote and
    // a control byte.
    strcpy(g_worker, "w.\xc3\xbc\xff\"\x01");
    std::string page = summary_page(3);
    EXPECT_NE(page.find(R"("worker":"w.)" "\xc3\xbc" R"(\ufffd\"\u0001")"), std::string::npos)
        << page;
    EXPECT_NE(page.find(R"("hashes_total":123456789)"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("threads_hashrate":[0,0])"), std::string::npos) << page;
    EXPECT_NE(page.find(R"("connected_since":null)"), std::string::npos) << page;
    // Only the key is checked; the median depends on the answers recorded so far in the process.
    EXPECT_NE(page.find(R"("share_answer_ms":{"median":)"), std::string::npos) << page;
}

}  // namespace

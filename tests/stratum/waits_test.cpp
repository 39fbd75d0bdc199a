// The waits of a mining run: production values unless a test's environment
// shortens them, each variable setting its own wait, and only whole numbers
// of seconds accepted from it.
#include "stratum/waits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Ties a variable's name to the member it should set, so one loop can read any wait as
// g_waits.*v.wait. The production values are written out as numbers rather than taken from
// PRODUCTION_WAITS, so changing a default there fails the first test until this table agrees.
struct WaitVariable {
    const char *name;
    int Waits::*wait;
    int production_s;
};

const WaitVariable VARIABLES[] = {
    {"KORVALUNE_TEST_STATS_INTERVAL_S", &Waits::stats_interval_s, 10},
    {"KORVALUNE_TEST_RETRY_S", &Waits::retry_after_failure_s, 5},
    {"KORVALUNE_TEST_RECONNECT_S", &Waits::retry_after_session_s, 2},
    {"KORVALUNE_TEST_CONNECT_TIMEOUT_S", &Waits::connect_timeout_s, 10},
    {"KORVALUNE_TEST_SILENCE_LIMIT_S", &Waits::silence_limit_s, 300},
    {"KORVALUNE_TEST_API_REQUEST_S", &Waits::api_request_s, 2},
    {"KORVALUNE_TEST_API_IDLE_S", &Waits::api_idle_s, 5},
};

// Every variable unset and the production waits back.
void reset_waits()
{
    for (const WaitVariable &v : VARIABLES)
        unsetenv(v.name);
    g_waits = PRODUCTION_WAITS;
}

class WaitSettings : public ::testing::Test {
protected:
    // g_waits and the environment belong to the whole process: the reset before a test drops
    // values inherited from the shell, the one after keeps a test's values from later tests.
    void SetUp() override { reset_waits(); }
    void TearDown() override { reset_waits(); }
};

TEST_F(WaitSettings, ProductionValuesWithoutTheEnvironment)
{
    waits_read_environment();
    for (const WaitVariable &v : VARIABLES)
        EXPECT_EQ(g_waits.*v.wait, v.production_s) << v.name;
}

TEST_F(WaitSettings, EachVariableSetsItsOwnWaitOnly)
{
    for (const WaitVariable &set : VARIABLES) {
        reset_waits();
        // 86400 differs from each production value in the table, so a wait that was set by mistake
        // shows up. It is also the largest value accepted, as the next test has 86401 refused.
        setenv(set.name, "86400", 1);
        waits_read_environment();
        for (const WaitVariable &v : VARIABLES)
            EXPECT_EQ(g_waits.*v.wait, &v == &set ? 86400 : v.production_s)
                << set.name << " set, " << v.name << " read";
    }
}

TEST_F(WaitSettings, AnythingButWholeSecondsKeepsTheProductionValue)
{
    for (const char *text : {"", "0", "-3", "+3", " 3", "3 ", "3s", "1.5", "0x10", "86401",
                             "99999999999999999999", "three"}) {
        setenv("KORVALUNE_TEST_RETRY_S", text, 1);
        waits_read_environment();
        EXPECT_EQ(g_waits.retry_after_failure_s, 5) << "'" << text << "'";
    }
}

}  // namespace

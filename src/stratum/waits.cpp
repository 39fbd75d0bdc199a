#include "stratum/waits.h"

#include <cstdlib>

#include "util/text.h"

Waits g_waits = PRODUCTION_WAITS;

namespace {

// A day: longer than any wait a test could want, and far from overflowing
// the milliseconds the transport works in.
const long LONGEST_S = 86400;

// The variable's whole number of seconds, or 0 when unset or not one.
int seconds_from(const char *name)
{
    const char *text = getenv(name);
    long v = 0;
    // Digits only: a sign is no way to write a wait.
    bool digits_first = text && *text >= '0' && *text <= '9';
    return digits_first && read_whole_number(text, 1, LONGEST_S, &v) == NUMBER_OK ? int(v) : 0;
}

void override_from(const char *name, int *wait_s)
{
    int v = seconds_from(name);
    if (v > 0)
        *wait_s = v;
}

}  // namespace

void waits_read_environment()
{
    override_from("KORVALUNE_TEST_STATS_INTERVAL_S", &g_waits.stats_interval_s);
    override_from("KORVALUNE_TEST_RETRY_S", &g_waits.retry_after_failure_s);
    override_from("KORVALUNE_TEST_RECONNECT_S", &g_waits.retry_after_session_s);
    override_from("KORVALUNE_TEST_CONNECT_TIMEOUT_S", &g_waits.connect_timeout_s);
    override_from("KORVALUNE_TEST_SILENCE_LIMIT_S", &g_waits.silence_limit_s);
    override_from("KORVALUNE_TEST_PROBE_STEP_S", &g_waits.probe_step_s);
    override_from("KORVALUNE_TEST_PROBE_TOTAL_S", &g_waits.probe_total_s);
    override_from("KORVALUNE_TEST_API_REQUEST_S", &g_waits.api_request_s);
    override_from("KORVALUNE_TEST_API_IDLE_S", &g_waits.api_idle_s);
}

// The monitoring API's settings: which addresses it serves, when a token is
// required, and how the command line refuses what it cannot serve safely.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/api.h"
#include "support/process.h"
#include "version.h"

namespace {

const char BAD_BIND[] = "error: --api-bind expects [HOST:]PORT";
const char OFF_LOOPBACK[] = "is not a loopback address; serving it needs --api-token <token>";
const char BAD_TOKEN[] = "error: --api-token expects a token of 1 to 256 characters";

struct ConfigureCase {
    const char *bind;
    const char *token;
    const char *refusal;  // part of the one error line; null when accepted
};

const std::string TOKEN_256(256, 't');
const std::string TOKEN_257(257, 't');

const ConfigureCase CONFIGURE_CASES[] = {
    {"127.0.0.1:4048", nullptr, nullptr},
    {"4048", nullptr, nullptr},  // no host: loopback
    {":4048", nullptr, nullptr},
    {"localhost:0", nullptr, nullptr},
    {"[::1]:4048", nullptr, nullptr},
    {"::1:4048", nullptr, nullptr},
    {"127.8.9.10:1", nullptr, nullptr},  // all of 127/8 is loopback
    {"[::ffff:127.0.0.1]:1", nullptr, nullptr},
    {"0.0.0.0:4048", nullptr, OFF_LOOPBACK},
    {"[::]:4048", nullptr, OFF_LOOPBACK},
    {"192.0.2.10:4048", nullptr, OFF_LOOPBACK},
    {"[::ffff:192.0.2.10]:4048", nullptr, OFF_LOOPBACK},
    {"0.0.0.0:4048", "secret", nullptr},
    {"[::]:4048", TOKEN_256.c_str(), nullptr},
    {"127.0.0.1:4048", "", BAD_TOKEN},
    {"0.0.0.0:4048", "", BAD_TOKEN},
    {"127.0.0.1:4048", TOKEN_257.c_str(), BAD_TOKEN},
    {"127.0.0.1:65536", nullptr, BAD_BIND},
    {"127.0.0.1:", nullptr, BAD_BIND},
    {"127.0.0.1:12a", nullptr, BAD_BIND},
    {"127.0.0.1:-1", nullptr, BAD_BIND},
    {"127.0.0.1:123456", nullptr, BAD_BIND},
    {"", nullptr, BAD_BIND},
    {"[]:4048", nullptr, BAD_BIND},
    {"pool.example.org:4048", nullptr, BAD_BIND},  // names are not resolved: IP or localhost
    {"127.0.0.1", nullptr, BAD_BIND},
    {nullptr, "secret", nullptr},  // a token alone asks for no API
};

TEST(Api, ConfigureAcceptsLoopbackAndGuardsEverythingElse)
{
    for (const ConfigureCase &c : CONFIGURE_CASES) {
        std::string label = std::string(c.bind ? c.bind : "(none)") + " token " +
                            (c.token ? std::to_string(strlen(c.token)) : "none");
        testing::internal::CaptureStderr();
        int ok = api_configure(c.bind, c.token);
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.refusal) {
            EXPECT_EQ(ok, 1) << label;
            EXPECT_EQ(err, "") << label;
            continue;
        }
        EXPECT_EQ(ok, 0) << label;
        EXPECT_EQ(count_of(err, "\n"), 1u) << label << ": " << err;
        EXPECT_NE(err.find(c.refusal), std::string::npos) << label << ": " << err;
    }
}

struct RefusalCase {
    std::vector<std::string> args;
    int status;
    const char *err;  // part of standard error
};

TEST(Api, CommandLineRefusesAtStartWithOneLine)
{
    const char INCOMPLETE[] = "error: incomplete configuration";
    const RefusalCase cases[] = {
        // Refused before anything connects or listens.
        {{"--api-bind", "0.0.0.0:4048", "--url", "127.0.0.1:1", "--worker", "w"}, 2, OFF_LOOPBACK},
        {{"--url", "127.0.0.1:1", "--worker", "w", "--api-bind", "[::]:4048"}, 2, OFF_LOOPBACK},
        {{"--api-bind", "nowhere", "--benchmark", "--seconds", "1"}, 2, BAD_BIND},
        {{"--api-bind", "4048", "--api-token", "", "--benchmark"}, 2, BAD_TOKEN},
        // The token may come first; the run then goes on to its own checks.
        {{"--api-token", "t", "--api-bind", "0.0.0.0:4048", "--url", "127.0.0.1:1"}, 2, INCOMPLETE},
    };
    for (const RefusalCase &c : cases) {
        RunResult r = run_korvalune(c.args);
        std::string label = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << label << ": " << r.err;
        EXPECT_EQ(r.err.find("[api]"), std::string::npos) << label << ": " << r.err;
    }
    // A refused API line stands alone.
    RunResult r = run_korvalune({"--api-bind", "0.0.0.0:4048", "--url", "h:1", "--worker", "w"});
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    // Diagnostics still decide first.
    r = run_korvalune({"--api-bind", "0.0.0.0:4048", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Korvalune v" KORVALUNE_VERSION "\n");
}

}  // namespace

// The login each of several sessions side by side offers: the number put in
// where the name asks for it, or appended so that no two share one, and a
// name that would be cut reported rather than given.
#include "stratum/session_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SessionWorkerName, EverySessionGetsItsOwnLogin)
{
    const struct {
        const char *base;
        int n;
        const char *name;
    } cases[] = {
        {"bc1qwallet", 3, "bc1qwallet.3"},            // a wallet alone: the number as its worker
        {"bc1qwallet.rig", 3, "bc1qwallet.rig-3"},    // a worker of its own: kept, numbered
        {"bc1qwallet.rig{n}", 12, "bc1qwallet.rig12"},
        {"{n}.box{n}", 7, "7.box7"},                 // every place
        {"w.{n", 2, "w.{n-2"},                       // no whole placeholder
        {"", 1000, ".1000"},
    };
    for (const auto &c : cases) {
        char out[256];
        EXPECT_EQ(session_worker_name(c.base, c.n, out, sizeof out), 1) << c.base;
        EXPECT_STREQ(out, c.name) << c.base;
    }
}

TEST(SessionWorkerName, ANameThatWouldBeCutIsReported)
{
    const std::string base(247, 'w');
    char out[251];  // 250 characters and a NUL
    EXPECT_EQ(session_worker_name(base.c_str(), 99, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), base + ".99");
    EXPECT_EQ(session_worker_name(base.c_str(), 100, out, sizeof out), 0);
    EXPECT_EQ(session_worker_name((base + "{n}").c_str(), 1000, out, sizeof out), 0);
}

}  // namespace

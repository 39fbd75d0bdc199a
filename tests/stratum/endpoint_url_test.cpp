// Endpoint values as users paste them, accepted and refused forms apart.
#include "stratum/endpoint_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AcceptedCase {
    const char *text;
    const char *host;
    const char *port;  // the port's text as left for the caller
    int tls;
};

static const AcceptedCase ACCEPTED[] = {
    {"pool.example:3333", "pool.example", "3333", 0},
    {"::1:3333", "::1", "3333", 0},  // no brackets: split at the last colon, as always
    {"h:", "h", "", 0},
    {":5", "", "5", 0},
    {"h:abc", "h", "abc", 0},
    {"a:b:c", "a:b", "c", 0},
    {"[::1]:3333", "::1", "3333", 0},
    {"[2001:db8::7]:443", "2001:db8::7", "443", 0},
    {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", 0},
    {"stratum+tcp://pool.example:3333", "pool.example", "3333", 0},
    {"stratum+ssl://pool.example:443", "pool.example", "443", 1},
    {"stratum+tls://pool.example:443", "pool.example", "443", 1},
    {"STRATUM+SSL://Pool.Example:443", "Pool.Example", "443", 1},
    {"stratum+tcp://[::1]:3333", "::1", "3333", 0},
    {"stratum+tls://[::1]:3334", "::1", "3334", 1},
    {"stratum+tcp://::1:3333", "::1", "3333", 0},
    {"stratum+tcp://10.0.0.2:", "10.0.0.2", "", 0},
};

struct RefusedCase {
    const char *text;
    EndpointUrlResult result;
};

static const RefusedCase REFUSED[] = {
    {"host", ENDPOINT_URL_MALFORMED},
    {"", ENDPOINT_URL_MALFORMED},
    {"[::1]", ENDPOINT_URL_MALFORMED},
    {"[::1]3333", ENDPOINT_URL_MALFORMED},
    {"[::1:3333", ENDPOINT_URL_MALFORMED},
    {"stratum+tcp://host", ENDPOINT_URL_MALFORMED},
    {"stratum+ssl://[::1]", ENDPOINT_URL_MALFORMED},
    {"stratum+tcp://", ENDPOINT_URL_MALFORMED},
    {"http://pool.example:3333", ENDPOINT_URL_BAD_SCHEME},
    {"https://pool.example:443", ENDPOINT_URL_BAD_SCHEME},
    {"stratum2+tcp://pool.example:3333", ENDPOINT_URL_BAD_SCHEME},
    {"stratum+udp://pool.example:3333", ENDPOINT_URL_BAD_SCHEME},
    {"stratum://pool.example:3333", ENDPOINT_URL_BAD_SCHEME},
    {"://pool.example:3333", ENDPOINT_URL_BAD_SCHEME},
    {"pool.example:3333://", ENDPOINT_URL_BAD_SCHEME},
    {" stratum+tcp://pool.example:3333", ENDPOINT_URL_BAD_SCHEME},
    {"stratum+tcp://http://pool.example:3333", ENDPOINT_URL_BAD_SCHEME},
};

TEST(EndpointUrl, AcceptedFormsGiveHostPortAndTls)
{
    for (const AcceptedCase &c : ACCEPTED) {
        EndpointUrl url;
        ASSERT_EQ(parse_endpoint_url(c.text, &url), ENDPOINT_URL_OK) << c.text;
        EXPECT_STREQ(url.host, c.host) << c.text;
        EXPECT_STREQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.tls, c.tls) << c.text;
    }
}

TEST(EndpointUrl, OtherFormsAreRefused)
{
    for (const RefusedCase &c : REFUSED) {
        EndpointUrl url;
        EXPECT_EQ(parse_endpoint_url(c.text, &url), c.result) << c.text;
    }
}

TEST(EndpointUrl, LongHostsAreCutToTheEndpointField)
{
    for (std::string text : {std::string(200, 'h') + ":7", "stratum+ssl://[" + std::string(200, 'h') + "]:7"}) {
        EndpointUrl url;
        ASSERT_EQ(parse_endpoint_url(text.c_str(), &url), ENDPOINT_URL_OK);
        EXPECT_EQ(std::string(url.host), std::string(127, 'h'));
        EXPECT_STREQ(url.port, "7");
    }
}

}  // namespace

// Server answers of the guided setup in the forms users paste from pool
// pages: schemes, brackets, refused schemes, and TLS taken from the scheme.
#include <gtest/gtest.h>

#include <string>

#include "wizard_script.h"

namespace {

using namespace wizard_test;

const std::string REFUSED =
    "  Unsupported scheme; enter host:port, [ipv6]:port, stratum+tcp://host:port, "
    "stratum+ssl://host:port or stratum+tls://host:port.\n";
const std::string TLS_BY_SCHEME =
    "  Verified TLS, as the server's stratum+ssl/stratum+tls address asks.\n";
const std::string SECONDARY_TLS_ASK = "  Use TLS encryption for the secondary server too?";

struct ServerCase {
    std::string answers;  // the server group of the script
    std::string saved;    // host, port, host2 and port2 lines of the file
    std::string tls;      // its tls and tls2 lines
    size_t refused, hints, tls_asked, tls_by_scheme;
};

const ServerCase SERVER_CASES[] = {
    {"2\nstratum+tcp://gw.example:3334\n\n\n", "host=gw.example\nport=3334\nhost2=\nport2=0\n",
     "tls=0\ntls2=0\n", 0, 0, 1, 0},
    {"2\nstratum+ssl://gw.example:443\n\n", "host=gw.example\nport=443\nhost2=\nport2=0\n",
     "tls=1\ntls2=0\n", 0, 0, 0, 1},
    {"2\n[::1]:3333\n\n\n", "host=::1\nport=3333\nhost2=\nport2=0\n", "tls=0\ntls2=0\n", 0, 0, 1,
     0},
    {"2\nSTRATUM+TLS://[2001:db8::1]:3334\n\n", "host=2001:db8::1\nport=3334\nhost2=\nport2=0\n",
     "tls=1\ntls2=0\n", 0, 0, 0, 1},
    // Refused schemes name the accepted forms; other bad answers give the hint.
    {"2\nhttp://gw.example:80\nstratum2+tcp://gw:1\nstratum+tcp://gw\nstratum+tcp://[]:1\n"
     "stratum+ssl://gw:0\n[::1]\ngw:1\n\n\n",
     "host=gw\nport=1\nhost2=\nport2=0\n", "tls=0\ntls2=0\n", 2, 4, 1, 0},
    // The secondary server's scheme decides for it alone.
    {"2\ngw:1\n\ny\nstratum+ssl://b.example:2\n", "host=gw\nport=1\nhost2=b.example\nport2=2\n",
     "tls=0\ntls2=1\n", 0, 0, 1, 1},
    {"2\nstratum+tls://gw:1\ny\nftp://b:2\nb:2\n\n", "host=gw\nport=1\nhost2=b\nport2=2\n",
     "tls=1\ntls2=1\n", 1, 0, 1, 1},  // a plain secondary is asked, TLS by default
};

TEST_F(Wizard, ServerAnswersTakePastedPoolUrls)
{
    for (const ServerCase &c : SERVER_CASES) {
        Script s;
        s.server = c.answers;
        RunResult r = run(s.text());
        std::string file = read_text(file_);
        EXPECT_EQ(r.status, 0) << c.answers << r.err;
        EXPECT_NE(file.find(c.saved), std::string::npos) << c.answers << file;
        EXPECT_NE(file.find(c.tls), std::string::npos) << c.answers << file;
        EXPECT_EQ(count_of(r.out, REFUSED), c.refused) << c.answers << r.out;
        EXPECT_EQ(count_of(r.out, SERVER_HINT) + count_of(r.out, "  Please enter it as host:port.\n"),
                  c.hints)
            << c.answers << r.out;
        EXPECT_EQ(count_of(r.out, TLS_ASK) + count_of(r.out, SECONDARY_TLS_ASK), c.tls_asked)
            << c.answers << r.out;
        EXPECT_EQ(count_of(r.out, TLS_BY_SCHEME), c.tls_by_scheme) << c.answers << r.out;
    }
}

}  // namespace

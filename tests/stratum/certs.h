// Certificates made at test time with the openssl command: a test CA and
// server certificates for the identity cases of the TLS client.
#pragma once
#include <string>

struct TestCerts {
    std::string dir;        // empty when the openssl command failed
    std::string ca;         // the test CA certificate (PEM)
    // Each server certificate X has dir/X.crt and dir/X.key:
    //   good      signed by the CA for localhost, 127.0.0.1 and ::1
    //   other     signed by the CA for other.example only
    //   partial   signed by the CA for w*.pool.test (a partial wildcard)
    //   whole     signed by the CA for *.pool.test (a whole-label wildcard)
    //   untrusted self-signed for localhost, 127.0.0.1 and ::1
    std::string crt(const std::string &name) const { return dir + "/" + name + ".crt"; }
    std::string key(const std::string &name) const { return dir + "/" + name + ".key"; }
};

// Made once per test process.
const TestCerts &test_certs();

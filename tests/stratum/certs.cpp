/*
 * Runs one openssl shell script in a fresh temporary directory and hands out the paths of what it
 * made. The work happens on the first call of test_certs(), later calls return the same object,
 * and the directory is deleted at process exit.
 */
#include "stratum/certs.h"

#include <filesystem>

#include "support/process.h"

namespace {

// One shell script, so the whole set is made by a single child process.
const char CERT_SCRIPT[] = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
key ca
openssl req -x509 -new -key ca.key -out ca.crt -days 2 -subj "/CN=korvalune test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
signed() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
}
signed good "DNS:localhost,IP:127.0.0.1,IP:::1"
signed other "DNS:other.example"
signed partial "DNS:w*.pool.test"
signed whole "DNS:*.pool.test"
key untrusted
openssl req -x509 -new -key untrusted.key -out untrusted.crt -days 2 -subj "/CN=untrusted" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
)";

TestCerts make_certs()
{
    TestCerts c;
    std::string dir = make_temp_dir();
    // With sh -c the word after the script becomes $0, so "certs" fills that place and dir arrives
    // as $1, where the script changes to.
    RunResult r = run_program({"/bin/sh", "-c", CERT_SCRIPT, "certs", dir});
    // The script runs under set -e, so a failed step generally ends it with a non-zero status;
    // callers then see an empty dir.
    if (r.status != 0 || dir.empty())
        return c;
    c.dir = dir;
    c.ca = dir + "/ca.crt";
    return c;
}

}  // namespace

const TestCerts &test_certs()
{
    // Made on first use, removed when the test process ends.
    static const struct Made {
        TestCerts certs = make_certs();
        ~Made()
        {
            // An empty dir means the making failed, so no path is known here to remove.
            if (!certs.dir.empty())
                std::filesystem::remove_all(certs.dir);
        }
    } made;
    return made.certs;
}

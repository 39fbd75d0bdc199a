/*
 * Feeds all inputs as lines to one Python process and reads back a pair of digests for each, in
 * order, so callers can match results to inputs by index.
 */
#include "hashing/hashlib_ref.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/process.h"

std::vector<Reference> hashlib_digests(const std::vector<std::string> &hex_inputs)
{
    // An empty input becomes an empty line, which Python decodes to zero bytes and still answers.
    std::string lines;
    for (const std::string &hex : hex_inputs)
        lines += hex + "\n";
    RunResult r = run_program(
        {PYTHON3_BIN, "-c",
         "import hashlib, sys\n"
         "for line in sys.stdin:\n"
         "    one = hashlib.sha256(bytes.fromhex(line.strip())).digest()\n"
         "    print(one.hex(), hashlib.sha256(one).hexdigest())\n"},
        lines);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Reference> refs;
    std::istringstream out(r.out);
    Reference ref;
    while (out >> ref.sha256 >> ref.dsha)
        refs.push_back(ref);
    EXPECT_EQ(refs.size(), hex_inputs.size());
    // After a failed run this pads the list with empty digests, so callers that index by input
    // stay in range; the mismatch is already recorded.
    refs.resize(hex_inputs.size());
    return refs;
}

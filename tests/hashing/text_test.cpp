/*
 * Runs printable_copy and parse_port over tables of inputs, covering escapes, tight buffers and a
 * null source for the first, and range limits and malformed text for the second.
 */
#include "hashing/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The size is the capacity passed to the call and includes the terminator, so size 4 leaves room
// for "abc".
struct PrintableCase {
    const char *in;
    size_t size;
    const char *out;
};

// With size 6, "ab", a four-character escape and the terminator would need 7, so the escape is
// dropped whole. The "\x9b" literal is split because a hex escape would swallow the following "2".
const PrintableCase PRINTABLE_CASES[] = {
    {"job-1 ok", 64, "job-1 ok"},
    {"\x1b]0;pwn\x07\x1b[2J", 64, "\\x1b]0;pwn\\x07\\x1b[2J"},
    {"line\r\nnext\x7f", 64, "line\\x0d\\x0anext\\x7f"},
    {"\xc2\x9b" "2J \x9d", 64, "\\xc2\\x9b2J \\x9d"},  // C1 CSI as UTF-8 and raw
    {"ab\x1b", 6, "ab"},                             // the escape does not fit whole
    {"abcdef", 4, "abc"},
};

TEST(Printable, EscapesEveryByteThatIsNotPrintableAscii)
{
    for (const PrintableCase &c : PRINTABLE_CASES) {
        char out[64];
        printable_copy(out, c.size, c.in);
        EXPECT_STREQ(out, c.out) << "input of " << std::string(c.in).size() << " bytes";
    }
}

TEST(Printable, NullSourceIsEmpty)
{
    // The buffer starts non-empty, so the test fails if nothing is written.
    char out[8] = "x";
    printable_copy(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "");
}

struct PortCase {
    const char *text;
    int ok;
    int port;
};

// 69869 is 65536 + 4333 and would look valid if cut to 16 bits. The last text is too large for a
// 32-bit int.
const PortCase PORT_CASES[] = {
    {"1", 1, 1},        {"3333", 1, 3333}, {"65535", 1, 65535}, {"0", 0, 0},
    {"65536", 0, 0},    {"69869", 0, 0},   {"", 0, 0},          {"abc", 0, 0},
    {"-5", 0, 0},       {"+5", 0, 0},      {"33 ", 0, 0},       {"99999999999999", 0, 0},
};

TEST(Port, OnlyWholeNumbersFromOneTo65535)
{
    for (const PortCase &c : PORT_CASES) {
        // The value -1 is not a port in the table, so any write on refusal shows.
        int port = -1;
        EXPECT_EQ(parse_port(c.text, &port), c.ok) << '"' << c.text << '"';
        // A refused text leaves the port as it was.
        EXPECT_EQ(port, c.ok ? c.port : -1) << '"' << c.text << '"';
    }
}

}  // namespace

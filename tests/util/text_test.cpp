/*
 * Runs text helpers over tables of inputs and expected results: escaping for display, reading
 * ports and numbers, removing whitespace and copying into bounded fields. Many checks fill the
 * destination with a marker first (-1, -7 or 'Z'), so that a value left alone can be told from one
 * written, and a byte written past the end shows.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// size is the room the function is told it has, terminator included; it may not exceed the 64
// bytes of the test's buffer.
struct PrintableCase {
    const char *in;
    size_t size;
    const char *out;
};

// An escape takes four characters, so "ab" with one needs 4 + 2 + 1 = 7 bytes and a size of 6
// drops it whole. The literal after \x9b is split because the compiler would take the following 2
// as another hex digit.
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
    // The "x" makes a call that returns without writing fail the test.
    char out[8] = "x";
    printable_copy(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "");
}

struct PortCase {
    const char *text;
    int ok;
    int port;
};

// 65536 and 69869 would pass as 0 and 4333 if cut to 16 bits, and the last row is too large for a
// 32-bit int. A sign is refused even when the number is in range.
const PortCase PORT_CASES[] = {
    {"1", 1, 1},        {"3333", 1, 3333}, {"65535", 1, 65535}, {"0", 0, 0},
    {"65536", 0, 0},    {"69869", 0, 0},   {"", 0, 0},          {"abc", 0, 0},
    {"-5", 0, 0},       {"+5", 0, 0},      {"33 ", 0, 0},       {"99999999999999", 0, 0},
};

TEST(Port, OnlyWholeNumbersFromOneTo65535)
{
    for (const PortCase &c : PORT_CASES) {
        int port = -1;
        EXPECT_EQ(parse_port(c.text, &port), c.ok) << '"' << c.text << '"';
        // A refused text leaves the port as it was.
        EXPECT_EQ(port, c.ok ? c.port : -1) << '"' << c.text << '"';
    }
}

struct WholeCase {
    const char *text;
    NumberRead read;
    long value;  // what *value holds afterwards; -7 = untouched
};

// With bounds 1 and 256, both allowed, a number outside them stores the nearer bound: 999 gives
// 256 and -3 gives 1. This holds for texts too long for a 64-bit long as well. Text that is not
// wholly a number stores nothing, even when it starts with one, as "4x" does.
const WholeCase WHOLE_CASES[] = {
    {"4", NUMBER_OK, 4},           {"+4", NUMBER_OK, 4},        {"1", NUMBER_OK, 1},
    {"256", NUMBER_OK, 256},       {"0", NUMBER_BELOW, 1},      {"-3", NUMBER_BELOW, 1},
    {"999", NUMBER_ABOVE, 256},    {"99999999999999999999", NUMBER_ABOVE, 256},
    {"-99999999999999999999", NUMBER_BELOW, 1},
    {"", NUMBER_NONE, -7},         {"abc", NUMBER_NONE, -7},    {"4x", NUMBER_NONE, -7},
    {" 4", NUMBER_NONE, -7},       {"4 ", NUMBER_NONE, -7},     {"-", NUMBER_NONE, -7},
    {"0x10", NUMBER_NONE, -7},     {"2.0", NUMBER_NONE, -7},
};

TEST(Number, WholeNumbersAreTheTextAndNothingElse)
{
    for (const WholeCase &c : WHOLE_CASES) {
        long v = -7;
        EXPECT_EQ(read_whole_number(c.text, 1, 256, &v), c.read) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

struct DecimalCase {
    const char *text;
    NumberRead read;
    double value;
};

// strtod alone would accept "inf", "nan", "0x1p3" and " 1", all of which must be refused here.
// 1e999 is beyond a double but is still a well-formed number, so it reads as above the range and
// stores the bound, 1e9.
const DecimalCase DECIMAL_CASES[] = {
    {"0.5", NUMBER_OK, 0.5},      {"16384", NUMBER_OK, 16384}, {"1e-3", NUMBER_OK, 0.001},
    {".5", NUMBER_OK, 0.5},       {"5.", NUMBER_OK, 5},        {"+2E+2", NUMBER_OK, 200},
    {"0", NUMBER_OK, 0},          {"-1", NUMBER_BELOW, 0},     {"1e999", NUMBER_ABOVE, 1e9},
    {"inf", NUMBER_NONE, -7},     {"nan", NUMBER_NONE, -7},    {"0x1p3", NUMBER_NONE, -7},
    {"", NUMBER_NONE, -7},        {".", NUMBER_NONE, -7},      {"1e", NUMBER_NONE, -7},
    {"1.5.2", NUMBER_NONE, -7},   {" 1", NUMBER_NONE, -7},     {"abc", NUMBER_NONE, -7},
};

TEST(Number, DecimalsAreWrittenAsAPersonWritesThem)
{
    for (const DecimalCase &c : DECIMAL_CASES) {
        double v = -7;
        EXPECT_EQ(read_decimal_number(c.text, 0, 1e9, &v), c.read) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(v, c.value) << '"' << c.text << '"';
    }
}

// The bounds go in as text and come back in the message as given; a text that is no number
// mentions neither.
TEST(Number, TheReasonNamesTheBound)
{
    char why[32];
    number_read_why(NUMBER_ABOVE, "1", "256", why, sizeof why);
    EXPECT_STREQ(why, "above 256");
    number_read_why(NUMBER_BELOW, "1", "256", why, sizeof why);
    EXPECT_STREQ(why, "below 1");
    number_read_why(NUMBER_NONE, "1", "256", why, sizeof why);
    EXPECT_STREQ(why, "not a number");
}

// Hex payloads and header lines are read with whitespace anywhere in them;
// only the four whitespace bytes go, a NUL among them stays.
TEST(Whitespace, EveryBlankGoesWhereverItStands)
{
    // The explicit lengths keep the NUL inside the strings: four bytes go in, the space goes,
    // three remain. Vertical tab and form feed stay, though isspace would count them as blanks.
    const struct {
        std::string in, out;
    } CASES[] = {
        {" 0a\t1b\r\n2c ", "0a1b2c"},
        {"", ""},
        {" \t\r\n", ""},
        {std::string("a\0 b", 4), std::string("a\0b", 3)},
        {"a\vb\fc", "a\vb\fc"},
    };
    for (const auto &c : CASES) {
        // When nothing is removed, n equals the input length and the terminator must replace the
        // '!'; a missing terminator would leave that mark to be found.
        std::string text = c.in + '!';  // room for the terminator after len bytes
        size_t n = strip_whitespace(text.data(), c.in.size());
        EXPECT_EQ(std::string(text.data(), n), c.out) << c.in;
        EXPECT_EQ(text[n], '\0') << c.in;
    }
}

TEST(SafeCopy, CutsAndAlwaysTerminates)
{
    // size counts the terminator, so 128 keeps at most 127 characters, "host" just fits into 5,
    // and a size of 1 leaves room for the NUL alone.
    struct {
        std::string src;
        size_t size;
        std::string kept;
    } cases[] = {
        {std::string(200, 'a'), 128, std::string(127, 'a')},
        {std::string(127, 'b'), 128, std::string(127, 'b')},
        {"", 128, ""},
        {"host", 5, "host"},
        {"hosts", 5, "host"},
        {"x", 1, ""},
    };
    for (auto &c : cases) {
        // Two bytes more than the largest size, so that dst[c.size] is always inside the array and
        // still holds 'Z' unless the copy ran over.
        char dst[130];
        memset(dst, 'Z', sizeof dst);
        safe_copy(dst, c.size, c.src.c_str());
        EXPECT_EQ(std::string(dst), c.kept) << c.src.size() << " into " << c.size;
        EXPECT_EQ(dst[c.size], 'Z') << "wrote past the field";
    }
}

}  // namespace

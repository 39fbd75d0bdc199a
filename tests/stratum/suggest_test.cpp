// The suggested difficulty as the command line takes it: positive, finite
// decimal numbers only, anything else refused with one line and status 2.
#include <gtest/gtest.h>

#include <string>

#include "stratum/suggest.h"
#include "support/process.h"

namespace {

// Accepted spellings include a missing leading zero and an exponent with either case of e.
const struct {
    const char *text;
    double value;
} VALID[] = {
    {"16384", 16384}, {"1", 1}, {"0.5", 0.5}, {".25", 0.25}, {"1e-3", 0.001}, {"2E+2", 200},
};

// Malformed means that the text is not a plain decimal number, which covers hex, inf and nan even
// though strtod would take them. Out of range means a well-formed number with an unusable value:
// 1e999 overflows a double and 1e-999 underflows to zero.
const struct {
    const char *text;
    SuggestParse result;
} INVALID[] = {
    {"", SUGGEST_MALFORMED},       {"abc", SUGGEST_MALFORMED},
    {"0x10", SUGGEST_MALFORMED},   {"inf", SUGGEST_MALFORMED},
    {"nan", SUGGEST_MALFORMED},    {"1,5", SUGGEST_MALFORMED},
    {" 1", SUGGEST_MALFORMED},     {"1 ", SUGGEST_MALFORMED},
    {"1e", SUGGEST_MALFORMED},     {"--", SUGGEST_MALFORMED},
    {"0", SUGGEST_OUT_OF_RANGE},   {"-1", SUGGEST_OUT_OF_RANGE},
    {"0.000", SUGGEST_OUT_OF_RANGE}, {"1e999", SUGGEST_OUT_OF_RANGE},
    {"1e-999", SUGGEST_OUT_OF_RANGE},
};

TEST(Suggest, PositiveFiniteDecimalsOnly)
{
    for (const auto &c : VALID) {
        double v = -1;
        EXPECT_EQ(parse_suggested_difficulty(c.text, &v), SUGGEST_OK) << c.text;
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
    for (const auto &c : INVALID) {
        // -1 can't be a parsed result, so finding it unchanged afterwards shows that a refusal
        // leaves the output alone.
        double v = -1;
        EXPECT_EQ(parse_suggested_difficulty(c.text, &v), c.result) << "\"" << c.text << "\"";
        EXPECT_EQ(v, -1) << c.text;
    }
}

// Runs the whole program, because the exit status and the exact message are part of what is
// checked. The escape byte must come back as the visible text \x1b, so that a bad value can't send
// control codes to the terminal.
TEST(Suggest, RefusedValueEndsTheRunWithOneLine)
{
    const struct {
        const char *value;
        const char *line;
    } cases[] = {
        {"abc", "error: --suggest-difficulty expects a positive decimal number such as 16384 or "
                "0.5, not \"abc\"\n"},
        {"\x1b[2J", "error: --suggest-difficulty expects a positive decimal number such as 16384 "
                    "or 0.5, not \"\\x1b[2J\"\n"},
        {"0", "error: --suggest-difficulty 0 is out of range: it must be above 0 and finite\n"},
        {"1e400", "error: --suggest-difficulty 1e400 is out of range: it must be above 0 and "
                  "finite\n"},
    };
    for (const auto &c : cases) {
        // Nothing listens there: a run that got past the option would retry for good.
        RunResult r = run_korvalune(
            {"--url", "127.0.0.1:1", "--worker", "w.1", "--suggest-difficulty", c.value});
        EXPECT_EQ(r.status, 2) << c.value;
        // Full equality also rules out any further line on standard error.
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace

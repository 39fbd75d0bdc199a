#include "util/line_input.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A stream over a text that counts what was taken from it.
struct TextStream {
    std::string text;
    size_t taken = 0;
};

int next_text_byte(void *stream, char *c)
{
    auto *s = static_cast<TextStream *>(stream);
    if (s->taken == s->text.size())
        return 0;
    *c = s->text[s->taken++];
    return 1;
}

struct LineCase {
    const char *text;
    int cap;
    const char *first;  // what the first read stores
    size_t taken;       // bytes taken from the stream by it
};

const LineCase LINE_CASES[] = {
    {"PAUSE\nSTOP\n", 256, "PAUSE\n", 6},  // not one byte past the line feed
    {"\nrest", 256, "\n", 1},               // an empty line is still a line
    {"abcdefgh\n", 5, "abcd", 4},           // a long line is read in pieces
    {"no end", 256, "no end", 6},           // the last line needs no line feed
    {"", 256, "", 0},
};

TEST(LineInput, ReadsOneLineAndNothingBeyondIt)
{
    for (const LineCase &c : LINE_CASES) {
        TextStream s{c.text};
        char buf[256];
        int n = read_line_bytewise(buf, c.cap, next_text_byte, &s);
        EXPECT_STREQ(buf, c.first) << c.text;
        EXPECT_EQ(n, int(std::string(c.first).size())) << c.text;
        EXPECT_EQ(s.taken, c.taken) << c.text;
    }
}

TEST(LineInput, TheNextReadStartsWhereTheLastEnded)
{
    TextStream s{"abcdefgh\nGO\n"};
    char buf[5];
    std::string pieces;
    while (read_line_bytewise(buf, sizeof buf, next_text_byte, &s))
        pieces += std::string(buf) + "|";
    EXPECT_EQ(pieces, "abcd|efgh|\n|GO\n|");
}

}  // namespace

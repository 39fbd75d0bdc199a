// Share verdict lines with their round-trip times, for comparing them with
// fixed texts: "(12 ms)" becomes "(N ms)".
#pragma once
#include <cctype>
#include <string>

// text with every "(<digits> ms)" written as "(N ms)".
inline std::string ms_as_n(const std::string &text)
{
    std::string out;
    size_t at = 0;
    for (size_t open; (open = text.find('(', at)) != std::string::npos;) {
        size_t digits = open + 1;
        while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits])))
            digits++;
        bool timed = digits > open + 1 && text.compare(digits, 4, " ms)") == 0;
        out += text.substr(at, open - at) + (timed ? "(N" : "(");
        at = timed ? digits : open + 1;
    }
    return out + text.substr(at);
}

// The first round-trip time shown in text, or -1 when it shows none.
inline long first_ms(const std::string &text)
{
    size_t n = ms_as_n(text).find("(N ms)");
    return n == std::string::npos ? -1 : std::stol(text.substr(n + 1));
}

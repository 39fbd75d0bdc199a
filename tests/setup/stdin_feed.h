// Runs a piece of the setup in this process with standard input fed from a
// pipe and standard output captured, keeping what it left unread.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

struct Fed {
    int result;
    std::string out;   // what was printed on standard output
    std::string rest;  // standard input left unread
};

inline Fed feed(const std::string &input, const std::function<int()> &ask)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // Answers stay far below the pipe's capacity, so this write never blocks.
    EXPECT_EQ(write(p[1], input.data(), input.size()), ssize_t(input.size()));
    close(p[1]);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    testing::internal::CaptureStdout();
    Fed f;
    f.result = ask();
    f.out = testing::internal::GetCapturedStdout();
    char buf[256];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
        f.rest.append(buf, size_t(n));
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    return f;
}

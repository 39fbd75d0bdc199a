// What the program prints about itself: its name line, its version, and
// the usage text's fixed launch forms and the layout of its option lines
// (the lines themselves stand in the option table, beside what parses them).
#pragma once
#include "version.h"

// The program's name line, opening the usage text and the no-terminal message.
inline constexpr char BANNER[] = "Korvalune v" KORVALUNE_VERSION " (Tessaril CPU miner / Stratum v1 client)";

// The name line and the launch forms front-ends know, which open the text.
void usage_print_head();
// One line of the option list: what is typed, in the first column, and
// what it does, one line of help for each line shown; without shown, help
// is a section's title.
void usage_print_line(const char *shown, const char *help);
// Prints the version line; 0 (a diagnostic's status).
int print_version(const char *unused);

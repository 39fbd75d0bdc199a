// The questions of the guided setup: one line read from standard input,
// yes/no, numbered choice, free text with a default, and hidden free text.
#pragma once

// Reads one line (at most cap - 1 characters; the rest of a longer line is
// the next read) byte by byte from standard input, so that nothing beyond
// the line is consumed; the line end is removed. 0 at the end of input.
int wiz_read_line(char *buf, int cap);
// Asks "question [Y/n]: " until an answer starts with y or n; an empty
// answer or the end of input gives def.
int wiz_yn(const char *question, int def);
// Asks "label [def]: " until the answer is a whole number from 1 to max
// (blanks before it allowed); an empty answer or the end of input gives def
// unchecked.
int wiz_menu(const char *label, int max, int def);
// Asks "label [def]: " (or "label: " without a default) into buf; an empty
// answer takes def. 0 with an empty buf at the end of input.
int wiz_prompt(const char *label, char *buf, int cap, const char *def);
// As wiz_prompt, but a terminal does not echo the answer (put back as it
// was also when a signal ends the process); a pipe is read as usual.
int wiz_prompt_hidden(const char *label, char *buf, int cap, const char *def);
// A decimal integer as a person types it: leading blanks, a sign, the digits
// up to the first other character; 0 without digits, clamped to int.
int wiz_to_int(const char *text);

// Reading a line from a stream one byte per read: standard input is read
// first by the setup's questions and then by the live commands, and neither
// may take a byte of what the other is to read.
#pragma once

// Gives the next byte of the stream in *c: 1, or 0 at its end.
using NextByte = int (*)(void *stream, char *c);

// Reads up to and including a line feed, or cap - 1 bytes when the line is
// longer (the rest is the next read), into buf and terminates it. Returns
// the number of bytes stored; 0 at the end of the stream with nothing read.
int read_line_bytewise(char *buf, int cap, NextByte next, void *stream);

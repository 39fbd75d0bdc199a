// Live control: PAUSE, RESUME, STOP, RESTART and THREADS n read from
// standard input while mining, each turned into one control flag, and HELP;
// every command, refused or not, gets one [ctrl] line.
#pragma once

// Acts on one command line (trailing CR/LF are removed here) and prints its message.
void ctrl_handle_line(char *line);
// Control thread body: reads commands until standard input ends; returns null.
void *ctrl_reader_fn(void *arg);
// From now on SIGINT, SIGTERM and STOP on standard input request a stop
// (g_stop); starts the control thread, which reads the commands.
void ctrl_start();
// Sends SIGINT and SIGTERM to handler, without restarting the call they
// interrupt, so a sleep or a read ends at once.
void on_stop_signals(void (*handler)(int));

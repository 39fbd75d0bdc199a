// Lines about one session of a run that holds several open side by side:
// the thread that serves them names the session it is handling, and every
// such line it prints opens with "[session N] ". A run of one names none,
// so its lines are printed exactly as they always were.
#pragma once

// The session this thread's lines are about from now on, 1..N; 0 for none.
// Written by the thread itself only (the loop that serves the sessions).
void session_line_tag(int session);
// Prints one line, formatted as printf does, to standard error after this
// thread's session tag; the tag and the line go out together.
void session_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

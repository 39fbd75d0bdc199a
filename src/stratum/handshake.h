// The subscribe/authorize handshake that turns a fresh connection into a
// mining session: extranonce1, extranonce2 size, worker authorization.
#pragma once

// 1 when subscribed and authorized on the connection of slot, else 0.
int do_subscribe_authorize(int slot, const char *worker, const char *password);

// Lines the pool sent during the handshake besides its two answers (such as
// the first difficulty and job), at most this many, kept in order for the
// reader thread to dispatch before anything else.
inline constexpr int HANDSHAKE_EARLY_MAX = 64;
int handshake_early_count();
// Line i (0 = oldest) of the last handshake, NUL-terminated; returns its length.
int handshake_early_line(int i, const char **line);

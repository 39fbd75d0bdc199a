// The subscribe/authorize handshake that turns a fresh connection into a
// mining session: extranonce1, extranonce2 size, worker authorization.
#pragma once

// 1 when subscribed and authorized on the connection of slot, else 0.
int do_subscribe_authorize(int slot, const char *worker, const char *password);

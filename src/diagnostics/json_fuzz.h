// The JSON fuzz harness: replays a corpus of length-prefixed cases through
// the JSON reader and the notification parser under a per-case watchdog.
#pragma once

// Runs the corpus at path and returns the exit status.
int json_fuzz_file(const char *path);

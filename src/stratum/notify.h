// Turns one mining.notify line into a checked Job; every bound is tested
// before any copy, and any bad field leaves the job marked invalid.
#pragma once

#include "mining/state.h"

// Parses len bytes of line into out; out->valid says whether it may be installed.
void parse_notify_json(const char *line, int len, Job *out);

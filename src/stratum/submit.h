// Share submission: one mining.submit line per found share.
#pragma once

#include "mining/share_queue.h"

// Sends the share to the pool of the current session.
void submit_found(const FoundShare &share);

// Share submission: one mining.submit line per found share.
#pragma once

#include "mining/share_queue.h"
#include "stratum/pool_session.h"

// Sends the share on the connection of s, under the session's login.
void submit_found(PoolSession *s, const FoundShare &share);

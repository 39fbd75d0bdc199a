// Share submission: one mining.submit line per found share.
#pragma once

#include "mining/share_queue.h"
#include "stratum/pool_session.h"

// 1 when the pool can take the share's header: every bit it rolled lies in
// the mask the pool grants now. One rolled under a mask since narrowed or
// withdrawn would only be rejected.
int share_fits_version_grant(const PoolSession *s, const FoundShare &share);
// Sends the share on the connection of s, under the session's login, noted
// among the session's open submissions; returns the id it carries.
int64_t submit_found(PoolSession *s, const FoundShare &share);
// Sends share with id, which the caller has noted, and not among the
// session's submissions; the sixth parameter carries *bits when bits is
// given, else what submit_found would send.
void submit_with_id(PoolSession *s, const FoundShare &share, int64_t id, const uint32_t *bits);

#include "mining/share_memory.h"

#include <cstring>

namespace {

FoundShare g_remembered[SHARE_MEMORY_PLACES];
int g_remembered_count = 0;
int g_next_place = 0;

bool same_share(const FoundShare &a, const FoundShare &b)
{
    return a.nonce == b.nonce && a.lane == b.lane && a.version_bits == b.version_bits && !strcmp(a.job_id, b.job_id) &&
           !strcmp(a.en2_hex, b.en2_hex) && !strcmp(a.ntime_hex, b.ntime_hex);
}

}  // namespace

int share_submitted_before(const FoundShare &share)
{
    for (int i = 0; i < g_remembered_count; i++)
        if (same_share(g_remembered[i], share))
            return 1;
    // With all 4096 places filled, the next new share overwrites place 0, the oldest; a repeat
    // returns above and takes no place.
    g_remembered[g_next_place] = share;
    g_next_place = (g_next_place + 1) % SHARE_MEMORY_PLACES;
    if (g_remembered_count < SHARE_MEMORY_PLACES)
        g_remembered_count++;
    return 0;
}

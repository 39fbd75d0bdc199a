// The sessions a run mines in, as the monitoring API, the metrics, the
// history and the end-of-run summary list them: handed over by whoever runs
// them, read by those at any time.
#pragma once
#include "stratum/session_record.h"

struct SessionList {
    SessionRecord *const *records;  // in the order their numbers go
    int count;                      // at least 1
};

// Lists the count records of sessions from now on (none: the run of one's
// record, which is listed until then). The list and its records must stay
// until the process ends, as the API's thread may be reading them.
void monitor_sessions_set(SessionRecord *const *sessions, int count);
SessionList monitor_sessions();
// Sessions of the list that are connected now; on endpoint slot only, or on
// any when slot is -1.
int monitor_sessions_connected(int slot);

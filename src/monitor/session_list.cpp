#include "monitor/session_list.h"

#include <mutex>

namespace {

SessionRecord *const g_lone[] = {&g_session_record};

std::mutex g_list_lock;  // guards g_list; never held with another lock
// Written by monitor_sessions_set (the thread that starts the sessions).
SessionList g_list = {g_lone, 1};

}  // namespace

void monitor_sessions_set(SessionRecord *const *sessions, int count)
{
    std::lock_guard<std::mutex> hold(g_list_lock);
    g_list = count > 0 && sessions ? SessionList{sessions, count} : SessionList{g_lone, 1};
}

SessionList monitor_sessions()
{
    std::lock_guard<std::mutex> hold(g_list_lock);
    return g_list;
}

int monitor_sessions_connected(int slot)
{
    SessionList list = monitor_sessions();
    int n = 0;
    for (int i = 0; i < list.count; i++) {
        const SessionRecord *r = list.records[i];
        n += r->connected.load() && (slot < 0 || r->slot.load() == slot);
    }
    return n;
}

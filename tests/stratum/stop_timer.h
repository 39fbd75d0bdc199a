// Helpers for tests of waits: how long a call took, a stop request (g_stop)
// raised from another thread after a delay, and waiting for a condition.
#pragma once
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mining/state.h"
#include "stratum/net.h"

// The longest a wait that should end within a second or so may take on a
// loaded machine or a sanitizer build before a test calls it a hang. Tests
// that use it make the wait they guard against far longer (ten minutes), so
// a fault still shows and a slow machine never fails a sound build.
inline constexpr double HANG_S = 60;

// Seconds that fn() took.
template <class F>
double seconds_taken(F fn)
{
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets g_stop, which the transport watches, after ms milliseconds; joins and
// clears it again when destroyed.
class StopAfter {
public:
    explicit StopAfter(int ms)
    {
        net_watch_stop(&g_stop);
        thread_ = std::thread([ms] {
            usleep(useconds_t(ms) * 1000);
            g_stop.store(1);
        });
    }
    ~StopAfter()
    {
        thread_.join();
        g_stop.store(0);
    }

private:
    std::thread thread_;
};

// True once pred() holds, checked every 5 ms for up to timeout_s seconds.
template <class P>
bool wait_until(P pred, double timeout_s = 15)
{
    for (double waited = 0; waited < timeout_s; waited += 0.005) {
        if (pred())
            return true;
        usleep(5000);
    }
    return pred();
}

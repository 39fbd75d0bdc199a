// Helpers for tests of bounded waits: how long a call took, and a stop
// request (g_stop) raised from another thread after a delay.
#pragma once
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mining/state.h"

// Seconds that fn() took.
template <class F>
double seconds_taken(F fn)
{
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets g_stop after ms milliseconds; joins and clears it again when destroyed.
class StopAfter {
public:
    explicit StopAfter(int ms) : thread_([ms] {
        usleep(useconds_t(ms) * 1000);
        g_stop.store(1);
    }) {}
    ~StopAfter()
    {
        thread_.join();
        g_stop.store(0);
    }

private:
    std::thread thread_;
};

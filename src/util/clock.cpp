#include "util/clock.h"

#include <chrono>

namespace {

std::chrono::steady_clock::duration since_start()
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

}  // namespace

int64_t monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_start()).count();
}

double monotonic_s()
{
    return std::chrono::duration<double>(since_start()).count();
}

int64_t monotonic_whole_s()
{
    return std::chrono::duration_cast<std::chrono::seconds>(since_start()).count();
}

int64_t monotonic_deadline_ms(int seconds)
{
    return monotonic_ms() + 1000 * int64_t(seconds);
}

double per_second(uint64_t count, double seconds)
{
    return seconds > 0 ? double(count) / seconds : 0;
}

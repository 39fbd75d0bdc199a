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

double per_second(uint64_t count, double seconds)
{
    return seconds > 0 ? double(count) / seconds : 0;
}

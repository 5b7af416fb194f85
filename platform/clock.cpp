/*
 * Provides two clocks: a process-wide steady clock whose SleepFor really sleeps, and a manual
 * clock whose time sits behind one mutex and moves only through Advance, which SleepFor calls
 * instead of waiting.
 */
#include "platform/clock.h"

#include <thread>

namespace zelpro::platform {

namespace {

class SteadyClock final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    void SleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

Clock& SystemClock()
{
    static SteadyClock clock;
    return clock;
}

Clock::TimePoint ManualClock::Now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::SleepFor(std::chrono::milliseconds duration)
{
    Advance(duration);
}

void ManualClock::Advance(std::chrono::milliseconds duration)
{
    std::lock_guard lock(mutex_);
    now_ += duration;
}

} // namespace zelpro::platform

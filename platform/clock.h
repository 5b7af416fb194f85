#pragma once
// Time as the engine and the simulated host see it. Long waits (reconnects,
// erase pauses, simulated latency) go through a Clock so tests can make them free.

#include <chrono>
#include <mutex>

namespace zelpro::platform {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    // Blocks the calling thread for `duration` of this clock's time. Any thread.
    virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

// The real steady clock; SleepFor really sleeps.
Clock& SystemClock();

// A clock that only moves when told to or when someone sleeps on it: SleepFor
// advances the time at once, so a 60 s wait costs nothing. Thread-safe.
class ManualClock : public Clock {
public:
    TimePoint Now() const override;
    void SleepFor(std::chrono::milliseconds duration) override;
    void Advance(std::chrono::milliseconds duration);

private:
    mutable std::mutex mutex_;
    TimePoint now_{};
};

} // namespace zelpro::platform

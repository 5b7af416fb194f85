#pragma once
// A clock for tests: time moves only when someone sleeps on it or the test
// advances it, so long waits cost nothing, and every sleep is recorded and can
// be watched (an operator pressing Abort during the third pause).

#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace zelpro::testing_support {

class ObservedClock final : public platform::Clock {
public:
    TimePoint Now() const override { return inner_.Now(); }
    void SleepFor(std::chrono::milliseconds duration) override
    {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
        }
        if (onSleep)
            onSleep(duration);
        inner_.SleepFor(duration);
    }
    void Advance(std::chrono::milliseconds duration) { inner_.Advance(duration); }

    // Every sleep since the start or the last Forget, in order.
    std::vector<std::chrono::milliseconds> Sleeps() const
    {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    int SleepsOf(std::chrono::milliseconds duration) const
    {
        std::lock_guard lock(mutex_);
        return int(std::count(sleeps_.begin(), sleeps_.end(), duration));
    }
    void Forget()
    {
        std::lock_guard lock(mutex_);
        sleeps_.clear();
    }

    // Called on the sleeping thread before the time moves; set it while no one sleeps.
    std::function<void(std::chrono::milliseconds duration)> onSleep;

private:
    platform::ManualClock inner_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

} // namespace zelpro::testing_support

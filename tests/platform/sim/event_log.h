#pragma once
// Records the events a device tree delivers, from any thread, as "+disk PATH",
// "-cdrom PATH" and so on, in the order they came.

#include "platform/device_tree.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace zelpro::platform::testing_support {

class EventLog {
public:
    DeviceTree::EventCallback Callback()
    {
        return [this](const DeviceEvent& event) {
            std::lock_guard lock(mutex_);
            const char* kind = event.kind == DeviceEvent::Kind::Arrival ? "+" : "-";
            const char* cls = event.interfaceClass == InterfaceClass::CdRom ? "cdrom " : "disk ";
            events_.push_back(QLatin1String(kind) + QLatin1String(cls) + event.path);
            changed_.notify_all();
        };
    }
    std::vector<QString> Take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    // Waits for another thread (a host's timer thread) to deliver `count` events.
    bool WaitFor(size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<QString> events_;
};

} // namespace zelpro::platform::testing_support

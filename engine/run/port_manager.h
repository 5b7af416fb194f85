#pragma once
// The run controller's records: the attached ports, the ports of the current run,
// the run options and counters, the engine threads it owns and the two
// process-wide locks.
//
// Locking: `ports`, `runSet`, `claimed`, `seed`, `passCount` and the serial save
// are guarded by the port lock. The maps are reached only through calls that take
// a PortLock, so no thread (the UI thread included) can read them without holding
// it. A DevicePort pointer obtained under a PortLock is valid only while that
// lock is held: any thread holding the lock may delete the port.

#include "engine/device/device_port.h"
#include "engine/run/report_queue.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelpro {

// Process-wide, usable from before start-up until exit.
std::mutex& PortLockMutex();
// Held around a restart command and its short pause, so that devices leave and
// re-join the bus one at a time; the wait for the device runs outside it.
std::mutex& ReconnectLockMutex();

// Proof that the caller holds the port lock: the maps' accessors demand one.
class PortLock {
public:
    PortLock() : lock_(PortLockMutex()) { ++heldByThisThread_; }
    ~PortLock() { --heldByThisThread_; }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // For checks that the UI is never called with the lock held.
    static bool HeldByThisThread() { return heldByThisThread_ > 0; }

private:
    std::lock_guard<std::mutex> lock_;
    static thread_local int heldByThisThread_;
};

// How list rows follow USB locations (the Testing page's two lock boxes).
enum class PortTableMode {
    Unlocked, // rows close up when a device leaves; new locations are appended
    Locked,   // rows stay; new locations are appended
    AutoLock, // every port of the devices' hubs gets a row, in location order
};

class PortManager {
public:
    // Ordered by key as UTF-16 code units (QString's operator<): every CD-ROM
    // before every disk, disk 10 between disks 1 and 2. Workers take ports in it.
    using PortMap = std::map<QString, std::unique_ptr<DevicePort>>;
    using RunSet = std::map<QString, DevicePort*>;

    // The platform and the report queue must outlive the manager.
    PortManager(platform::Platform& platform, ReportQueue& report) : platform_(platform), report_(report) {}
    // Raises abortRun, joins every owned thread, then deletes the ports.
    ~PortManager();
    PortManager(const PortManager&) = delete;
    PortManager& operator=(const PortManager&) = delete;

    platform::Platform& Platform() const { return platform_; }
    ReportQueue& Report() const { return report_; }

    // A new port for `key` that reports its progress to the queue, stops on
    // abortRun and sends nothing once `closing` is set; not yet filed.
    std::unique_ptr<DevicePort> NewPort(const QString& key);

    // ---- ports (caller holds the port lock) --------------------------------------
    const PortMap& Ports(const PortLock&) const { return ports; }
    // Null when no port has that key.
    DevicePort* FindPort(const PortLock&, const QString& key) const;
    // Files the port under its key. A key already present keeps its port: the new
    // one is destroyed and null is returned.
    DevicePort* AddPort(const PortLock&, std::unique_ptr<DevicePort> port);
    // The one place a port leaves the manager: it is taken out of `runSet` as well,
    // then destroyed. False when no port has that key.
    bool DeletePort(const PortLock&, const QString& key);
    // Deletes every port, and with them the whole run set.
    void DeletePorts(const PortLock&);
    // Files the port held under `fromKey` under `toKey` and sets its channel's path
    // to it. When another port holds `toKey`, that one moves to `fromKey` the same
    // way (the keys swap). The run set follows. False, changing nothing, when no
    // port has `fromKey`.
    bool SwapPortKeys(const PortLock&, const QString& fromKey, const QString& toKey);

    // ---- run set (caller holds the port lock) ------------------------------------
    const RunSet& Runs(const PortLock&) const { return runSet; }
    void ClearRunSet(const PortLock&) { runSet.clear(); }
    // Adds the port filed under `key`; false when there is none.
    bool AddToRunSet(const PortLock&, const QString& key);

    // ---- engine threads (UI thread only) -----------------------------------------
    // The manager joins the thread before it is destroyed. The thread must end
    // once abortRun is raised.
    void OwnThread(std::thread thread) { workerHandles.push_back(std::move(thread)); }
    // Waits for every owned thread to end; does not raise abortRun.
    void JoinThreads();

    // ---- run options, copied from the page's controls --------------------------
    bool updateFirmware = false;
    bool partitionFormat = false;
    bool rwTest = false;
    bool copyFiles = false;
    bool snAutoIncrease = false;
    bool snRandom = false;
    bool snHex = false;
    int32_t threadCount = 0;
    std::atomic<bool> running{false};
    // Cleared when a run's threads start, set by its waiter once every worker has
    // ended: a device change after that is none of the run's own restarts.
    std::atomic<bool> workersEnded{true};
    std::atomic<bool> abortRun{false};
    int32_t passCount = 0; // guarded by the port lock
    int32_t imageOpcode = -1; // -1: the loaded image names no opcode
    uint16_t portIndexCounter = 0;
    uint16_t sequenceCounter = 0; // guarded by the port lock
    std::map<QString, int32_t> portTable; // location text -> list row
    bool recovery = false;
    std::atomic<bool> scanInProgress{false}; // set by the scan's thread, read by the UI
    // Set by the UI when the program ends: no port sends a command any more, and
    // a scan stops at its next device, leaving the rows and the port table alone.
    std::atomic<bool> closing{false};
    // Set by the UI when a lock box changes; read by every row assignment.
    std::atomic<PortTableMode> portTableMode{PortTableMode::Unlocked};
    uint32_t seed = 0; // guarded by the port lock

private:
    platform::Platform& platform_;
    ReportQueue& report_;
    PortMap ports;
    RunSet runSet; // a subset of `ports`, same pointers; owns nothing
    std::vector<std::thread> workerHandles;
};

} // namespace zelpro

/*
 * Holds the two process-wide mutexes, the per-thread count behind PortLock::HeldByThisThread, and
 * the map operations on the attached ports and the run set. Each map operation takes a PortLock
 * only as proof that the caller holds the port lock; the argument itself is never used. `ports`
 * owns each DevicePort through a unique_ptr, while `runSet` holds raw pointers to the same ports,
 * so every removal takes the run-set entry out before the port is destroyed. Teardown runs in a
 * fixed order: raise the abort flag, join the owned threads, then delete the ports.
 */
#include "engine/run/port_manager.h"

namespace zelpro {

std::mutex& PortLockMutex()
{
    // A function-local static is built on its first call, so callers running during other static
    // initialisation still get a constructed mutex.
    static std::mutex mutex;
    return mutex;
}

std::mutex& ReconnectLockMutex()
{
    static std::mutex mutex;
    return mutex;
}

// One counter per thread: each PortLock constructor raises it and its destructor lowers it.
thread_local int PortLock::heldByThisThread_ = 0;

std::unique_ptr<DevicePort> PortManager::NewPort(const QString& key)
{
    return std::make_unique<DevicePort>(platform_, key, &report_, &abortRun, &closing);
}

PortManager::~PortManager()
{
    // Threads read the maps and the ports: they must be gone before either is.
    abortRun = true;
    JoinThreads();
    // The lock is taken only after the join, because a thread still waiting for the port lock
    // could never end while the destructor held it.
    PortLock lock;
    DeletePorts(lock);
}

void PortManager::JoinThreads()
{
    for (std::thread& thread : workerHandles) {
        if (thread.joinable())
            thread.join();
    }
    workerHandles.clear();
}

DevicePort* PortManager::FindPort(const PortLock&, const QString& key) const
{
    const auto found = ports.find(key);
    return found == ports.end() ? nullptr : found->second.get();
}

DevicePort* PortManager::AddPort(const PortLock&, std::unique_ptr<DevicePort> port)
{
    if (!port)
        return nullptr;
    const QString key = port->Key();
    // try_emplace does not move from `port` when the key is already filed, so the new port is
    // still owned here and is destroyed on return.
    const auto [where, added] = ports.try_emplace(key, std::move(port));
    return added ? where->second.get() : nullptr;
}

bool PortManager::DeletePort(const PortLock&, const QString& key)
{
    const auto found = ports.find(key);
    if (found == ports.end())
        return false;
    // Erased from the run set first, so no raw pointer outlives the port.
    runSet.erase(key);
    ports.erase(found);
    return true;
}

void PortManager::DeletePorts(const PortLock& lock)
{
    // Going through DeletePort rather than clearing the map also empties the run set.
    while (!ports.empty())
        DeletePort(lock, ports.begin()->first);
}

bool PortManager::SwapPortKeys(const PortLock&, const QString& fromKey, const QString& toKey)
{
    auto from = ports.find(fromKey);
    if (from == ports.end())
        return false;
    if (fromKey == toKey)
        return true;
    // Example: swapping "A" and "B" takes A's port out, refiles B's port under "A" with path "A",
    // then files A's port under "B".
    std::unique_ptr<DevicePort> moving = std::move(from->second);
    ports.erase(from);
    auto to = ports.find(toKey);
    if (to != ports.end()) {
        std::unique_ptr<DevicePort> other = std::move(to->second);
        ports.erase(to);
        other->channel.path = fromKey;
        ports.emplace(fromKey, std::move(other));
    }
    moving->channel.path = toKey;
    ports.emplace(toKey, std::move(moving));

    // The run set holds the same pointers under the same keys.
    DevicePort* runFrom = nullptr;
    DevicePort* runTo = nullptr;
    // Both run-set entries come out before either goes back in, since emplace would keep an entry
    // already under that key.
    if (auto found = runSet.find(fromKey); found != runSet.end()) {
        runFrom = found->second;
        runSet.erase(found);
    }
    if (auto found = runSet.find(toKey); found != runSet.end()) {
        runTo = found->second;
        runSet.erase(found);
    }
    if (runFrom)
        runSet.emplace(toKey, runFrom);
    if (runTo)
        runSet.emplace(fromKey, runTo);
    return true;
}

bool PortManager::AddToRunSet(const PortLock&, const QString& key)
{
    const auto found = ports.find(key);
    if (found == ports.end())
        return false;
    // operator[] overwrites, so adding one key twice leaves a single entry.
    runSet[key] = found->second.get();
    return true;
}

} // namespace zelpro

#include "engine/run/port_manager.h"

namespace zelpro {

std::mutex& PortLockMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex& ReconnectLockMutex()
{
    static std::mutex mutex;
    return mutex;
}

PortManager::~PortManager()
{
    // Threads read the maps and the ports: they must be gone before either is.
    abortRun = true;
    JoinThreads();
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
    const auto [where, added] = ports.try_emplace(key, std::move(port));
    return added ? where->second.get() : nullptr;
}

bool PortManager::DeletePort(const PortLock&, const QString& key)
{
    const auto found = ports.find(key);
    if (found == ports.end())
        return false;
    runSet.erase(key);
    ports.erase(found);
    return true;
}

void PortManager::DeletePorts(const PortLock& lock)
{
    while (!ports.empty())
        DeletePort(lock, ports.begin()->first);
}

bool PortManager::AddToRunSet(const PortLock&, const QString& key)
{
    const auto found = ports.find(key);
    if (found == ports.end())
        return false;
    runSet[key] = found->second.get();
    return true;
}

} // namespace zelpro

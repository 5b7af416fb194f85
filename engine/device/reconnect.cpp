#include "engine/device/reconnect.h"

#include "engine/device/discovery.h"
#include "engine/device/port_table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>

namespace zelpro {
namespace {

using platform::InterfaceClass;
using namespace std::chrono_literals;

const QString kNoLetterText = QStringLiteral("No Logical Drive Letter");
const QString kNotConnectedText = QStringLiteral("Not Connected");
const QString kReadyText = QStringLiteral("Ready");

constexpr int kLetterAttempts = 10;
constexpr auto kLetterPause = 500ms;
// How often a parked port looks whether the key it waits for is free.
constexpr auto kParkedLookPause = 20ms;

// The reconnect tag is bytes 2 and 3 of one word, read where each family keeps it.
using TagWordReader = bool (*)(DeviceChannel&, std::array<uint8_t, 4>&);
struct TagSource {
    ChipFamily family;
    TagWordReader read;
};
constexpr TagSource kTagSources[] = {
    {ChipFamily::Bridge2208,
     [](DeviceChannel& channel, std::array<uint8_t, 4>& word) {
         return channel.ReadParameterWord(kTagParameterWord, word, true);
     }},
    {ChipFamily::FlashCard,
     [](DeviceChannel& channel, std::array<uint8_t, 4>& word) {
         return channel.ReadDeviceMemory(kCardTagAddress, word);
     }},
};

// Classes searched after a restart, by the image's unit count.
constexpr InterfaceClass kOneUnitClasses[] = {InterfaceClass::Disk, InterfaceClass::CdRom};
constexpr InterfaceClass kTwoUnitClasses[] = {InterfaceClass::Disk};

std::span<const InterfaceClass> ClassesForUnitCount(int unitCount)
{
    switch (unitCount) {
    case 1:
        return kOneUnitClasses;
    case 2:
        return kTwoUnitClasses;
    default:
        return {};
    }
}

QString KeyOf(const DevicePort& port)
{
    PortLock lock;
    return port.Key();
}

// A key no device ever has, unique to the port: where a port waits while the key
// its device came back under is still held by another worker's port.
QString ParkingKey(const DevicePort& port)
{
    return QStringLiteral("\\\\.\\Reconnecting#%1").arg(quintptr(&port), 0, 16);
}

// A port a worker is still taking through its steps keeps its key: its worker
// moves it itself. One whose pass has ended gives its key up like an unclaimed one.
bool HoldsKeyAgainstOthers(const DevicePort& holder)
{
    return holder.claimed && !holder.passEnded;
}

bool MatchesByTag(DeviceChannel& channel, uint16_t tag)
{
    if (tag == 0)
        return false; // no tag was given out: a cleared tag must not match
    ChipIdentity identity;
    if (!channel.IdentifyChip(identity) || identity.bootLoader)
        return false;
    const auto source = std::find_if(std::begin(kTagSources), std::end(kTagSources),
                                     [&](const TagSource& entry) { return entry.family == channel.family; });
    std::array<uint8_t, 4> word{};
    if (source == std::end(kTagSources) || !source->read(channel, word))
        return false; // other families keep no tag
    if (uint16_t(word[2] | (word[3] << 8)) != tag)
        return false;
    int16_t index = -1;
    return channel.ReadWordValue(index) && index == 0;
}

bool MatchesByIndex(DeviceChannel& channel, int16_t portIndex)
{
    if (!IsValidPortIndex(portIndex))
        return false;
    int16_t index = 0;
    return channel.ReadWordValue(index) && index == portIndex;
}

// Asks the device behind `key` through a port of its own that never enters the map.
bool IsPortsDevice(PortManager& manager, const DevicePort& port, const QString& key, bool byTag)
{
    const std::unique_ptr<DevicePort> probe = manager.NewPort(key);
    probe->channel.maxTransfer = port.channel.maxTransfer;
    return byTag ? MatchesByTag(probe->channel, port.reconnectTag) : MatchesByIndex(probe->channel, port.portIndex);
}

struct FoundDevice {
    platform::DeviceInterface interface;
    UsbStorage storage;
};

std::optional<FoundDevice> FindPortsDevice(PortManager& manager, const DevicePort& port, bool byTag,
                                           InterfaceClass interfaceClass)
{
    platform::DeviceTree& tree = manager.Platform().devices;
    const std::optional<std::vector<platform::DeviceInterface>> interfaces = tree.ListInterfaces(interfaceClass);
    if (!interfaces)
        return std::nullopt;
    for (const platform::DeviceInterface& interface : *interfaces) {
        const std::optional<UsbStorage> storage = ProbeUsbStorage(tree, interface);
        if (storage && IsPortsDevice(manager, port, storage->key, byTag))
            return FoundDevice{interface, *storage};
    }
    return std::nullopt;
}

enum class Rekeyed { Done, KeyHeld, NotFiled };

// Files the port under `newKey`. A port that holds that key and is not claimed,
// or whose pass has ended, moves to the port's old key (the keys swap). One that
// another worker is still working on is never touched: this port steps off its
// stale key instead.
Rekeyed MovePortToKey(PortManager& manager, DevicePort& port, const QString& newKey)
{
    PortLock lock;
    const QString oldKey = port.Key();
    if (manager.FindPort(lock, oldKey) != &port)
        return Rekeyed::NotFiled;
    if (oldKey == newKey)
        return Rekeyed::Done;
    const DevicePort* holder = manager.FindPort(lock, newKey);
    if (holder && HoldsKeyAgainstOthers(*holder)) {
        manager.SwapPortKeys(lock, oldKey, ParkingKey(port));
        return Rekeyed::KeyHeld;
    }
    manager.SwapPortKeys(lock, oldKey, newKey);
    return Rekeyed::Done;
}

enum class Rescan { Found, Aborted, NotFound, KeyHeld };

// `heldKey`: with KeyHeld, the key the device came back under.
Rescan RescanIn(PortManager& manager, DevicePort& port, bool byTag, InterfaceClass interfaceClass,
                const DeviceInfoSettings& settings, QString& heldKey)
{
    const std::optional<FoundDevice> found = FindPortsDevice(manager, port, byTag, interfaceClass);
    if (!found) {
        port.statusText = kNotConnectedText;
        return Rescan::NotFound;
    }
    switch (MovePortToKey(manager, port, found->storage.key)) {
    case Rekeyed::Done:
        break;
    case Rekeyed::KeyHeld:
        port.statusText = kNotConnectedText;
        heldKey = found->storage.key;
        return Rescan::KeyHeld;
    case Rekeyed::NotFiled: // not a port of the manager: nothing to move
        port.statusText = kNotConnectedText;
        return Rescan::NotFound;
    }

    platform::Platform& platform = manager.Platform();
    ReadStorageIdentity(platform.devices, port, found->interface, found->storage.deviceNumber);
    port.statusText = kReadyText;
    port.identified = false;
    ReadDeviceInfo(manager, port, settings, nullptr);
    port.driveRoot.clear();

    for (int attempt = 0; attempt < kLetterAttempts; ++attempt) {
        if (GetDriveLetterOfDisk(&port, manager, port.diskNumber)) {
            port.statusText = kReadyText; // an earlier attempt may have reported no letter
            break;
        }
        if (manager.abortRun || port.abortRequested)
            return Rescan::Aborted;
        platform.clock.SleepFor(kLetterPause);
    }
    // The device is back even when no letter came: the steps that need one ask again.
    return Rescan::Found;
}

} // namespace

bool GetDriveLetterOfDisk(DevicePort* port, PortManager& manager, int32_t diskNumber)
{
    if (!port && diskNumber < 0)
        return false;
    const QString wantedKey =
        port ? KeyOf(*port) : platform::device_ids::StoragePortKey(InterfaceClass::Disk, uint32_t(diskNumber));
    platform::Platform& platform = manager.Platform();
    const std::optional<std::vector<platform::DeviceInterface>> volumes =
        platform.devices.ListInterfaces(InterfaceClass::Volume);
    if (!volumes)
        return false;

    for (const platform::DeviceInterface& volume : *volumes) {
        if (platform.devices.GetStorageBus(volume.path) != platform::StorageBus::Usb)
            continue;
        const std::optional<uint32_t> number = platform.devices.GetDeviceNumber(volume.path);
        if (!number || PortKeyOfInterfacePath(volume.path, *number) != wantedKey)
            continue;
        DevicePort* target = port;
        if (!target) {
            PortLock lock;
            target = manager.FindPort(lock, wantedKey);
        }
        if (!target || !target->driveRoot.isEmpty())
            continue;
        // The key is a device number: once the port's device has left, the volume
        // under it belongs to the device that got the number next.
        if (target->channel.DeviceLeft())
            return false;

        const std::optional<platform::MountPoints> points = platform.mounts.QueryMountPoints(volume.path);
        if (!points)
            return false;
        target->volumeName = points->volumeName;
        target->driveRoot = points->driveRoot;
        if (target->driveRoot.isEmpty()) {
            // Choosing and binding in one step: two workers never get the same letter.
            QString root;
            if (platform.mounts.BindFreeLetter(target->volumeName, root) != platform::StorageError::None) {
                target->statusText = kNoLetterText;
                return false;
            }
            target->driveRoot = root;
        }
        // Still there now, so the volume found was its own all along.
        if (target->channel.DeviceLeft()) {
            target->driveRoot.clear();
            target->volumeName.clear();
            return false;
        }
        return true;
    }
    return false;
}

bool HasOwnDriveRoot(DevicePort& port, PortManager& manager)
{
    if (port.channel.DeviceLeft()) {
        port.driveRoot.clear();
        port.volumeName.clear();
        return false;
    }
    if (port.driveRoot.isEmpty())
        GetDriveLetterOfDisk(&port, manager, port.diskNumber);
    return !port.driveRoot.isEmpty();
}

bool FlushDriveToDevice(DevicePort& port, PortManager& manager)
{
    return HasOwnDriveRoot(port, manager)
           && manager.Platform().mounts.FlushVolume(port.driveRoot) == platform::StorageError::None;
}

bool RescanDevice(PortManager& manager, DevicePort& port, bool byTag, InterfaceClass interfaceClass,
                  const DeviceInfoSettings& settings)
{
    QString heldKey;
    return RescanIn(manager, port, byTag, interfaceClass, settings, heldKey) == Rescan::Found;
}

bool WaitForReconnect(DevicePort& port, PortManager& manager, bool byTag, int unitCount,
                      const DeviceInfoSettings& settings, QString* heldKey)
{
    QString held;
    bool found = false;
    for (const InterfaceClass interfaceClass : ClassesForUnitCount(unitCount)) {
        const Rescan rescan = RescanIn(manager, port, byTag, interfaceClass, settings, held);
        found = rescan == Rescan::Found;
        // Found but not yet movable: the class stays the same.
        if (rescan != Rescan::NotFound)
            break;
    }
    if (heldKey)
        *heldKey = held;
    return found;
}

bool WaitUntilKeyIsFree(PortManager& manager, const DevicePort& port, const QString& heldKey,
                        std::chrono::milliseconds limit)
{
    platform::Clock& clock = manager.Platform().clock;
    for (auto waited = 0ms;; waited += kParkedLookPause) {
        {
            PortLock lock;
            const DevicePort* holder = manager.FindPort(lock, heldKey);
            if (!holder || !HoldsKeyAgainstOthers(*holder))
                return true;
        }
        if (waited >= limit || manager.abortRun || port.abortRequested)
            return false;
        clock.SleepFor(std::min(kParkedLookPause, limit - waited));
    }
}

} // namespace zelpro

#pragma once
// Which Linux node answers a port key. The engine names a device the Windows way,
// "\\.\PhysicalDriveN" or "\\.\CDROMN", where N is a device number that our own
// enumeration hands out for each disk and CD-ROM unit it finds. The enumeration
// registers every number it gives out together with the node it found
// (/dev/sdX, /dev/srN or /dev/sgY); commands look the key up here. Nothing is
// guessed from N itself: a key that was never registered has no device.

#include "platform/device_tree.h"

#include <QString>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace zelpro::platform::linux_os {

// Key -> node, filled by the enumeration and read by the pass-through. Thread-safe:
// the enumeration registers on its thread while workers resolve on theirs.
class ScsiNodeTable {
public:
    // The roots are replaceable so tests can stand up a fake sysfs and /dev.
    explicit ScsiNodeTable(std::filesystem::path sysfsRoot = "/sys", std::filesystem::path devRoot = "/dev");

    // Binds the key to a node, replacing an earlier binding.
    void Register(device_ids::StorageKey key, std::filesystem::path node);
    void Unregister(device_ids::StorageKey key);

    // The node to send SG_IO to. For a registered block device under the dev root
    // this is its sg node (<sysfs>/block/<name>/device/scsi_generic/sgY -> <dev>/sgY),
    // which takes vendor commands without the block layer in between; when the sg
    // driver has none, the block node itself (it takes SG_IO too). Any other
    // registered node is returned as it is. Nothing for a malformed or unregistered key.
    std::optional<std::filesystem::path> Resolve(const QString& devicePath) const;

private:
    std::filesystem::path PreferSgNode(const std::filesystem::path& node) const;

    const std::filesystem::path sysfsRoot_;
    const std::filesystem::path devRoot_;
    mutable std::mutex mutex_;
    std::map<device_ids::StorageKey, std::filesystem::path> nodes_;
};

} // namespace zelpro::platform::linux_os

/*
 * Keeps the map from port keys to device nodes that the enumeration fills and the pass-through
 * reads, with every access under one mutex. Resolve parses the engine's device path into a key and
 * copies the bound node out under the lock. Only after releasing the lock does it search sysfs for
 * an sg node, so the filesystem walk never holds the lock.
 */
#include "platform/linux/scsi_node_table.h"

#include <array>
#include <system_error>
#include <utility>

namespace zelpro::platform::linux_os {

ScsiNodeTable::ScsiNodeTable(std::filesystem::path sysfsRoot, std::filesystem::path devRoot)
    : sysfsRoot_(std::move(sysfsRoot))
    , devRoot_(std::move(devRoot))
{
}

void ScsiNodeTable::Register(device_ids::StorageKey key, std::filesystem::path node)
{
    std::lock_guard lock(mutex_);
    nodes_[key] = std::move(node);
}

void ScsiNodeTable::Unregister(device_ids::StorageKey key)
{
    std::lock_guard lock(mutex_);
    nodes_.erase(key);
}

std::optional<std::filesystem::path> ScsiNodeTable::Resolve(const QString& devicePath) const
{
    const auto key = device_ids::ParseStoragePortKey(devicePath);
    if (!key)
        return std::nullopt;
    std::filesystem::path node;
    {
        std::lock_guard lock(mutex_);
        const auto found = nodes_.find(*key);
        if (found == nodes_.end())
            return std::nullopt;
        node = found->second;
    }
    return PreferSgNode(node);
}

std::filesystem::path ScsiNodeTable::PreferSgNode(const std::filesystem::path& node) const
{
    const std::filesystem::path name = node.filename();
    // Only a node directly under the dev root is looked up: /dev/sdb gives
    // <sysfs>/block/sdb/device/scsi_generic. A node elsewhere, or a name of . or .., is returned
    // unchanged.
    if (node.parent_path() != devRoot_ || name.empty() || name == "." || name == "..")
        return node;
    std::error_code error;
    const std::filesystem::path classDir = sysfsRoot_ / "block" / name / "device" / "scsi_generic";
    // A missing folder or a read error sets error and ends the loop, so the block node is kept.
    // The first entry starting with sg wins, in directory order.
    for (std::filesystem::directory_iterator it(classDir, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (entry.starts_with("sg"))
            return devRoot_ / entry;
    }
    return node;
}

} // namespace zelpro::platform::linux_os

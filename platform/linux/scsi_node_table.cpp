#include "platform/linux/scsi_node_table.h"

#include <array>
#include <system_error>
#include <utility>

namespace zelpro::platform::linux_os {

namespace {

struct KeyPrefix {
    const char* text;
    PortNodeKind kind;
};

constexpr std::array kKeyPrefixes{
    KeyPrefix{R"(\\.\PhysicalDrive)", PortNodeKind::Disk},
    KeyPrefix{R"(\\.\CDROM)", PortNodeKind::CdRom},
};

std::optional<uint32_t> ParseDeviceNumber(QStringView digits)
{
    if (digits.isEmpty() || (digits.size() > 1 && digits.front() == u'0'))
        return std::nullopt;
    uint64_t value = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

} // namespace

std::optional<PortKey> ParsePortKey(const QString& devicePath)
{
    for (const KeyPrefix& prefix : kKeyPrefixes) {
        const QString text = QString::fromLatin1(prefix.text);
        if (!devicePath.startsWith(text, Qt::CaseInsensitive))
            continue;
        if (const auto number = ParseDeviceNumber(QStringView(devicePath).mid(text.size())))
            return PortKey{prefix.kind, *number};
        return std::nullopt;
    }
    return std::nullopt;
}

ScsiNodeTable::ScsiNodeTable(std::filesystem::path sysfsRoot, std::filesystem::path devRoot)
    : sysfsRoot_(std::move(sysfsRoot))
    , devRoot_(std::move(devRoot))
{
}

void ScsiNodeTable::Register(PortKey key, std::filesystem::path node)
{
    std::lock_guard lock(mutex_);
    nodes_[key] = std::move(node);
}

void ScsiNodeTable::Unregister(PortKey key)
{
    std::lock_guard lock(mutex_);
    nodes_.erase(key);
}

std::optional<std::filesystem::path> ScsiNodeTable::Resolve(const QString& devicePath) const
{
    const auto key = ParsePortKey(devicePath);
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
    if (node.parent_path() != devRoot_ || name.empty() || name == "." || name == "..")
        return node;
    std::error_code error;
    const std::filesystem::path classDir = sysfsRoot_ / "block" / name / "device" / "scsi_generic";
    for (std::filesystem::directory_iterator it(classDir, error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (entry.starts_with("sg"))
            return devRoot_ / entry;
    }
    return node;
}

} // namespace zelpro::platform::linux_os

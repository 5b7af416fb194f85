#pragma once
// Shared helpers of the disk, volume and drive letter tests: temporary run
// folders, sparse images, the partition layout of the partition step, real
// tools, and the checks that nothing of ours stays attached or mounted.

#include "platform/child_process.h"
#include "platform/disk.h"
#include "platform/drive_letters.h"
#include "platform/volume.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelpro::platform::testing_support {

using namespace std::chrono_literals;

inline constexpr uint64_t kPartitionStart = 0x7E00;
inline constexpr uint32_t kPartitionType = 7;

// Runs a tool with a generous limit; its output is in the result.
inline ToolRun Tool(const std::vector<std::string>& argv)
{
    return RunTool(argv, 120s);
}

inline std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Every temporary folder these tests make has this prefix, so that loop devices
// and mounts of ours can be told from other users'.
inline QString TempTemplate()
{
    return QDir::temp().filePath(QStringLiteral("zelpro-disk-test-XXXXXX"));
}

inline bool MakeSparseImage(const QString& path, uint64_t bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(qint64(bytes));
}

inline QByteArray FileBytes(const QString& path, qint64 offset = 0, qint64 count = -1)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return {};
    return count < 0 ? file.readAll() : file.read(count);
}

// The layout the partition step writes: one active type-7 partition from byte
// 0x7E00 to the end of the disk.
inline DriveLayout PartitionStepLayout(uint32_t signature, const DiskGeometry& geometry)
{
    DriveLayout layout;
    layout.signature = signature;
    PartitionSlot& slot = layout.partitions[0];
    slot.startingOffset = kPartitionStart;
    slot.length = geometry.diskBytes - kPartitionStart;
    slot.type = kPartitionType;
    slot.bootIndicator = true;
    slot.hiddenSectors = uint32_t(kPartitionStart / geometry.bytesPerSector);
    return layout;
}

// CreateMbrDisk, UpdateProperties, SetDriveLayout, UpdateProperties, as the step does.
inline StorageError PartitionLikeTheStep(Disk& disk, uint32_t signature)
{
    DiskGeometry geometry;
    StorageError error = disk.GetGeometry(geometry);
    if (error == StorageError::None)
        error = disk.CreateMbrDisk(signature);
    if (error == StorageError::None)
        error = disk.UpdateProperties();
    if (error == StorageError::None)
        error = disk.SetDriveLayout(PartitionStepLayout(signature, geometry));
    if (error == StorageError::None)
        error = disk.UpdateProperties();
    return error;
}

inline DiskDescriptor DescriptorOf(const QString& imagePath, uint32_t number, bool cdrom = false)
{
    DiskDescriptor descriptor;
    descriptor.diskPath = imagePath;
    descriptor.deviceNumber = number;
    descriptor.bus = StorageBus::Usb;
    descriptor.isCdrom = cdrom;
    descriptor.diskId = imagePath;
    return descriptor;
}

// The one volume of a disk partitioned like the step.
inline VolumeInfo OnlyVolumeOf(const QString& imagePath, const DiskOpener& open)
{
    const std::vector<DiskDescriptor> disks = {DescriptorOf(imagePath, 1)};
    const std::vector<VolumeInfo> volumes = ListVolumes(disks, open, {});
    return volumes.size() == 1 ? volumes[0] : VolumeInfo{};
}

// Loop devices of `losetup -a` whose backing file lies under the folder.
inline QStringList LoopDevicesAttachedUnder(const QString& folder)
{
    const ToolRun run = Tool({"losetup", "-a"});
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    QStringList found;
    for (const QString& line : QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.contains(folder) || (!canonical.isEmpty() && line.contains(canonical)))
            found.push_back(line);
    }
    return found;
}

// The loop devices still attached under the folder once the FUSE daemons of
// lazily unmounted volumes have had time to end: such a device is marked for
// release and goes when its daemon closes it, which a loaded machine may delay.
inline QStringList LoopDevicesUnder(const QString& folder)
{
    QStringList found = LoopDevicesAttachedUnder(folder);
    for (int wait = 0; wait < 100 && !found.isEmpty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = LoopDevicesAttachedUnder(folder);
    }
    return found;
}

// The file system type of a simulated host's served disks (sim/disk_server.h).
inline const QString kServedDisksType = QStringLiteral("fuse.zelpro-disks");

enum class Mounts { Volumes, ServedDisks, All };

// Mount points under the folder, from /proc/mounts: the volumes' mounts (a live
// host's served disks are no volume), a host's served disks, or both.
inline QStringList MountsUnder(const QString& folder, Mounts which = Mounts::Volumes)
{
    QStringList found;
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    for (const QString& line : QString::fromUtf8(FileBytes(QStringLiteral("/proc/mounts"))).split(u'\n')) {
        const QStringList fields = line.split(u' ');
        const bool served = fields.size() > 2 && fields[2] == kServedDisksType;
        const bool wanted = which == Mounts::All || (which == Mounts::ServedDisks) == served;
        if (wanted && fields.size() > 1
            && (fields[1].startsWith(folder) || (!canonical.isEmpty() && fields[1].startsWith(canonical))))
            found.push_back(line);
    }
    return found;
}

// Takes away what a failed test left under the folder, so that the machine stays
// clean whatever went wrong: the loop devices first, while their backing files
// are still named under the folder (one a mount holds goes when the mount does),
// then the mounts, the volumes' before the served disks under them.
inline void CleanUpUnder(const QString& folder)
{
    for (const QString& line : LoopDevicesAttachedUnder(folder))
        Tool({"losetup", "-d", Utf8(line.section(u':', 0, 0))});
    for (const Mounts which : {Mounts::Volumes, Mounts::ServedDisks}) {
        for (const QString& line : MountsUnder(folder, which))
            Tool({"umount", "-l", Utf8(line.split(u' ')[1])});
    }
}

inline bool ProgramExists(const char* name)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// Mounting needs root, loop devices, FUSE and the tools.
inline QString MissingForMounts()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root for loop devices and mounts");
    for (const char* node : {"/dev/loop-control", "/dev/fuse"}) {
        if (!QFileInfo::exists(QString::fromLatin1(node)))
            return QStringLiteral("no %1").arg(QString::fromLatin1(node));
    }
    for (const char* program : {"losetup", "fusefat", "mkfs.fat", "fsck.fat", "mdir"}) {
        if (!ProgramExists(program))
            return QStringLiteral("no %1").arg(QString::fromLatin1(program));
    }
    return {};
}

// A mounter that mounts nothing: the directory gets a marker file while
// "mounted". Lets the letter table be tested without root.
class FakeMounter final : public VolumeMounter {
public:
    StorageError Mount(const VolumeLocation&, FileSystemKind kind, const QString& directory,
                       MountRecord& record) override
    {
        std::lock_guard lock(mutex_);
        if (failMounts)
            return StorageError::MountFailed;
        QFile marker(directory + QStringLiteral("/mounted"));
        if (!marker.open(QIODevice::WriteOnly))
            return StorageError::IoError;
        record.blockNode = QStringLiteral("/dev/fake");
        mounted.insert(directory);
        lastKind = kind;
        return StorageError::None;
    }

    StorageError Unmount(const VolumeLocation&, const MountRecord& record, const QString& directory,
                         bool detachIfBusy) override
    {
        std::lock_guard lock(mutex_);
        if (busy && !detachIfBusy)
            return StorageError::Busy;
        QFile::remove(directory + QStringLiteral("/mounted"));
        mounted.erase(directory);
        if (failRelease)
            return StorageError::IoError; // the file system is off, its device is not
        released.push_back(record.blockNode);
        return StorageError::None;
    }

    StorageError SetNtfsLabel(const VolumeLocation&, const QString& label) override
    {
        std::lock_guard lock(mutex_);
        ntfsLabel = label;
        return StorageError::None;
    }

    std::mutex mutex_;
    bool failMounts = false;
    bool busy = false;
    bool failRelease = false;       // unmounts leave the device attached
    std::vector<QString> released; // the devices unmounts released
    std::set<QString> mounted;
    FileSystemKind lastKind = FileSystemKind::Raw;
    QString ntfsLabel;
};

} // namespace zelpro::platform::testing_support

#pragma once
// Disks on real hardware: the block device node of a USB disk (/dev/sdb),
// through pread/pwrite and the block ioctls (BLKGETSIZE64, BLKSSZGET, BLKRRPART,
// BLKROGET/BLKROSET, BLKFLSBUF). Needs the rights to open the node read-write
// (root or the disk group); BLKRRPART and BLKROSET need CAP_SYS_ADMIN.

#include "platform/disk.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace zelpro::platform::linux_os {

// The error a failed block ioctl or transfer means: Busy (EBUSY), AccessDenied
// (EACCES, EPERM), NoMedium (ENOMEDIUM), NotFound (ENODEV, ENXIO, ENOENT),
// InvalidArgument (EINVAL, ENOTTY: not a block device or not supported), else IoError.
StorageError ErrorOfErrno(int err);

// Ioctl wrappers on an open block node; any thread, the errors as ErrorOfErrno.
StorageError QueryBlockSize(int fd, uint64_t& diskBytes, uint32_t& bytesPerSector);
StorageError RereadPartitionTable(int fd);
StorageError QueryReadOnlyFlag(int fd, bool& readOnly);
StorageError StoreReadOnlyFlag(int fd, bool readOnly);
// fsync, then drops the node's cached blocks so the next read reaches the device.
StorageError FlushAndDropCache(int fd);

// Opens a block node read-write. InvalidArgument when the path is not a block
// device; otherwise the open error (NotFound, AccessDenied, NoMedium, Busy).
// Any thread; the disk is then used by one thread at a time. Its read-only
// attribute is the kernel's (BLKROGET/BLKROSET); UpdateProperties is BLKRRPART;
// Flush also drops the node's cached blocks.
std::unique_ptr<Disk> OpenBlockDisk(const QString& node, StorageError* error);
DiskOpener BlockDiskOpener();

// One line of /proc/mounts, with the octal escapes (\040 \011 \012 \134) decoded.
struct MountEntry {
    QString source;
    QString mountPoint;
    QString type;
    QString options;

    bool operator==(const MountEntry&) const = default;
};

// The lines of a /proc/mounts text; lines with fewer than four fields are skipped.
std::vector<MountEntry> ParseMountTable(const QByteArray& text);

// True when `node` is the disk node itself or one of its partitions: "/dev/sdb1"
// of "/dev/sdb", "/dev/mmcblk0p1" of "/dev/mmcblk0" (a disk name that ends in a
// digit takes "p" before the partition number). "/dev/sdba1" is not of "/dev/sdb".
bool IsNodeOfDisk(const QString& node, const QString& diskNode);

// The mounts whose source is the disk or one of its partitions, e.g. what a
// desktop automounter has mounted; they keep BLKRRPART busy.
std::vector<MountEntry> MountsOfDisk(const std::vector<MountEntry>& mounts, const QString& diskNode);

} // namespace zelpro::platform::linux_os

#pragma once
// Volumes: one per recognised MBR partition of a disk (or the whole medium of a
// CD-ROM unit), named "\\?\Volume{GUID}\" as the system names them, and opened for
// raw sector I/O by drive letter ("\\.\E:") with lock, dismount and unlock.

#include "platform/device_tree.h"
#include "platform/disk.h"

#include <QChar>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zelpro::platform {

class DriveLetterTable;
struct LetterBinding;

enum class FileSystemKind {
    Raw,  // nothing we can mount
    Fat,  // FAT12, FAT16 or FAT32
    Ntfs,
};

// The file system a volume's first sector announces: FAT when it parses as a FAT
// boot sector (fat_boot_sector.h), NTFS for the "NTFS    " name and the boot mark.
FileSystemKind DetectFileSystem(std::span<const uint8_t> bootSector);

// Where a volume's bytes are.
struct VolumeLocation {
    QString diskPath;           // as the DiskOpener takes it: image file or block node
    uint32_t diskSignature = 0; // MBR signature when the volume was found (0 for a whole medium)
    uint64_t offset = 0;        // bytes from the start of the disk
    uint64_t length = 0;
    bool wholeMedium = false;   // a CD-ROM unit's medium: no partition table

    bool operator==(const VolumeLocation&) const = default;
};

// The slot of the disk's MBR that still holds the located partition: the same
// disk signature and a used slot with the same offset and length.
std::optional<size_t> SlotOfLocation(const DriveLayout& layout, const VolumeLocation& location);

// A disk as the device tree knows it.
struct DiskDescriptor {
    QString diskPath;
    uint32_t deviceNumber = 0;
    StorageBus bus = StorageBus::Other;
    bool isCdrom = false; // a CD-ROM unit: its medium is one volume
    QString diskId;       // identity that survives restarts and new device numbers (serial, device name)
};

struct VolumeInfo {
    QString volumeName;    // "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\"
    uint32_t deviceNumber = 0;
    StorageBus bus = StorageBus::Other;
    bool onCdrom = false;
    int partitionNumber = 0; // 1-4 (the MBR slot + 1); 0 for a whole medium
    uint8_t partitionType = 0;
    uint32_t hiddenSectors = 0;
    VolumeLocation location;
    QString driveRoot;     // "E:\" when a letter is bound to the volume, else empty
};

// The volume name of a partition: the disk signature, a hash of the disk's
// identity and the partition offset in GUID form, lower-case like the system's.
// The same disk and partition give the same name in every process and after a
// restart; two disks that share a signature still get different names.
QString MakeVolumeName(uint32_t diskSignature, uint64_t partitionOffset, const QString& diskId);

// The volumes of the disks, in disk order, then MBR slot order. A disk that does
// not open, has no medium or no MBR gives none; a slot of an unrecognised type
// (extended, foreign) gives none. driveRoot comes from `bindings` (a snapshot of
// DriveLetterTable::Bindings). Any thread.
std::vector<VolumeInfo> ListVolumes(std::span<const DiskDescriptor> disks, const DiskOpener& openDisk,
                                    const std::vector<LetterBinding>& bindings);

struct VolumePartitionInfo {
    uint64_t startingOffset = 0;
    uint64_t length = 0;
    uint32_t hiddenSectors = 0;
    uint8_t type = 0;
    int partitionNumber = 0; // 0 for a whole medium
    bool isMbr = true;       // false for a whole medium: there is no type to set
};

// A volume opened by drive letter (DriveLetterTable::OpenVolume). Used by one
// thread at a time. Offsets are bytes from the start of the volume, in whole
// sectors. While this handle holds the lock no file system is mounted on the
// volume and no other handle can lock it; closing the handle unlocks.
class Volume {
public:
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    QChar Letter() const { return letter_; }
    const QString& VolumeName() const { return volumeName_; }
    const VolumeLocation& Location() const { return location_; }

    // Takes the volume lock and unmounts its file system. Busy (nothing changed)
    // when another handle holds the lock or files are open on the drive root;
    // IoError or Corrupt (not locked, still mounted) when the letter's change
    // lock or the letter table cannot be had. None when this handle holds it
    // already.
    StorageError Lock();

    // With the lock held the file system is already unmounted: None. NotLocked
    // without the lock (a forced dismount under open files is not offered).
    StorageError Dismount();

    // Mounts the volume's file system again at its drive root when the volume
    // still has its letter and a file system is recognised (a volume left
    // unformatted stays without a drive root), then releases the lock. NotLocked
    // when this handle does not hold the lock. When the letter table cannot be
    // read or the mount fails (MountFailed, or the location's error) the lock is
    // released all the same, the volume keeps its letter without a drive root,
    // and that error is returned.
    StorageError Unlock();

    // The geometry of the disk the volume is on.
    StorageError GetGeometry(DiskGeometry& geometry);

    StorageError GetPartitionInfo(VolumePartitionInfo& info);

    // Rewrites the type byte of the volume's MBR slot. InvalidArgument for a whole
    // medium or type 0; NotFound when the slot no longer holds this partition.
    StorageError SetPartitionType(uint8_t type);

    // Sector I/O inside the volume. InvalidArgument for a range that is not whole
    // sectors or leaves the volume; a write without the lock: NotLocked.
    StorageError Read(uint64_t offset, std::span<uint8_t> data);
    StorageError Write(uint64_t offset, std::span<const uint8_t> data);

private:
    friend class DriveLetterTable;
    Volume(DriveLetterTable& table, QChar letter, QString volumeName, VolumeLocation location,
           std::unique_ptr<Disk> disk);
    StorageError CheckRange(uint64_t offset, size_t size) const;
    // The disk's layout and the slot of it that holds this volume. NotFound when
    // the disk has no MBR or no slot holds the partition any more.
    StorageError FindSlot(DriveLayout& layout, size_t& slot) const;

    DriveLetterTable& table_;
    QChar letter_;
    QString volumeName_;
    VolumeLocation location_;
    std::unique_ptr<Disk> disk_;
    int lockFd_ = -1; // the held letter lock, -1 when not locked
};

} // namespace zelpro::platform

/*
 * Lists the volumes on a set of disks and wraps one volume as a bounds-checked window onto its
 * disk. ListVolumes opens each disk and treats a CD-ROM as a single volume covering the whole
 * medium, and a partitioned disk as one volume per recognised MBR slot of nonzero length. Each
 * volume's name is built from the disk signature, the partition offset and a hash of the disk id,
 * and it gets a drive root when a letter binding carries that name. A Volume turns volume offsets
 * into disk offsets, checks sector alignment and bounds, needs the letter table's lock before
 * writing, and finds its slot again by signature, offset and length.
 */
#include "platform/volume.h"

#include "platform/drive_letters.h"
#include "platform/fat_boot_sector.h"
#include "platform/mbr.h"

#include <algorithm>
#include <cstring>

namespace zelpro::platform {
namespace {

// Eight bytes padded with spaces; the comparison leaves out the terminating NUL.
constexpr char kNtfsName[] = "NTFS    ";
constexpr size_t kNtfsNameOffset = 3;

uint32_t HashOfDiskId(const QString& diskId)
{
    uint32_t hash = 0x811C9DC5u; // FNV-1a over the UTF-16 units
    for (const QChar unit : diskId) {
        // Each UTF-16 unit is hashed low byte first, then high byte.
        for (const uint8_t byte : {uint8_t(unit.unicode()), uint8_t(unit.unicode() >> 8)}) {
            hash ^= byte;
            hash *= 0x01000193u;
        }
    }
    return hash;
}

// Volume names must match exactly; with no match the root is empty, meaning no letter.
QString DriveRootOf(const std::vector<LetterBinding>& bindings, const QString& volumeName)
{
    for (const LetterBinding& binding : bindings) {
        if (binding.volumeName == volumeName)
            return QString(binding.letter) + QStringLiteral(":\\");
    }
    return {};
}

void AddCdromVolume(const DiskDescriptor& descriptor, Disk& disk, const std::vector<LetterBinding>& bindings,
                    std::vector<VolumeInfo>& volumes)
{
    DiskGeometry geometry;
    if (disk.GetGeometry(geometry) != StorageError::None)
        return;
    VolumeInfo volume;
    // A CD has no signature or offset, so its name depends on the disk id alone.
    volume.volumeName = MakeVolumeName(0, 0, descriptor.diskId);
    volume.deviceNumber = descriptor.deviceNumber;
    volume.bus = descriptor.bus;
    volume.onCdrom = true;
    volume.location = {descriptor.diskPath, 0, 0, geometry.diskBytes, true};
    volume.driveRoot = DriveRootOf(bindings, volume.volumeName);
    volumes.push_back(volume);
}

void AddPartitionVolumes(const DiskDescriptor& descriptor, Disk& disk, const std::vector<LetterBinding>& bindings,
                         std::vector<VolumeInfo>& volumes)
{
    DriveLayout layout;
    // A disk whose layout cannot be read, an unformatted one for example, adds no volumes.
    if (disk.GetDriveLayout(layout) != StorageError::None)
        return;
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const PartitionSlot& slot = layout.partitions[i];
        if (!mbr::IsRecognizedType(slot.type) || slot.length == 0)
            continue;
        VolumeInfo volume;
        volume.volumeName = MakeVolumeName(layout.signature, slot.startingOffset, descriptor.diskId);
        volume.deviceNumber = descriptor.deviceNumber;
        volume.bus = descriptor.bus;
        // Numbers follow the slot index, so skipped slots leave gaps: if slot 0 is empty and slot
        // 1 is used, that volume is partition 2.
        volume.partitionNumber = int(i) + 1;
        volume.partitionType = slot.type;
        volume.hiddenSectors = slot.hiddenSectors;
        volume.location = {descriptor.diskPath, layout.signature, slot.startingOffset, slot.length, false};
        volume.driveRoot = DriveRootOf(bindings, volume.volumeName);
        volumes.push_back(volume);
    }
}

} // namespace

FileSystemKind DetectFileSystem(std::span<const uint8_t> bootSector)
{
    // FAT is tried first; NTFS also needs at least 512 bytes with 0x55 0xAA at bytes 510 and 511.
    if (ParseFatBootSector(bootSector))
        return FileSystemKind::Fat;
    const size_t nameLength = sizeof kNtfsName - 1;
    if (bootSector.size() >= 512 && bootSector[510] == 0x55 && bootSector[511] == 0xAA
        && std::memcmp(bootSector.data() + kNtfsNameOffset, kNtfsName, nameLength) == 0)
        return FileSystemKind::Ntfs;
    return FileSystemKind::Raw;
}

std::optional<size_t> SlotOfLocation(const DriveLayout& layout, const VolumeLocation& location)
{
    // A different signature means the disk has been laid out again, so no slot is taken to match.
    if (layout.signature != location.diskSignature)
        return std::nullopt;
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const PartitionSlot& slot = layout.partitions[i];
        // Offset and length must both match, so a partition that has been moved or resized is no
        // longer found.
        if (slot.IsUsed() && slot.startingOffset == location.offset && slot.length == location.length)
            return i;
    }
    return std::nullopt;
}

QString MakeVolumeName(uint32_t diskSignature, uint64_t partitionOffset, const QString& diskId)
{
    const uint32_t hash = HashOfDiskId(diskId);
    // The offset is split into its top 16 bits and low 48 bits; for example, signature 0x12345678
    // at offset 0x100000 gives {12345678-hhhh-hhhh-0000-000000100000}, where the hash fills the h
    // groups.
    return QStringLiteral("\\\\?\\Volume{%1-%2-%3-%4-%5}\\")
        .arg(diskSignature, 8, 16, QLatin1Char('0'))
        .arg(hash >> 16, 4, 16, QLatin1Char('0'))
        .arg(hash & 0xFFFF, 4, 16, QLatin1Char('0'))
        .arg(partitionOffset >> 48, 4, 16, QLatin1Char('0'))
        .arg(partitionOffset & 0xFFFFFFFFFFFFull, 12, 16, QLatin1Char('0'));
}

std::vector<VolumeInfo> ListVolumes(std::span<const DiskDescriptor> disks, const DiskOpener& openDisk,
                                    const std::vector<LetterBinding>& bindings)
{
    std::vector<VolumeInfo> volumes;
    for (const DiskDescriptor& descriptor : disks) {
        StorageError error = StorageError::None;
        // A disk that fails to open is skipped without a report.
        const std::unique_ptr<Disk> disk = openDisk(descriptor.diskPath, &error);
        if (!disk)
            continue;
        if (descriptor.isCdrom)
            AddCdromVolume(descriptor, *disk, bindings, volumes);
        else
            AddPartitionVolumes(descriptor, *disk, bindings, volumes);
    }
    return volumes;
}

Volume::Volume(DriveLetterTable& table, QChar letter, QString volumeName, VolumeLocation location,
               std::unique_ptr<Disk> disk)
    : table_(table), letter_(letter), volumeName_(std::move(volumeName)), location_(std::move(location)),
      disk_(std::move(disk))
{
}

Volume::~Volume()
{
    if (lockFd_ >= 0)
        Unlock();
}

StorageError Volume::Lock()
{
    // A second Lock is a no-op; the table fills lockFd_ when it grants the lock.
    if (lockFd_ >= 0)
        return StorageError::None;
    return table_.LockVolumeOfLetter(letter_, volumeName_, lockFd_);
}

StorageError Volume::Dismount()
{
    // Dismount does nothing beyond reporting whether the volume is locked.
    return lockFd_ >= 0 ? StorageError::None : StorageError::NotLocked;
}

StorageError Volume::Unlock()
{
    if (lockFd_ < 0)
        return StorageError::NotLocked;
    return table_.UnlockVolumeOfLetter(letter_, volumeName_, lockFd_);
}

StorageError Volume::GetGeometry(DiskGeometry& geometry)
{
    return disk_->GetGeometry(geometry);
}

StorageError Volume::GetPartitionInfo(VolumePartitionInfo& info)
{
    if (location_.wholeMedium) {
        // A whole medium has no slot: offset 0, no hidden sectors, type 0, number 0, not a
        // partition.
        info = {0, location_.length, 0, 0, 0, false};
        return StorageError::None;
    }
    DriveLayout layout;
    size_t slot = 0;
    if (const StorageError error = FindSlot(layout, slot); error != StorageError::None)
        return error;
    const PartitionSlot& partition = layout.partitions[slot];
    info = {partition.startingOffset, partition.length, partition.hiddenSectors, partition.type, int(slot) + 1, true};
    return StorageError::None;
}

StorageError Volume::SetPartitionType(uint8_t type)
{
    // A CD has no slot to change, and type 0 would mark the slot as unused.
    if (location_.wholeMedium || type == 0)
        return StorageError::InvalidArgument;
    DriveLayout layout;
    size_t slot = 0;
    if (const StorageError error = FindSlot(layout, slot); error != StorageError::None)
        return error;
    layout.partitions[slot].type = type;
    // The whole layout is written back, with only this slot's type changed.
    return disk_->SetDriveLayout(layout);
}

StorageError Volume::FindSlot(DriveLayout& layout, size_t& slot) const
{
    if (const StorageError error = disk_->GetDriveLayout(layout); error != StorageError::None)
        return error == StorageError::NotFormatted ? StorageError::NotFound : error;
    const std::optional<size_t> found = SlotOfLocation(layout, location_);
    if (!found)
        return StorageError::NotFound;
    slot = *found;
    return StorageError::None;
}

StorageError Volume::CheckRange(uint64_t offset, size_t size) const
{
    DiskGeometry geometry;
    if (const StorageError error = disk_->GetGeometry(geometry); error != StorageError::None)
        return error;
    // Length minus size is taken only after checking size against length, so it cannot wrap
    // around; for example, with length 1048576 and 512-byte sectors, offset 1047552 with size 1024
    // passes, while offset 1048064 fails.
    if (offset % geometry.bytesPerSector != 0 || size % geometry.bytesPerSector != 0 || size > location_.length
        || offset > location_.length - size)
        return StorageError::InvalidArgument;
    return StorageError::None;
}

StorageError Volume::Read(uint64_t offset, std::span<uint8_t> data)
{
    if (const StorageError error = CheckRange(offset, data.size()); error != StorageError::None)
        return error;
    // Volume offsets are relative to the partition start on the disk.
    return disk_->Read(location_.offset + offset, data);
}

StorageError Volume::Write(uint64_t offset, std::span<const uint8_t> data)
{
    // Writes are refused without the lock, before any range check.
    if (lockFd_ < 0)
        return StorageError::NotLocked;
    if (const StorageError error = CheckRange(offset, data.size()); error != StorageError::None)
        return error;
    return disk_->Write(location_.offset + offset, data);
}

} // namespace zelpro::platform

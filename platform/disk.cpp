/*
 * Implements the common Disk operations on top of the backend's primitives QuerySize,
 * QueryReadOnly, ReadAt, WriteAt and BeforeLayoutChange, and validates MBR layouts. Each read and
 * write passes through CheckRange, which fetches the geometry again on every call, so a missing
 * medium or a misaligned range is caught before the backend is touched. Layout calls read sector
 * zero and decode or encode it through mbr. Changes are written back as one whole sector, after
 * validation and after BeforeLayoutChange has succeeded. SetDriveLayout encodes into the sector it
 * just read, while CreateMbrDisk starts from a zeroed sector.
 */
#include "platform/disk.h"

#include "platform/mbr.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace zelpro::platform {
namespace {

struct ErrorName {
    StorageError error;
    const char* name;
};

// A value missing from this table is printed as "unknown" by ToString.
constexpr ErrorName kErrorNames[] = {
    {StorageError::None, "none"},
    {StorageError::NotFound, "not found"},
    {StorageError::AccessDenied, "access denied"},
    {StorageError::NoMedium, "no medium"},
    {StorageError::InvalidArgument, "invalid argument"},
    {StorageError::ReadOnly, "read-only"},
    {StorageError::Busy, "busy"},
    {StorageError::NotLocked, "not locked"},
    {StorageError::NotFormatted, "not formatted"},
    {StorageError::MountFailed, "mount failed"},
    {StorageError::Corrupt, "corrupt table"},
    {StorageError::IoError, "I/O error"},
};

bool IsAllZero(const PartitionSlot& slot)
{
    // An unused slot must equal a default-constructed slot field for field, or CheckSlot rejects
    // it.
    return slot == PartitionSlot{};
}

// A used slot must be sector aligned, non-empty and start at sector 1 or later, so it never covers
// the sector holding the record. Its first sector and its count must fit the 32-bit MBR fields, it
// must lie within the disk, and hiddenSectors must equal its first sector. For example, with
// 512-byte sectors, offset 1,048,576 is sector 2048, so hiddenSectors must be 2048.
StorageError CheckSlot(const PartitionSlot& slot, const DiskGeometry& geometry)
{
    const uint64_t sectorBytes = geometry.bytesPerSector;
    if (!slot.IsUsed())
        return IsAllZero(slot) ? StorageError::None : StorageError::InvalidArgument;
    if (slot.startingOffset % sectorBytes != 0 || slot.length % sectorBytes != 0 || slot.length == 0)
        return StorageError::InvalidArgument;
    const uint64_t firstSector = slot.startingOffset / sectorBytes;
    const uint64_t sectorCount = slot.length / sectorBytes;
    const bool fits = firstSector >= 1 && firstSector <= std::numeric_limits<uint32_t>::max()
                      && sectorCount <= std::numeric_limits<uint32_t>::max()
                      && slot.length <= geometry.diskBytes && slot.startingOffset <= geometry.diskBytes - slot.length;
    if (!fits || slot.hiddenSectors != firstSector)
        return StorageError::InvalidArgument;
    return StorageError::None;
}

bool Overlap(const PartitionSlot& a, const PartitionSlot& b)
{
    // The ranges are half-open, so [0,10) and [10,20) do not overlap. CheckSlot has already
    // bounded both slots to the disk, so the sums cannot overflow.
    return a.startingOffset < b.startingOffset + b.length && b.startingOffset < a.startingOffset + a.length;
}

} // namespace

const char* ToString(StorageError error)
{
    for (const ErrorName& entry : kErrorNames) {
        if (entry.error == error)
            return entry.name;
    }
    return "unknown";
}

DiskGeometry MakeDiskGeometry(uint64_t diskBytes, uint32_t bytesPerSector)
{
    DiskGeometry geometry;
    geometry.diskBytes = diskBytes;
    geometry.bytesPerSector = bytesPerSector;
    geometry.sectorsPerTrack = mbr::kSectorsPerTrack;
    geometry.tracksPerCylinder = mbr::kHeads;
    // The cylinder count is rounded down. With 512-byte sectors one cylinder is 512*63*255 =
    // 8,225,280 bytes, so a disk smaller than that has 0 cylinders.
    geometry.cylinders = diskBytes / (uint64_t(bytesPerSector) * mbr::kSectorsPerTrack * mbr::kHeads);
    return geometry;
}

StorageError CheckLayout(const DriveLayout& layout, const DiskGeometry& geometry)
{
    if (geometry.bytesPerSector < mbr::kRecordBytes)
        return StorageError::InvalidArgument;
    const auto& entries = layout.partitions;
    // Each slot is validated before it is compared, and only against earlier slots, so each pair
    // is tested once and unused slots take no part.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (const StorageError error = CheckSlot(entries[i], geometry); error != StorageError::None)
            return error;
        for (size_t j = 0; j < i; ++j) {
            if (entries[i].IsUsed() && entries[j].IsUsed() && Overlap(entries[i], entries[j]))
                return StorageError::InvalidArgument;
        }
    }
    return StorageError::None;
}

StorageError Disk::GetGeometry(DiskGeometry& geometry)
{
    uint64_t diskBytes = 0;
    uint32_t bytesPerSector = 0;
    if (const StorageError error = QuerySize(diskBytes, bytesPerSector); error != StorageError::None)
        return error;
    // A zero sector size is checked first, so a disk reporting zero for both values gives IoError
    // rather than NoMedium; this also keeps later modulo and division by the sector size from
    // dividing by zero.
    if (bytesPerSector == 0)
        return StorageError::IoError;
    if (diskBytes == 0)
        return StorageError::NoMedium;
    geometry = MakeDiskGeometry(diskBytes, bytesPerSector);
    return StorageError::None;
}

StorageError Disk::CheckRange(uint64_t offset, size_t size, DiskGeometry& geometry)
{
    if (const StorageError error = GetGeometry(geometry); error != StorageError::None)
        return error;
    const uint64_t sectorBytes = geometry.bytesPerSector;
    // For example, on a 1 MiB disk with 512-byte sectors, 512 bytes at offset 1,048,064 pass, but
    // 512 bytes at offset 1,048,576 fail.
    if (offset % sectorBytes != 0 || size % sectorBytes != 0 || size > geometry.diskBytes
        || offset > geometry.diskBytes - size)
        return StorageError::InvalidArgument;
    return StorageError::None;
}

StorageError Disk::Read(uint64_t offset, std::span<uint8_t> data)
{
    DiskGeometry geometry;
    if (const StorageError error = CheckRange(offset, data.size(), geometry); error != StorageError::None)
        return error;
    // An empty span still goes through the geometry check, so a missing medium is reported, but
    // ReadAt is not called.
    return data.empty() ? StorageError::None : ReadAt(offset, data);
}

StorageError Disk::Write(uint64_t offset, std::span<const uint8_t> data)
{
    DiskGeometry geometry;
    if (const StorageError error = CheckRange(offset, data.size(), geometry); error != StorageError::None)
        return error;
    bool readOnly = false;
    // The read-only state is queried only after the range check, so a bad range gives
    // InvalidArgument even on a write-protected disk.
    if (const StorageError error = QueryReadOnly(readOnly); error != StorageError::None)
        return error;
    if (readOnly)
        return StorageError::ReadOnly;
    return data.empty() ? StorageError::None : WriteAt(offset, data);
}

StorageError Disk::ReadSectorZero(std::vector<uint8_t>& sector, DiskGeometry& geometry)
{
    if (const StorageError error = GetGeometry(geometry); error != StorageError::None)
        return error;
    if (geometry.bytesPerSector < mbr::kRecordBytes)
        return StorageError::IoError;
    // The buffer is a whole sector, not just the record, because Read needs a size that is a
    // multiple of the sector size.
    sector.assign(geometry.bytesPerSector, 0);
    return Read(0, sector);
}

StorageError Disk::CreateMbrDisk(uint32_t signature)
{
    DiskGeometry geometry;
    if (const StorageError error = GetGeometry(geometry); error != StorageError::None)
        return error;
    if (geometry.bytesPerSector < mbr::kRecordBytes)
        return StorageError::IoError;
    // Runs after the geometry checks and before anything is written, so a failure here leaves
    // sector zero untouched.
    if (const StorageError error = BeforeLayoutChange(); error != StorageError::None)
        return error;
    std::vector<uint8_t> sector(geometry.bytesPerSector, 0);
    mbr::Record record;
    record.diskSignature = signature;
    mbr::Encode(record, sector);
    return Write(0, sector);
}

StorageError Disk::GetDriveLayout(DriveLayout& layout)
{
    std::vector<uint8_t> sector;
    DiskGeometry geometry;
    if (const StorageError error = ReadSectorZero(sector, geometry); error != StorageError::None)
        return error;
    const std::optional<mbr::Record> record = mbr::Decode(sector);
    // A sector that mbr::Decode does not accept gives NotFormatted rather than an I/O error.
    if (!record)
        return StorageError::NotFormatted;
    DriveLayout decoded;
    decoded.signature = record->diskSignature;
    for (size_t i = 0; i < record->entries.size(); ++i) {
        const mbr::Entry& entry = record->entries[i];
        // A slot whose entry has type 0 stays at its default, which keeps partitions[i] matched to
        // MBR entry i.
        if (entry.type == 0)
            continue;
        PartitionSlot& slot = decoded.partitions[i];
        slot.startingOffset = uint64_t(entry.firstSector) * geometry.bytesPerSector;
        slot.length = uint64_t(entry.sectorCount) * geometry.bytesPerSector;
        slot.type = entry.type;
        slot.bootIndicator = entry.active;
        // Setting hiddenSectors from the first sector makes a decoded layout pass CheckSlot
        // unchanged when it is written back.
        slot.hiddenSectors = entry.firstSector;
    }
    // The output is assigned only on success; on any error the caller's layout keeps its old
    // value.
    layout = decoded;
    return StorageError::None;
}

StorageError Disk::SetDriveLayout(const DriveLayout& layout)
{
    std::vector<uint8_t> sector;
    DiskGeometry geometry;
    // The current sector is read so that the new record is encoded over its existing bytes, and so
    // that the geometry is known for CheckLayout.
    if (const StorageError error = ReadSectorZero(sector, geometry); error != StorageError::None)
        return error;
    if (const StorageError error = CheckLayout(layout, geometry); error != StorageError::None)
        return error;
    if (const StorageError error = BeforeLayoutChange(); error != StorageError::None)
        return error;
    mbr::Record record;
    record.diskSignature = layout.signature;
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const PartitionSlot& slot = layout.partitions[i];
        if (!slot.IsUsed())
            continue;
        mbr::Entry& entry = record.entries[i];
        entry.active = slot.bootIndicator;
        entry.type = slot.type;
        // CheckLayout has already limited the first sector and the count to 32 bits, so these
        // casts keep the values. hiddenSectors is not stored, because it was required to equal the
        // first sector.
        entry.firstSector = uint32_t(slot.startingOffset / geometry.bytesPerSector);
        entry.sectorCount = uint32_t(slot.length / geometry.bytesPerSector);
    }
    mbr::Encode(record, sector);
    return Write(0, sector);
}

bool IsDiskReady(const DiskOpener& open, const QString& path, uint64_t& diskBytes)
{
    StorageError error = StorageError::None;
    // An empty opener, a failed open, or any geometry error, including NoMedium, gives false.
    // diskBytes is written only when the result is true.
    const std::unique_ptr<Disk> disk = open ? open(path, &error) : nullptr;
    DiskGeometry geometry;
    if (!disk || disk->GetGeometry(geometry) != StorageError::None)
        return false;
    diskBytes = geometry.diskBytes;
    return true;
}

} // namespace zelpro::platform

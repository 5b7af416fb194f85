#pragma once
// A whole storage device (disk) as the partition and format steps use it:
// geometry, an MBR with one partition, raw sector I/O and the read-only
// attribute. Backends: sim/sim_disks.h (image files), linux/block_disks.h
// (block device nodes).

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace zelpro::platform {

enum class StorageError {
    None,
    NotFound,        // no such disk, volume, letter or file
    AccessDenied,    // the caller may not open it
    NoMedium,        // the device reports no medium (a size of 0)
    InvalidArgument, // offset or length not in whole sectors or out of range, bad layout, bad name or label
    ReadOnly,        // the disk's read-only attribute is set
    Busy,            // in use: files open on the volume, its lock held elsewhere, a letter already taken
    NotLocked,       // a volume write without holding the volume's lock
    NotFormatted,    // no file system this operation knows on the volume
    MountFailed,     // the file system could not be mounted
    Corrupt,         // a table we keep (the letter table) does not parse; it is left as it is
    IoError,         // the device or a tool failed
};

// A short English name for logs and test messages.
const char* ToString(StorageError error);

struct DiskGeometry {
    uint64_t diskBytes = 0;
    uint32_t bytesPerSector = 512;
    uint32_t sectorsPerTrack = 0;   // always 63
    uint32_t tracksPerCylinder = 0; // heads, always 255
    uint64_t cylinders = 0;         // whole cylinders in the disk
};

// The translated geometry of a disk of that size: 63 sectors a track, 255 heads.
DiskGeometry MakeDiskGeometry(uint64_t diskBytes, uint32_t bytesPerSector);

// One primary partition slot, in bytes as the layout calls give it.
struct PartitionSlot {
    uint64_t startingOffset = 0;
    uint64_t length = 0;
    uint8_t type = 0;          // 0: the slot is unused (every field must then be 0)
    bool bootIndicator = false;
    uint32_t hiddenSectors = 0; // sectors before the partition: startingOffset / bytes per sector

    bool IsUsed() const { return type != 0; }
    bool operator==(const PartitionSlot&) const = default;
};

struct DriveLayout {
    uint32_t signature = 0;
    std::array<PartitionSlot, 4> partitions{};

    bool operator==(const DriveLayout&) const = default;
};

// InvalidArgument unless every used slot starts at or after sector 1, is a whole
// number of sectors long (not 0), lies inside the disk, fits the 32-bit sector
// fields of an MBR, has hiddenSectors equal to its first sector, and overlaps no
// other; unused slots must be all zero. None when the layout can be written.
StorageError CheckLayout(const DriveLayout& layout, const DiskGeometry& geometry);

// One open disk. A Disk object is used by one thread at a time; several objects
// (in several processes) may be open on the same disk. Sector data is always
// addressed in bytes from the start of the disk, in whole sectors.
class Disk {
public:
    virtual ~Disk() = default;

    // NoMedium when the device reports a size of 0; IoError when it cannot tell.
    StorageError GetGeometry(DiskGeometry& geometry);

    // Reads or writes data.size() bytes at offset. InvalidArgument when the offset
    // or the size is not a whole number of sectors or the range passes the end of
    // the disk; ReadOnly for a write while the read-only attribute is set; IoError
    // for a failed or short transfer (a write may then have landed in part).
    StorageError Read(uint64_t offset, std::span<uint8_t> data);
    StorageError Write(uint64_t offset, std::span<const uint8_t> data);

    // Writes a new MBR in sector 0: zeros, the signature, an empty partition table
    // and the boot mark. What lies beyond sector 0 (old file systems) stays.
    StorageError CreateMbrDisk(uint32_t signature);

    // The signature and the four slots of the MBR; NotFormatted when sector 0 holds
    // no MBR (no 0x55 0xAA mark).
    StorageError GetDriveLayout(DriveLayout& layout);

    // Writes the signature and the four slots (CHS fields from the translated
    // geometry) into the MBR, keeping its boot code. InvalidArgument (nothing
    // written) for a layout that CheckLayout refuses.
    StorageError SetDriveLayout(const DriveLayout& layout);

    // Runs before CreateMbrDisk and SetDriveLayout write anything; an error it
    // returns ends the call with that error. The disks the engine opens get one
    // that releases the disk's volumes (ReleasingVolumesOnLayoutChange in
    // drive_letters.h), as the system drops a disk's volumes when its partition
    // table is rewritten: no mount may outlive the partition it was made on.
    void SetLayoutChangeHook(std::function<StorageError()> hook) { layoutChangeHook_ = std::move(hook); }

    // Makes the system take up the new partition table. Busy when partitions of
    // the disk are in use.
    StorageError UpdateProperties() { return RereadPartitions(); }

    // Pushes written data to the medium.
    StorageError Flush() { return FlushWrites(); }

    StorageError GetReadOnly(bool& readOnly) { return QueryReadOnly(readOnly); }
    StorageError SetReadOnly(bool readOnly) { return StoreReadOnly(readOnly); }

protected:
    // Backend primitives. Ranges given to ReadAt and WriteAt are already checked.
    virtual StorageError QuerySize(uint64_t& diskBytes, uint32_t& bytesPerSector) = 0;
    virtual StorageError ReadAt(uint64_t offset, std::span<uint8_t> data) = 0;
    virtual StorageError WriteAt(uint64_t offset, std::span<const uint8_t> data) = 0;
    virtual StorageError FlushWrites() = 0;
    virtual StorageError RereadPartitions() = 0;
    virtual StorageError QueryReadOnly(bool& readOnly) = 0;
    virtual StorageError StoreReadOnly(bool readOnly) = 0;

private:
    StorageError CheckRange(uint64_t offset, size_t size, DiskGeometry& geometry);
    StorageError ReadSectorZero(std::vector<uint8_t>& sector, DiskGeometry& geometry);
    StorageError BeforeLayoutChange() { return layoutChangeHook_ ? layoutChangeHook_() : StorageError::None; }

    std::function<StorageError()> layoutChangeHook_;
};

// Opens the disk at a backend path (an image file, a block node). Nothing, with
// `error` set (NotFound, AccessDenied, InvalidArgument, IoError), when it cannot
// be opened. Callable from any thread.
using DiskOpener = std::function<std::unique_ptr<Disk>(const QString& path, StorageError* error)>;

// The size query of the "is the medium there" check: true with diskBytes set when
// the disk opens and reports a size above 0; false (diskBytes untouched) otherwise.
// Keeps no state; any thread.
bool IsDiskReady(const DiskOpener& open, const QString& path, uint64_t& diskBytes);

} // namespace zelpro::platform

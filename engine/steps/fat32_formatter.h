#pragma once
// The program's own FAT32 quick format, used where the system's format tool
// cannot make FAT32 (volumes above 32 GiB) or when the settings ask for it, and
// the in-place rewrite of a FAT32 volume label as given (no case conversion).
// Both work on the volume opened by drive letter ("\\.\E:") with the volume lock
// held; run on the worker thread that owns the port.

#include <QChar>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <span>

namespace zelpro {

class DevicePort;

namespace platform {
struct Platform;
class Volume;
} // namespace platform

// The numbers a FAT32 volume of a given partition is laid out with.
struct Fat32Geometry {
    uint32_t bytesPerSector = 0;    // S
    uint32_t sectorsPerCluster = 0; // K
    uint32_t totalSectors = 0;      // T
    uint32_t sectorsPerFat = 0;     // F; always holds clusterCount + 2 entries
    uint32_t clusterCount = 0;      // N
};

// Sector sizes the formatter and the label rewrite accept.
bool IsSupportedFat32SectorSize(uint32_t bytesPerSector);

// The layout of a partition of `partitionBytes` with `bytesPerSector`-byte
// sectors, or nothing with the failure text appended to `message` (a sector
// size other than 512, 1024, 2048 or 4096; too big; too small; too many or too
// few clusters). Pure.
std::optional<Fat32Geometry> PlanFat32Geometry(uint32_t bytesPerSector, uint64_t partitionBytes, QString& message);

// Volume serial number from the local time (the day, month, second and
// hundredths in the low word; year, minute and hour in the high word).
uint32_t MakeVolumeSerial(const QDateTime& localTime = QDateTime::currentDateTime());

// Sectors per cluster for a partition of `partitionBytes`: 1 up to 512 MiB (and
// for a negative length), then 4, 8, 16 and 32 KiB clusters above 512, 8192,
// 16384 and 32768 MiB.
uint8_t ChooseSectorsPerCluster(uint32_t bytesPerSector, int64_t partitionBytes);

// Writes `size` bytes of `buffer` at byte offset index x size of the volume
// (computed in 64 bits, so blocks beyond 4 GiB land where they belong).
bool WriteSectorBlock(uint64_t index, uint32_t size, platform::Volume& volume, std::span<const uint8_t> buffer);

// Writes zeros over sectors 0..count-1 of the volume, at most 128 sectors a write.
bool ZeroSectors(uint64_t count, platform::Volume& volume, uint32_t bytesPerSector);

// Quick-formats the volume of `driveLetter` as FAT32: boot sector, FSInfo and
// their backups, the first sector of both FATs, zeroed system area and root
// cluster, and the partition type 0x0C on an MBR disk. `message` is emptied
// first; every failure appends its text. True only when every step and the
// final dismount and unlock succeeded; after a successful lock the volume is
// always dismounted and unlocked again. Waits between lock attempts go through
// the platform's clock.
bool FormatFat32Volume(platform::Platform& platform, QChar driveLetter, QString& message);

// Rewrites the label of the FAT32 volume at the port's drive root: the label's
// one-byte code page form, cut to 11 bytes and padded with spaces, no case
// conversion, goes into the root directory's volume label entry and the boot
// sector (and its backup). False when the volume cannot be opened, locked,
// read or written, is not FAT with the port's sector size, or the dismount or
// unlock fails.
bool UpdateFat32Label(platform::Platform& platform, const DevicePort& port, const QString& label);

} // namespace zelpro

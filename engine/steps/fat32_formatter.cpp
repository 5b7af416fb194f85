/*
 * Plans and writes a FAT32 quick format onto a volume opened by drive letter, and rewrites a FAT32
 * label in place. FormatFat32Volume opens and locks the volume; WriteFat32Structures then reads
 * the disk geometry and partition info and plans the layout with PlanFat32Geometry, which takes
 * its cluster size from ChooseSectorsPerCluster. It then fills the boot, FSInfo and first FAT
 * sectors, zeroes the system area, writes those sectors and sets the MBR type. Every failure
 * appends its text to one message the caller owns, so several texts can pile up. UpdateFat32Label
 * checks the port's sector size against the disk before it hands the padded label bytes to the
 * platform's label writer.
 */
#include "engine/steps/fat32_formatter.h"

#include "engine/device/device_port.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "platform/volume.h"
#include "platform/volume_label.h"
#include "util/text.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

namespace zelpro {
namespace {

using platform::StorageError;
using namespace std::chrono_literals;

// Any other size fails both the layout plan and the label rewrite.
constexpr std::array<uint32_t, 4> kSupportedSectorSizes = {512, 1024, 2048, 4096};

// The reserved area holds the boot sector at 0, FSInfo at 1, and their backups at 6 and 7; the
// first FAT starts right after it, at sector 32.
constexpr uint32_t kReservedSectors = 32;
constexpr uint32_t kFatCount = 2;
// Cluster 2 is the first data cluster; its FAT entry is written as end of chain, so the root
// directory is one cluster long.
constexpr uint32_t kRootCluster = 2;
constexpr uint32_t kFsInfoSector = 1;
constexpr uint32_t kBackupBootSector = 6;
constexpr uint32_t kFatEntryBytes = 4;
constexpr uint64_t kMaxClusters = 1ull << 28;
constexpr uint32_t kMinClusters = 0x10000; // more than 0xFFFF
// Bounds each zeroing write: 64 KiB with 512-byte sectors, 512 KiB with 4096-byte sectors.
constexpr uint32_t kSectorsPerZeroWrite = 128;
constexpr uint8_t kFat32LbaType = 0x0C;
constexpr int kFatLabelBytes = 11;
constexpr uint8_t kDeletedEntryMark = 0xE5;
constexpr uint8_t kEscapedE5 = 0x05;

// The format gets 20 attempts with 19 pauses of 500 ms between them, up to 9.5 s; the label
// rewrite gets 21 attempts and up to 10 s.
constexpr int kFormatLockTries = 20;
constexpr int kLabelLockTries = 21; // one try and up to 20 more
constexpr auto kLockRetryPause = 500ms;

// Size-limit cluster sizes: above each bound (MiB) the cluster holds this many bytes.
struct ClusterSizeStep {
    int64_t aboveMib;
    uint32_t clusterBytes;
};
// Checked from the largest bound down, so the first bound the size exceeds decides.
constexpr std::array<ClusterSizeStep, 4> kClusterSizeSteps = {{
    {32768, 32768},
    {16384, 16384},
    {8192, 8192},
    {512, 4096},
}};

// Boot sector fields.
constexpr uint8_t kJump[] = {0xEB, 0x58, 0x90};
constexpr char kOemName[] = "MSWIN4.1";
constexpr char kNoName[] = "NO NAME    ";
constexpr char kFileSystemName[] = "FAT32   ";
constexpr uint8_t kMediaFixedDisk = 0xF8;
constexpr uint8_t kDriveNumber = 0x80;
constexpr uint8_t kExtendedBootSignature = 0x29;

// FSInfo fields.
constexpr uint32_t kFsInfoLeadSignature = 0x41615252;
constexpr uint32_t kFsInfoStructSignature = 0x61417272;
constexpr uint32_t kFsInfoTrailSignature = 0xAA550000;
// Cluster 2 holds the root, so 3 is the first cluster handed out.
constexpr uint32_t kFirstFreeCluster = 3;

// First FAT entries: media, end of chain, and the root directory's one cluster.
constexpr uint32_t kFatEntries[] = {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF};

// Each text ends in a newline, so texts appended one after another stay on separate lines.
const QString kTooBig = QStringLiteral("This drive is too big for FAT32 - max 2TB supported\n");
const QString kTooSmall = QStringLiteral("This drive is too small for FAT32 - there must be at least 64K clusters\n");
const QString kTooManyClusters = QStringLiteral(
    "This drive has more than 2^28 clusters, try to specify a larger cluster size or use the default (i.e. don't use "
    "-cXX)\n");
const QString kTooFewClusters = QStringLiteral(
    "FAT32 must have at least 65536 clusters, try to specify a smaller cluster size or use the default (i.e. don't "
    "use -cXX)\n");
const QString kBadSectorSize =
    QStringLiteral("This drive's sector size is not supported - only 512, 1024, 2048 and 4096 bytes\n");

// The caller keeps offset plus length inside the sector; sectors here are at least 512 bytes, the
// largest offset used.
void PutBytes(std::span<uint8_t> sector, size_t offset, std::span<const uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), sector.begin() + std::ptrdiff_t(offset));
}

void PutText(std::span<uint8_t> sector, size_t offset, const char* text, size_t length)
{
    PutBytes(sector, offset, {reinterpret_cast<const uint8_t*>(text), length});
}

// With 512-byte sectors both pairs land on the same two bytes; with 4096-byte sectors the mark
// appears at 510 and again at 4094.
void PutBootMark(std::span<uint8_t> sector)
{
    sector[510] = 0x55;
    sector[511] = 0xAA;
    sector[sector.size() - 2] = 0x55;
    sector[sector.size() - 1] = 0xAA;
}

// Expects a zeroed sector: every field not written here stays zero.
void FillBootSector(std::span<uint8_t> sector, const Fat32Geometry& geometry, const platform::DiskGeometry& disk,
                    uint32_t hiddenSectors, uint32_t serial)
{
    using platform::WriteLe16;
    using platform::WriteLe32;
    PutBytes(sector, 0, kJump);
    PutText(sector, 3, kOemName, 8);
    WriteLe16(sector, 11, uint16_t(geometry.bytesPerSector));
    sector[13] = uint8_t(geometry.sectorsPerCluster);
    WriteLe16(sector, 14, uint16_t(kReservedSectors));
    sector[16] = uint8_t(kFatCount);
    sector[21] = kMediaFixedDisk;
    WriteLe16(sector, 24, uint16_t(disk.sectorsPerTrack));
    WriteLe16(sector, 26, uint16_t(disk.tracksPerCylinder));
    WriteLe32(sector, 28, hiddenSectors);
    WriteLe32(sector, 32, geometry.totalSectors);
    WriteLe32(sector, 36, geometry.sectorsPerFat);
    WriteLe32(sector, 44, kRootCluster);
    WriteLe16(sector, 48, uint16_t(kFsInfoSector));
    WriteLe16(sector, 50, uint16_t(kBackupBootSector));
    sector[64] = kDriveNumber;
    sector[66] = kExtendedBootSignature;
    WriteLe32(sector, 67, serial);
    PutText(sector, 71, kNoName, 11);
    PutText(sector, 82, kFileSystemName, 8);
    PutBootMark(sector);
}

void FillFsInfo(std::span<uint8_t> sector, const Fat32Geometry& geometry)
{
    platform::WriteLe32(sector, 0, kFsInfoLeadSignature);
    platform::WriteLe32(sector, 484, kFsInfoStructSignature);
    // The root directory takes one cluster, so the free count is one less than the cluster count.
    platform::WriteLe32(sector, 488, geometry.clusterCount - 1);
    platform::WriteLe32(sector, 492, kFirstFreeCluster);
    platform::WriteLe32(sector, 508, kFsInfoTrailSignature);
}

// Only entries 0 to 2 are set; every other entry in the sector stays zero, which marks its cluster
// free.
void FillFirstFatSector(std::span<uint8_t> sector)
{
    for (size_t i = 0; i < std::size(kFatEntries); ++i)
        platform::WriteLe32(sector, i * kFatEntryBytes, kFatEntries[i]);
}

// The lock with its retries; the pauses go through the platform's clock.
bool LockWithRetries(platform::Volume& volume, platform::Clock& clock, int tries)
{
    // `tries` counts attempts, the first one included, so a false return follows tries - 1 pauses.
    for (int attempt = 1;; ++attempt) {
        if (volume.Lock() == StorageError::None)
            return true;
        if (attempt >= tries)
            return false;
        clock.SleepFor(kLockRetryPause);
    }
}

std::unique_ptr<platform::Volume> OpenVolumeOfLetter(platform::Platform& platform, QChar letter)
{
    // The error code is dropped; callers see only a null volume.
    StorageError error = StorageError::None;
    return platform.mounts.OpenVolume(QStringLiteral("\\\\.\\%1:").arg(letter), &error);
}

// Everything between the lock and the final dismount; false with the failure
// text appended.
bool WriteFat32Structures(platform::Volume& volume, QString& message)
{
    platform::DiskGeometry disk;
    if (volume.GetGeometry(disk) != StorageError::None) {
        message += QStringLiteral("Failed to get device geometry");
        return false;
    }
    platform::VolumePartitionInfo partition;
    if (volume.GetPartitionInfo(partition) != StorageError::None) {
        message += QStringLiteral("Failed to get partition info (both regular and _ex)");
        return false;
    }
    // Uses the disk's sector size with the partition's length; on failure the planner has already
    // appended its text.
    const std::optional<Fat32Geometry> geometry = PlanFat32Geometry(disk.bytesPerSector, partition.length, message);
    if (!geometry)
        return false;
    const uint32_t bytes = geometry->bytesPerSector;

    // Each buffer is exactly one sector and zero-filled, which the Fill functions rely on.
    std::vector<uint8_t> boot, fsInfo, fat;
    try {
        boot.assign(bytes, 0);
        fsInfo.assign(bytes, 0);
        fat.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        message += QStringLiteral("Failed to allocate memory");
        return false;
    }
    FillBootSector(boot, *geometry, disk, partition.hiddenSectors, MakeVolumeSerial());
    FillFsInfo(fsInfo, *geometry);
    FillFirstFatSector(fat);

    // Zeroes the reserved sectors, both FATs and the root's cluster. For a 1 GiB partition with
    // 512-byte sectors, that is 32 + 2 × 2044 + 8 = 4128 sectors.
    const uint64_t fatSectors = geometry->sectorsPerFat;
    const uint64_t systemSectors = kReservedSectors + kFatCount * fatSectors + geometry->sectorsPerCluster;
    if (!ZeroSectors(systemSectors, volume, bytes)) {
        message += QStringLiteral("zero_sectors error\n");
        return false;
    }
    // Writes the boot sector at 0, FSInfo at 1, their backups at 6 and 7, and the first sector of
    // each FAT at 32 and at 32 + F. The && stops at the first write that fails.
    const bool written = WriteSectorBlock(0, bytes, volume, boot) && WriteSectorBlock(kFsInfoSector, bytes, volume, fsInfo)
                         && WriteSectorBlock(kBackupBootSector, bytes, volume, boot)
                         && WriteSectorBlock(kBackupBootSector + kFsInfoSector, bytes, volume, fsInfo)
                         && WriteSectorBlock(kReservedSectors, bytes, volume, fat)
                         && WriteSectorBlock(kReservedSectors + fatSectors, bytes, volume, fat);
    if (!written) {
        message += QStringLiteral("Write sectors error\n");
        return false;
    }
    // A volume on a disk without a partition table has no type to set; one that
    // starts at sector 0 may go without.
    if (partition.isMbr && volume.SetPartitionType(kFat32LbaType) != StorageError::None
        && partition.hiddenSectors != 0) {
        message += QStringLiteral("Failed to set parition info");
        return false;
    }
    return true;
}

// The 11 name bytes of the label: its one-byte code page form as given, cut or
// padded with spaces; a leading 0xE5 is stored as 0x05 so the entry does not
// read as deleted.
QByteArray LabelNameBytes(const QString& label)
{
    QByteArray bytes = QByteArray::fromStdString(WideToAnsi(label)).left(kFatLabelBytes);
    bytes = bytes.leftJustified(kFatLabelBytes, ' ');
    if (uint8_t(bytes[0]) == kDeletedEntryMark)
        bytes[0] = char(kEscapedE5);
    return bytes;
}

} // namespace

// A plain search of the four accepted sizes.
bool IsSupportedFat32SectorSize(uint32_t bytesPerSector)
{
    return std::find(kSupportedSectorSizes.begin(), kSupportedSectorSizes.end(), bytesPerSector)
           != kSupportedSectorSizes.end();
}

std::optional<Fat32Geometry> PlanFat32Geometry(uint32_t bytesPerSector, uint64_t partitionBytes, QString& message)
{
    if (!IsSupportedFat32SectorSize(bytesPerSector)) {
        message += kBadSectorSize;
        return std::nullopt;
    }
    // Sectors are counted rounding down; a partial sector at the end is left out.
    const uint64_t totalSectors = partitionBytes / bytesPerSector;
    // The sector count must fit the boot sector's 32-bit field; with 512-byte sectors that is just
    // under 2 TiB.
    if (totalSectors >= 0xFFFFFFFFull) {
        message += kTooBig;
        return std::nullopt;
    }
    if (totalSectors <= 0xFFFF) {
        message += kTooSmall;
        return std::nullopt;
    }
    // For a 1 GiB partition with 512-byte sectors, 1024 MiB is above 512, so 4096 / 512 gives 8
    // sectors per cluster.
    const uint64_t perCluster = ChooseSectorsPerCluster(bytesPerSector, int64_t(partitionBytes));
    const uint64_t usable = totalSectors - kReservedSectors;
    // Solves F × S = 4 × (usable − 2F) / K for F, giving F = 4 × usable / (K × S + 8), plus one
    // for the rounding down. In the 1 GiB example: usable 2097120, F = 8388480 / 4104 + 1 = 2044,
    // clusters = (2097120 − 4088) / 8 = 261629. The check below then holds at once, since 2044 ×
    // 512 = 1046528 ≥ 4 × 261631.
    uint64_t fatSectors = (kFatEntryBytes * usable) / (perCluster * bytesPerSector + 8) + 1;
    uint64_t clusters = (usable - kFatCount * fatSectors) / perCluster;
    // The estimate can leave the FAT a few bytes short of entries 0 and 1 plus one
    // per cluster; grow it until they all fit.
    while (fatSectors * bytesPerSector < kFatEntryBytes * (clusters + 2)) {
        ++fatSectors;
        clusters = (usable - kFatCount * fatSectors) / perCluster;
    }
    if (clusters >= kMaxClusters) {
        message += kTooManyClusters;
        return std::nullopt;
    }
    if (clusters < kMinClusters) {
        message += kTooFewClusters;
        return std::nullopt;
    }
    // Each narrowed value fits 32 bits: totalSectors was checked below 0xFFFFFFFF, and the others
    // are smaller than it.
    return Fat32Geometry{bytesPerSector, uint32_t(perCluster), uint32_t(totalSectors), uint32_t(fatSectors),
                         uint32_t(clusters)};
}

uint32_t MakeVolumeSerial(const QDateTime& localTime)
{
    const QDate date = localTime.date();
    const QTime time = localTime.time();
    // Each word is masked to 16 bits, so a larger sum wraps. For example, day 15, month 3, second
    // 30 and 450 ms give a low word of 15 + 33 × 256 + 45 = 8508.
    const uint32_t low = uint32_t(date.day() + (date.month() + time.second()) * 256 + time.msec() / 10) & 0xFFFF;
    const uint32_t high = uint32_t(date.year() + time.minute() + time.hour() * 256) & 0xFFFF;
    return high << 16 | low;
}

uint8_t ChooseSectorsPerCluster(uint32_t bytesPerSector, int64_t partitionBytes)
{
    // Whole MiB, rounded down: exactly 512 MiB is not above 512 and gets 1 sector per cluster, as
    // does a negative length.
    const int64_t mib = partitionBytes / (int64_t(1) << 20);
    for (const ClusterSizeStep& step : kClusterSizeSteps) {
        // For example, 20000 MiB with 512-byte sectors exceeds 16384, giving 16384 / 512 = 32
        // sectors per cluster.
        if (mib > step.aboveMib)
            return uint8_t(step.clusterBytes / bytesPerSector);
    }
    return 1;
}

bool WriteSectorBlock(uint64_t index, uint32_t size, platform::Volume& volume, std::span<const uint8_t> buffer)
{
    // A buffer shorter than one block writes nothing and fails.
    if (buffer.size() < size)
        return false;
    return volume.Write(index * size, buffer.first(size)) == StorageError::None;
}

bool ZeroSectors(uint64_t count, platform::Volume& volume, uint32_t bytesPerSector)
{
    std::vector<uint8_t> zeros;
    try {
        // One zero buffer is allocated for the whole run and reused for every write.
        zeros.assign(size_t(kSectorsPerZeroWrite) * bytesPerSector, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint64_t sector = 0; sector < count;) {
        // The last write may be shorter: 300 sectors go out as 128, 128 and 44.
        const uint64_t run = std::min<uint64_t>(kSectorsPerZeroWrite, count - sector);
        const std::span<const uint8_t> block(zeros.data(), size_t(run * bytesPerSector));
        if (volume.Write(sector * bytesPerSector, block) != StorageError::None)
            return false;
        sector += run;
    }
    return true;
}

bool FormatFat32Volume(platform::Platform& platform, QChar driveLetter, QString& message)
{
    // Emptied here, so the message holds only this call's failures.
    message.clear();
    std::unique_ptr<platform::Volume> volume = OpenVolumeOfLetter(platform, driveLetter);
    if (!volume) {
        message += QStringLiteral("Failed to open device");
        return false;
    }
    if (!LockWithRetries(*volume, platform.clock, kFormatLockTries)) {
        message += QStringLiteral("Failed to lock device");
        return false;
    }
    // Dismount and unlock both run even when the writes failed; each one that fails adds its text
    // and turns the result false.
    bool ok = WriteFat32Structures(*volume, message);
    if (volume->Dismount() != StorageError::None) {
        message += QStringLiteral("Failed to dismount device");
        ok = false;
    }
    if (volume->Unlock() != StorageError::None) {
        message += QStringLiteral("Failed to unlock device");
        ok = false;
    }
    return ok;
}

bool UpdateFat32Label(platform::Platform& platform, const DevicePort& port, const QString& label)
{
    // The label rewrite needs a drive letter and a positive sector size that the formatter
    // accepts.
    if (port.driveRoot.isEmpty() || port.bytesPerSector <= 0
        || !IsSupportedFat32SectorSize(uint32_t(port.bytesPerSector)))
        return false;
    // The first character of the drive root is taken as the drive letter.
    std::unique_ptr<platform::Volume> volume = OpenVolumeOfLetter(platform, port.driveRoot.front());
    if (!volume || !LockWithRetries(*volume, platform.clock, kLabelLockTries))
        return false;
    platform::DiskGeometry disk;
    // The disk must report the same sector size the port recorded.
    if (volume->GetGeometry(disk) != StorageError::None || disk.bytesPerSector != uint32_t(port.bytesPerSector))
        return false;
    // Finds the label entry through the boot sector's fields and changes only
    // that entry, plus the boot sector's label and its backup.
    if (platform::WriteFatLabel(*volume, LabelNameBytes(label)) != StorageError::None)
        return false;
    // Both are attempted before the results are combined, so a failed dismount still gets its
    // unlock.
    const bool dismounted = volume->Dismount() == StorageError::None;
    const bool unlocked = volume->Unlock() == StorageError::None;
    return dismounted && unlocked;
}

} // namespace zelpro

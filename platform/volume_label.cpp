/*
 * Writes a volume label through a volume opened by drive letter. SetVolumeLabel reads the first
 * sector, picks FAT or NTFS, and checks the label before taking the lock. It then runs
 * WriteFatLabel or hands the NTFS label to the letter table's mounter, and unlocks whatever the
 * write returned. WriteFatLabel parses the boot sector, rewrites or creates the root directory's
 * label entry, and copies the label into the boot sector field and, on FAT32, into its backup. The
 * FAT path writes raw sectors, so it needs the caller's lock.
 */
#include "platform/volume_label.h"

#include "platform/byte_order.h"
#include "platform/drive_letters.h"
#include "platform/fat_boot_sector.h"
#include "platform/volume.h"

#include <QDateTime>

#include <vector>

namespace zelpro::platform {
namespace {

// The two limits checked against a label: 11 Latin-1 bytes for FAT after trailing spaces are
// dropped, and 32 UTF-16 units for NTFS.
constexpr int kFatLabelBytes = 11;
constexpr int kNtfsLabelUnits = 32;
// Characters FatLabelBytes refuses, on top of control characters and characters beyond Latin-1.
const QString kFatForbidden = QStringLiteral("*?/\\|.,;:+=[]<>\"");
// Goes into the boot sector's label field when the label is removed, while the root directory
// entry is freed.
const QByteArray kNoName = QByteArrayLiteral("NO NAME    ");

// Directory entry layout.
constexpr size_t kEntryBytes = 32;
// Offsets inside one 32-byte entry. The name fills bytes 0 to 10, so copying the 11 label bytes
// over an entry leaves the attribute at byte 11 as it was.
constexpr size_t kAttributeOffset = 11;
constexpr size_t kWriteTimeOffset = 22;
constexpr size_t kWriteDateOffset = 24;
constexpr uint8_t kVolumeIdAttribute = 0x08;
constexpr uint8_t kDirectoryAttribute = 0x10;
constexpr uint8_t kLongNameAttribute = 0x0F;
constexpr uint8_t kFreeEntry = 0xE5;
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kEscapedE5 = 0x05; // a name that starts with byte 0xE5 is stored with 0x05

// FAT32 entries use only their low 28 bits, and any masked value from the end-of-chain mark up
// ends the chain. The backup boot sector's number is a 16-bit field at byte 50 of the boot sector.
constexpr uint32_t kFat32EntryMask = 0x0FFFFFFF;
constexpr uint32_t kFat32EndOfChain = 0x0FFFFFF8;
constexpr size_t kFat32BackupBootOffset = 50;

// A label entry is in use, has the volume-id bit and lacks the directory bit. Long-name entries
// carry attribute 0x0F, which also passes that mask test (0x0F & 0x18 = 0x08), so they are
// excluded by value first.
bool IsLabelEntry(const uint8_t* entry)
{
    const uint8_t attribute = entry[kAttributeOffset];
    return entry[0] != kFreeEntry && entry[0] != kEndOfDirectory && attribute != kLongNameAttribute
           && (attribute & (kVolumeIdAttribute | kDirectoryAttribute)) == kVolumeIdAttribute;
}

// Packs local time into the entry's write time and date in FAT form: hour in bits 11-15, minute in
// bits 5-10 and seconds halved in bits 0-4; the date holds years since 1980, month and day. For
// example, 14:30:46 gives 14<<11 | 30<<5 | 23 = 0x73D7.
void StampWriteTime(uint8_t* entry)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QTime time = now.time();
    const QDate date = now.date();
    const std::span<uint8_t> fields(entry, kEntryBytes);
    WriteLe16(fields, kWriteTimeOffset, uint16_t(time.hour() << 11 | time.minute() << 5 | time.second() / 2));
    WriteLe16(fields, kWriteDateOffset, uint16_t((date.year() - 1980) << 9 | date.month() << 5 | date.day()));
}

// The sectors (volume-relative) of the root directory, in order.
StorageError RootDirectorySectors(Volume& volume, const FatLayout& layout, std::vector<uint64_t>& sectors)
{
    sectors.clear();
    // FAT12 and FAT16 keep the root directory in a fixed run of sectors that the layout gives;
    // only FAT32 needs its cluster chain walked.
    if (layout.type != FatLayout::Type::Fat32) {
        for (uint32_t i = 0; i < layout.rootDirSectors; ++i)
            sectors.push_back(layout.rootDirSector + i);
        return StorageError::None;
    }
    const uint32_t bytes = layout.bytesPerSector;
    std::vector<uint8_t> fatSector(bytes);
    // Only one FAT sector is cached, so consecutive clusters whose entries share a sector read it
    // once.
    uint64_t loadedFatSector = UINT64_MAX;
    uint32_t cluster = layout.rootCluster;
    // A chain longer than the cluster count loops.
    for (uint32_t steps = 0; steps <= layout.clusterCount; ++steps) {
        // Cluster numbers run from 2 to clusterCount + 1. Anything else, including a free entry of
        // 0 reached through the chain, counts as a broken chain.
        if (cluster < 2 || cluster >= layout.clusterCount + 2)
            return StorageError::IoError;
        const uint64_t first = layout.firstDataSector + uint64_t(cluster - 2) * layout.sectorsPerCluster;
        for (uint32_t i = 0; i < layout.sectorsPerCluster; ++i)
            sectors.push_back(first + i);
        // Each FAT32 entry is 4 bytes in the first FAT, which starts right after the reserved
        // sectors. With 512-byte sectors, cluster 200 sits at byte 800: FAT sector reservedSectors
        // + 1, offset 288.
        const uint64_t entryOffset = uint64_t(cluster) * 4;
        const uint64_t fatSectorIndex = layout.reservedSectors + entryOffset / bytes;
        if (fatSectorIndex != loadedFatSector) {
            if (const StorageError error = volume.Read(fatSectorIndex * bytes, fatSector); error != StorageError::None)
                return error;
            loadedFatSector = fatSectorIndex;
        }
        const size_t at = size_t(entryOffset % bytes);
        const uint32_t next = ReadLe32(fatSector, at) & kFat32EntryMask;
        if (next >= kFat32EndOfChain)
            return StorageError::None;
        cluster = next;
    }
    // The loop allows one step more than there are clusters, so getting here means the chain
    // revisits a cluster.
    return StorageError::IoError;
}

// Finds the label entry, else the first free entry, and changes it.
StorageError WriteLabelEntry(Volume& volume, const FatLayout& layout, const QByteArray& labelBytes)
{
    std::vector<uint64_t> sectors;
    if (const StorageError error = RootDirectorySectors(volume, layout, sectors); error != StorageError::None)
        return error;
    // Eleven spaces are what FatLabelBytes gives for an empty label; they free the existing entry
    // instead of storing a blank name.
    const bool removing = labelBytes == QByteArray(kFatLabelBytes, ' ');
    const uint32_t bytes = layout.bytesPerSector;
    std::vector<uint8_t> sector(bytes);
    // Sector index and byte offset of the first free or end-mark entry, kept in case no label
    // entry exists.
    std::optional<std::pair<uint64_t, size_t>> freeSlot;
    bool reachedEnd = false;
    for (const uint64_t index : sectors) {
        if (reachedEnd)
            break; // nothing after the end mark
        if (const StorageError error = volume.Read(index * bytes, sector); error != StorageError::None)
            return error;
        for (size_t at = 0; at < bytes && !reachedEnd; at += kEntryBytes) {
            uint8_t* entry = sector.data() + at;
            // The first label entry found is changed and its whole sector written back; any later
            // label entry is left as it is.
            if (IsLabelEntry(entry)) {
                if (removing) {
                    entry[0] = kFreeEntry;
                } else {
                    std::copy(labelBytes.begin(), labelBytes.end(), entry);
                    StampWriteTime(entry);
                }
                return volume.Write(index * bytes, sector);
            }
            // An end-mark entry counts as free too, so a new label can go at the end of a
            // directory that has no deleted entries.
            if (!freeSlot && (entry[0] == kFreeEntry || entry[0] == kEndOfDirectory))
                freeSlot = std::make_pair(index, at);
            reachedEnd = entry[0] == kEndOfDirectory;
        }
    }
    // Removing a label that is not there succeeds with nothing written.
    if (removing)
        return StorageError::None;
    if (!freeSlot)
        return StorageError::IoError;
    // The sector is read again because the scan buffer may now hold a later sector.
    if (const StorageError error = volume.Read(freeSlot->first * bytes, sector); error != StorageError::None)
        return error;
    uint8_t* entry = sector.data() + freeSlot->second;
    // A new entry starts zeroed, so no stale cluster, size or time bytes remain; only the name,
    // the attribute and the write time are set.
    std::fill(entry, entry + kEntryBytes, uint8_t(0));
    std::copy(labelBytes.begin(), labelBytes.end(), entry);
    entry[kAttributeOffset] = kVolumeIdAttribute;
    StampWriteTime(entry);
    return volume.Write(freeSlot->first * bytes, sector);
}

// The boot sector's label field, and the FAT32 backup boot sector's.
StorageError WriteBootSectorLabel(Volume& volume, const FatLayout& layout, std::vector<uint8_t> bootSector,
                                  const QByteArray& labelBytes)
{
    // A labelOffset of 0 from the parser means the boot sector has no label field, so only the
    // directory entry carries the label.
    if (layout.labelOffset == 0)
        return StorageError::None;
    const bool removing = labelBytes == QByteArray(kFatLabelBytes, ' ');
    const QByteArray field = removing ? kNoName : labelBytes;
    // bootSector is this function's own copy, so the caller's buffer keeps the old label.
    std::copy(field.begin(), field.end(), bootSector.begin() + layout.labelOffset);
    if (const StorageError error = volume.Write(0, bootSector); error != StorageError::None)
        return error;
    if (layout.type != FatLayout::Type::Fat32)
        return StorageError::None;
    const uint32_t backup = ReadLe16(bootSector, kFat32BackupBootOffset);
    // The backup is written only when its sector number is non-zero and lies inside the reserved
    // sectors.
    if (backup == 0 || backup >= layout.reservedSectors)
        return StorageError::None;
    return volume.Write(uint64_t(backup) * layout.bytesPerSector, bootSector);
}

} // namespace

// Only trailing spaces are dropped, and only before the length check; leading spaces stay. Each
// character must be printable Latin-1. A character whose upper case falls outside Latin-1, such as
// ÿ, keeps its own case. An empty result pads to 11 spaces.
std::optional<QByteArray> FatLabelBytes(const QString& label)
{
    QString trimmed = label;
    while (trimmed.endsWith(u' '))
        trimmed.chop(1);
    if (trimmed.size() > kFatLabelBytes)
        return std::nullopt;
    QByteArray bytes;
    for (const QChar character : trimmed) {
        if (character.unicode() > 0xFF || character.unicode() < 0x20 || character.unicode() == 0x7F
            || kFatForbidden.contains(character))
            return std::nullopt;
        const QChar upper = character.toUpper();
        bytes.append(char(upper.unicode() <= 0xFF ? upper.unicode() : character.unicode()));
    }
    // A first name byte of 0xE5 marks a free entry, so a label starting with that byte stores 0x05
    // instead.
    if (!bytes.isEmpty() && uint8_t(bytes[0]) == kFreeEntry)
        bytes[0] = char(kEscapedE5);
    return bytes.leftJustified(kFatLabelBytes, ' ');
}

// size() counts UTF-16 units, so a character outside the basic plane uses two of the 32.
bool IsValidNtfsLabel(const QString& label)
{
    if (label.size() > kNtfsLabelUnits)
        return false;
    for (const QChar character : label) {
        if (character.unicode() < 0x20 || character.unicode() == 0x7F)
            return false;
    }
    return true;
}

StorageError WriteFatLabel(Volume& volume, const QByteArray& labelBytes)
{
    // Only the 11-byte form that FatLabelBytes produces is accepted.
    if (labelBytes.size() != kFatLabelBytes)
        return StorageError::InvalidArgument;
    DiskGeometry geometry;
    if (const StorageError error = volume.GetGeometry(geometry); error != StorageError::None)
        return error;
    // The boot sector is read at the disk's sector size. The parsed layout must use the same size,
    // because every sector offset below is multiplied by it.
    std::vector<uint8_t> bootSector(geometry.bytesPerSector);
    if (const StorageError error = volume.Read(0, bootSector); error != StorageError::None)
        return error;
    const std::optional<FatLayout> layout = ParseFatBootSector(bootSector);
    if (!layout)
        return StorageError::NotFormatted;
    if (layout->bytesPerSector != geometry.bytesPerSector)
        return StorageError::InvalidArgument; // a file system made for another sector size
    // The directory entry is written before the boot sector, so an error there leaves the boot
    // sector label unchanged.
    if (const StorageError error = WriteLabelEntry(volume, *layout, labelBytes); error != StorageError::None)
        return error;
    return WriteBootSectorLabel(volume, *layout, bootSector, labelBytes);
}

StorageError SetVolumeLabel(DriveLetterTable& letters, const QString& root, const QString& label)
{
    // A null character means the root gave no drive letter.
    const QChar letter = DriveLetterOfRoot(root);
    if (letter.isNull())
        return StorageError::InvalidArgument;
    StorageError error = StorageError::None;
    const std::unique_ptr<Volume> volume = letters.OpenVolume(QStringLiteral("\\\\.\\%1:").arg(letter), &error);
    if (!volume)
        return error;
    DiskGeometry geometry;
    if (error = volume->GetGeometry(geometry); error != StorageError::None)
        return error;
    std::vector<uint8_t> bootSector(geometry.bytesPerSector);
    if (error = volume->Read(0, bootSector); error != StorageError::None)
        return error;
    // The file system and the label are checked before Lock, so a refused label leaves the volume
    // mounted and unchanged.
    const FileSystemKind kind = DetectFileSystem(bootSector);
    const std::optional<QByteArray> fatBytes = FatLabelBytes(label);
    if (kind == FileSystemKind::Raw)
        return StorageError::NotFormatted;
    if ((kind == FileSystemKind::Fat && !fatBytes) || (kind == FileSystemKind::Ntfs && !IsValidNtfsLabel(label)))
        return StorageError::InvalidArgument;
    if (error = volume->Lock(); error != StorageError::None)
        return error;
    // NTFS labels go through the letter table's mounter with the volume's location, not through
    // sector writes here.
    error = kind == FileSystemKind::Fat ? WriteFatLabel(*volume, *fatBytes)
                                        : letters.Mounter().SetNtfsLabel(volume->Location(), label);
    // Unlock runs whether or not the write worked, so the volume is mounted again. A write error
    // takes precedence over an unlock error in the result.
    const StorageError unlocked = volume->Unlock();
    return error != StorageError::None ? error : unlocked;
}

} // namespace zelpro::platform

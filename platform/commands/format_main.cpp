// zelpro-format: quick-formats the volume of a drive letter with FAT32 or NTFS.
// Usage: zelpro-format (--run-folder R | --letters R) X: /y /q /fs:fat32|/fs:ntfs
//
// The drive is looked up in the letter table; its volume is locked (which
// unmounts it), the file system is made on a loop device over the partition
// (the boot sector records the partition's start as its hidden sectors), the
// partition's type in the MBR is set to the file system made (0x0C FAT32 with
// LBA, 0x07 NTFS: cameras and car radios go by that byte), and the lock is
// released, which mounts the new file system at the drive root again. The label
// is left empty: the caller sets it afterwards.
//
// Exit codes follow the retry rules of the format step, which runs the command
// again (up to five times) after exit code 1 or 4 unless the output holds one of
// its "give up" texts:
//   0  formatted and mounted again
//   1  the volume is in use: worth another try;
//      or NTFS cannot be made here, with "not support NTFS" in the text: no retry
//   2  there is nothing to format (no such drive, no letter table, not a
//      partition, a write-protected disk, a tool missing): another try cannot
//      help, so no retry
//   4  "The volume is too small for FAT32." / "The volume is too big for FAT32." /
//      "Invalid parameter": no retry; any other text (the formatter, the
//      partition type or the remount failed): worth another try

#include "platform/command_host.h"
#include "platform/commands/device_access.h"
#include "platform/commands/fat32_size.h"
#include "platform/child_process.h"
#include "platform/mbr.h"
#include "platform/sim/sim_mounts.h"

#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

using namespace zelpro::platform;
using namespace zelpro::platform::commands;
using zelpro::platform::sim::DetachLoopDevice;
using zelpro::platform::sim::LoopDevice;
using zelpro::platform::sim::MountTools;
using namespace std::chrono_literals;

namespace {

enum class Failure {
    InvalidParameter,
    NoLetterTable,
    LetterTableUnreadable,
    NoSuchDrive,
    NotAPartition,
    WriteProtected,
    ToolMissing,
    TooSmallForFat32,
    TooBigForFat32,
    NtfsNotSupported,
    VolumeInUse,
    VolumeUnreadable,
    FormatFailed,
    TypeNotSet,
    NotMountedAgain,
};

struct FailureReport {
    Failure failure;
    int exitCode;
    const char* text; // %1: the detail given with the failure
};

const FailureReport kFailureReports[] = {
    {Failure::InvalidParameter, 4, "Invalid parameter - %1"},
    {Failure::NoLetterTable, 2, "No drive letter table was given (%1)."},
    {Failure::LetterTableUnreadable, 2, "The drive letter table cannot be read (%1)."},
    {Failure::NoSuchDrive, 2, "The drive %1 does not exist."},
    {Failure::NotAPartition, 2, "The drive %1 is not a partition of a disk and cannot be formatted."},
    {Failure::WriteProtected, 2, "The disk of drive %1 is write-protected."},
    {Failure::ToolMissing, 2, "Cannot format: the program %1 is missing."},
    {Failure::TooSmallForFat32, 4, "The volume is too small for FAT32."},
    {Failure::TooBigForFat32, 4, "The volume is too big for FAT32."},
    {Failure::NtfsNotSupported, 1, "This system does not support NTFS: the program %1 is missing."},
    {Failure::VolumeInUse, 1, "Cannot lock the drive: the volume is in use (%1)."},
    {Failure::VolumeUnreadable, 4, "Cannot open the volume for direct access (%1)."},
    {Failure::FormatFailed, 4, "Format failed: %1"},
    {Failure::TypeNotSet, 4, "The volume was formatted, but its partition type cannot be set (%1)."},
    {Failure::NotMountedAgain, 4, "The volume was formatted, but its drive cannot be mounted again."},
};

int Report(Failure failure, const QString& detail = {})
{
    for (const FailureReport& report : kFailureReports) {
        if (report.failure == failure) {
            const QString text = QString::fromLatin1(report.text);
            PrintLine(text.contains(QStringLiteral("%1")) ? text.arg(detail) : text);
            return report.exitCode;
        }
    }
    return 4;
}

QString ErrorText(StorageError error)
{
    return QLatin1String(ToString(error));
}

constexpr auto kFormatLimit = 10min;
const MountTools kMountTools;

struct VolumeFacts {
    QString node;           // the loop device over the partition
    uint32_t bytesPerSector = 512;
    uint32_t hiddenSectors = 0;
    uint32_t sectorsPerCluster = 0; // FAT32 only
};

// The formatters take the geometry of the partition table, 255 heads of 63 sectors.
const std::string kHeads = std::to_string(mbr::kHeads);
const std::string kSectorsPerTrack = std::to_string(mbr::kSectorsPerTrack);

std::vector<std::string> Fat32Options(const VolumeFacts& volume)
{
    return {"-F", "32", "-S", std::to_string(volume.bytesPerSector), "-s", std::to_string(volume.sectorsPerCluster),
            "-h", std::to_string(volume.hiddenSectors), "-g", kHeads + '/' + kSectorsPerTrack, "--mbr=n",
            volume.node.toStdString()};
}

std::vector<std::string> NtfsOptions(const VolumeFacts& volume)
{
    return {"-Q", "-H", kHeads, "-S", kSectorsPerTrack, "-p", std::to_string(volume.hiddenSectors), "-s",
            std::to_string(volume.bytesPerSector), volume.node.toStdString()};
}

struct FileSystemTool {
    FormatFileSystem fileSystem;
    uint8_t partitionType; // of the MBR slot
    const char* name;
    const char* formatter;
    std::string MountTools::*mounter;
    std::vector<std::string> (*options)(const VolumeFacts&); // the formatter's, the loop device last
    Failure whenMissing;
};

const FileSystemTool kFileSystemTools[] = {
    {FormatFileSystem::Fat32, 0x0C, "FAT32", "mkfs.fat", &MountTools::fusefat, Fat32Options, Failure::ToolMissing},
    {FormatFileSystem::Ntfs, 0x07, "NTFS", "mkntfs", &MountTools::ntfs3g, NtfsOptions, Failure::NtfsNotSupported},
};

const FileSystemTool& ToolOf(FormatFileSystem fileSystem)
{
    for (const FileSystemTool& tool : kFileSystemTools) {
        if (tool.fileSystem == fileSystem)
            return tool;
    }
    return kFileSystemTools[0];
}

// The last line a tool printed: its error, as a short text for the caller's list.
QString LastLine(const std::string& output)
{
    const QStringList lines = QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

bool IsMounted(DriveLetterTable& letters, QChar letter)
{
    std::vector<LetterBinding> bindings;
    if (letters.Bindings(bindings) != StorageError::None)
        return false;
    for (const LetterBinding& binding : bindings) {
        if (binding.letter == letter)
            return binding.mounted;
    }
    return false;
}

// Makes the file system on the locked volume through a loop device over its
// partition, then unlocks it, which mounts the new file system at the drive root.
int MakeFileSystem(DriveLetterTable& letters, Volume& volume, const VolumePartitionInfo& partition,
                   const FileSystemTool& tool, VolumeFacts facts)
{
    if (const StorageError error = volume.Lock(); error != StorageError::None)
        return Report(error == StorageError::Busy ? Failure::VolumeInUse : Failure::VolumeUnreadable, ErrorText(error));
    PrintLine(QStringLiteral("The new file system is %1.").arg(QLatin1String(tool.name)));
    PrintLine(QStringLiteral("QuickFormatting %1 MB").arg(partition.length >> 20));

    const QString diskPath = volume.Location().diskPath;
    LoopDevice loop;
    if (const StorageError error =
            LoopDevice::Attach(kMountTools, diskPath, partition.startingOffset, partition.length, loop);
        error != StorageError::None)
        return Report(Failure::FormatFailed, QStringLiteral("no loop device over the volume (%1)").arg(ErrorText(error)));
    facts.node = loop.Node();
    PrintLine(QStringLiteral("Creating file system structures."));
    std::vector<std::string> argv = {tool.formatter};
    std::ranges::copy(tool.options(facts), std::back_inserter(argv));
    const ToolRun run = RunTool(argv, kFormatLimit);
    // Detached before the mount comes back, and waited for, so that everything
    // the formatter wrote is in the disk.
    const StorageError detached = DetachLoopDevice(kMountTools, loop.Release(), diskPath, partition.startingOffset);
    if (!run.Succeeded())
        return Report(Failure::FormatFailed,
                      QStringLiteral("%1 failed: %2").arg(QLatin1String(tool.formatter), LastLine(run.output)));
    if (detached != StorageError::None)
        return Report(Failure::FormatFailed, QStringLiteral("the loop device cannot be released"));
    if (partition.type != tool.partitionType) {
        if (const StorageError error = volume.SetPartitionType(tool.partitionType); error != StorageError::None)
            return Report(Failure::TypeNotSet, ErrorText(error));
    }

    volume.Unlock();
    if (!IsMounted(letters, volume.Letter()))
        return Report(Failure::NotMountedAgain);
    PrintLine(QStringLiteral("Format complete."));
    PrintLine(QStringLiteral("%1 bytes total disk space.").arg(partition.length));
    return 0;
}

// Finds the drive's volume and checks it can take the file system.
int FormatDrive(DeviceAccess& devices, const QString& drive, FormatFileSystem fileSystem)
{
    DriveLetterTable& letters = *devices.letters;
    StorageError error = StorageError::None;
    const std::unique_ptr<Volume> volume = letters.OpenVolume(QStringLiteral("\\\\.\\") + drive, &error);
    if (!volume) {
        if (error == StorageError::Corrupt)
            return Report(Failure::LetterTableUnreadable, ErrorText(error));
        return error == StorageError::NotFound ? Report(Failure::NoSuchDrive, drive)
                                               : Report(Failure::VolumeUnreadable, ErrorText(error));
    }
    VolumePartitionInfo partition;
    DiskGeometry geometry;
    if (error = volume->GetPartitionInfo(partition); error == StorageError::NotFound)
        return Report(Failure::NoSuchDrive, drive);
    if (error == StorageError::None)
        error = volume->GetGeometry(geometry);
    if (error != StorageError::None)
        return Report(Failure::VolumeUnreadable, ErrorText(error));
    if (!partition.isMbr)
        return Report(Failure::NotAPartition, drive);
    // The formatter writes through a loop device, past the disk's own check.
    bool readOnly = false;
    if (const std::unique_ptr<Disk> disk = devices.openDisk(volume->Location().diskPath, &error);
        !disk || (error = disk->GetReadOnly(readOnly)) != StorageError::None)
        return Report(Failure::VolumeUnreadable, ErrorText(error));
    if (readOnly)
        return Report(Failure::WriteProtected, drive);

    VolumeFacts facts;
    facts.bytesPerSector = geometry.bytesPerSector;
    facts.hiddenSectors = partition.hiddenSectors;
    if (fileSystem == FormatFileSystem::Fat32) {
        const Fat32Plan plan = PlanFat32(partition.length, geometry.bytesPerSector);
        if (plan.fit == Fat32Plan::Fit::TooSmall)
            return Report(Failure::TooSmallForFat32);
        if (plan.fit == Fat32Plan::Fit::TooBig)
            return Report(Failure::TooBigForFat32);
        facts.sectorsPerCluster = plan.sectorsPerCluster;
    }
    const FileSystemTool& tool = ToolOf(fileSystem);
    for (const std::string& program : {std::string(tool.formatter), kMountTools.*tool.mounter}) {
        if (QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty())
            return Report(tool.whenMissing, QString::fromStdString(program));
    }
    return MakeFileSystem(letters, *volume, partition, tool, facts);
}

// Checks the arguments left after the device options and formats their drive.
int FormatCommand(const QStringList& args, DeviceAccess& devices)
{
    const std::optional<FormatFileSystem> fileSystem =
        args.size() == 4 ? FormatFileSystemOfOption(args[3]) : std::nullopt;
    if (!fileSystem || !IsFormatDrive(args[0]) || args[1] != QStringLiteral("/y") || args[2] != QStringLiteral("/q"))
        return Report(Failure::InvalidParameter, args.join(u' '));
    if (!devices.letters)
        return Report(Failure::NoLetterTable, QStringLiteral("%1 or %2").arg(kRunFolderOption, kLettersOption));
    return FormatDrive(devices, args[0], *fileSystem);
}

} // namespace

int main(int argc, char** argv)
{
    return RunProgram(argc, argv, FormatCommand,
                      [](const QString& error) { return Report(Failure::InvalidParameter, error); });
}

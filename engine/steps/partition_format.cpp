#include "engine/steps/partition_format.h"

#include "engine/device/discovery.h"
#include "engine/device/reconnect.h"
#include "engine/steps/fat32_formatter.h"
#include "platform/device_tree.h"
#include "platform/disk.h"
#include "platform/executable_path.h"
#include "util/command_line.h"
#include "util/process_runner.h"
#include "util/text.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <memory>
#include <optional>

namespace zelpro {
namespace {

using namespace std::chrono_literals;
using platform::StorageError;

const QString kDiskKeyPrefix = QStringLiteral("\\\\.\\PhysicalDrive");
const QString kFat32 = QStringLiteral("fat32");

// Partition's texts.
const QString kCdromText = QStringLiteral("CDROM cannot be partitioned.");
const QString kOpenDiskErrorText = QStringLiteral("Open Disk Error");
const QString kNoDiskText = QStringLiteral("No Disk");
const QString kCreateDiskErrorText = QStringLiteral("Create Disk Error");
const QString kSetPartitionErrorText = QStringLiteral("Set Partition Error");
const QString kScanVolumeErrorText = QStringLiteral("Scan Volume Error");
const QString kNoLetterText = QStringLiteral("No Logical Drive Letter");
const QString kDiskNotReadyText = QStringLiteral("Disk Not Ready");
const QString kReadyText = QStringLiteral("Ready");

// FormatDevice's texts.
const QString kNoDriveLetterText = QStringLiteral("No Drive Letter");
const QString kSetVolumeErrorText = QStringLiteral("Set Volume Error");
const QString kUpdateVolumeErrorText = QStringLiteral("Update Volume Error");
const QString kFinishedText = QStringLiteral("Finished");

const QStringList kPreparationLines = {
    QStringLiteral("automount enable"),
    QStringLiteral("attributes disk clear readonly"),
    QStringLiteral("online disk noerr"),
};

constexpr uint64_t kPartitionStart = 0x7E00;
constexpr uint8_t kPartitionType = 7; // NTFS/exFAT; the format command sets what it makes
constexpr uint64_t kOwnFormatterAbove = 32ull << 30;
constexpr auto kPollPause = 500ms;
constexpr auto kFinishedPause = 1000ms;
constexpr int kVolumeWaitAttempts = int(kVolumeWaitLimit / kPollPause);
constexpr int kFormatAttempts = 5;

// Exit codes of the format command that may be worth another run, each with the
// texts that say it is not.
struct GiveUpTexts {
    int32_t exitCode;
    QStringList texts;
};

const GiveUpTexts kGiveUpTexts[] = {
    {1, {QStringLiteral("不支持 NTFS 文件系统"), QStringLiteral("not support NTFS")}},
    {4,
     {QStringLiteral("卷对 FAT32 来说太小。"), QStringLiteral("卷对 FAT32 来说太大。"),
      QStringLiteral("The volume is too small for FAT32."), QStringLiteral("The volume is too big for FAT32."),
      QStringLiteral("无效参数"), QStringLiteral("Invalid parameter"), QStringLiteral("is not supported")}},
};

// One draw as the C runtime's rand() of the system the tool was first made for
// gives it: 15 bits (0 ... 0x7FFF), here the top bits of the worker's generator.
uint32_t DrawRand(WorkerRandom& random)
{
    return uint32_t(random() >> 49);
}

// Two draws make one 32-bit identifier: the first in the high half.
uint32_t DrawIdentifier(WorkerRandom& random)
{
    const uint32_t high = DrawRand(random);
    const uint32_t low = DrawRand(random);
    return (high << 16) | (low & 0xFFFF);
}

bool IsFat32(const QString& fileSystem)
{
    qsizetype first = 0;
    while (first < fileSystem.size() && fileSystem[first].isSpace())
        ++first;
    return QStringView(fileSystem).mid(first).compare(kFat32, Qt::CaseInsensitive) == 0;
}

void ShowText(PortManager& manager, const DevicePort& port, int column, const QString& text)
{
    manager.Report().ShowProgress(port.row, column, text);
}

bool Aborted(const PortManager& manager, const DevicePort& port)
{
    return manager.abortRun || port.abortRequested;
}

// Runs a command line through the platform's command host; without one the line
// fails as a program that cannot be started.
int32_t RunLine(PortManager& manager, const QString& commandLine, QString& output)
{
    const platform::CommandHost* host = manager.Platform().commandHost;
    if (!host) {
        output = kProcessFailedText;
        return -1;
    }
    return RunCommandLine(*host, commandLine, QString(), output);
}

// The device behind the port's key is still the one discovery found for the
// port: its interface path holds the key's number. A device that left and a
// different one that took its number must never be rewritten.
bool KeyStillNamesPortsDevice(PortManager& manager, const DevicePort& port)
{
    if (port.interfacePath.isEmpty() || port.diskNumber < 0)
        return false;
    const std::optional<uint32_t> number = manager.Platform().devices.GetDeviceNumber(port.interfacePath);
    return number && int64_t(*number) == port.diskNumber
           && platform::device_ids::StoragePortKey(platform::InterfaceClass::Disk, *number) == port.Key();
}

QString ScriptFolderOr(const QString& scriptFolder)
{
    return QDir::cleanPath(scriptFolder.isEmpty() ? platform::ExecutableFolder() : scriptFolder);
}

// Removes the script when Partition leaves, whatever the path.
class ScriptFile {
public:
    explicit ScriptFile(QString path) : path_(std::move(path)) {}
    ~ScriptFile() { Remove(); }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    const QString& Path() const { return path_; }
    // False when the file is still there.
    bool Remove()
    {
        if (path_.isEmpty())
            return true;
        const bool removed = QFile::remove(path_) || !QFile::exists(path_);
        path_.clear();
        return removed;
    }

private:
    QString path_;
};

platform::PartitionSlot WholeDiskSlot(const platform::DiskGeometry& geometry)
{
    platform::PartitionSlot slot;
    slot.startingOffset = kPartitionStart;
    slot.length = geometry.diskBytes > kPartitionStart ? geometry.diskBytes - kPartitionStart : 0;
    slot.type = kPartitionType;
    slot.bootIndicator = true;
    slot.hiddenSectors = uint32_t(kPartitionStart / geometry.bytesPerSector);
    return slot;
}

// The new MBR and partition table, with the partitioner's script run before and
// after them. False with the text for the partition column.
bool WritePartitionTable(DevicePort& port, PortManager& manager, WorkerRandom& random,
                         const PartitionFormatSettings& settings, QString& failure)
{
    const auto fail = [&failure](const QString& text) {
        failure = text;
        return false;
    };
    if (!port.Key().startsWith(kDiskKeyPrefix))
        return fail(kCdromText);

    StorageError error = StorageError::None;
    std::unique_ptr<platform::Disk> disk = manager.Platform().openDisk(port.Key(), &error);
    if (!disk || !KeyStillNamesPortsDevice(manager, port))
        return fail(kOpenDiskErrorText);

    const uint32_t uniqueId = DrawIdentifier(random);
    const QString path = WriteDiskpartScript(
        port, settings.scriptFolder,
        kPreparationLines + QStringList{QStringLiteral("uniqueid disk id=%1 noerr").arg(uniqueId, 0, 16)});
    if (path.isEmpty())
        return fail(kFailText); // as the run shows a step that broke off
    ScriptFile script(path);
    const QString commandLine = DiskpartCommandLine(script.Path());
    const bool runScript = settings.osMajorVersion > 5;
    // The partitioner picks the disk by number: the number must still be ours.
    const auto runScriptOnPortsDisk = [&]() {
        if (!KeyStillNamesPortsDevice(manager, port))
            return false;
        QString output;
        RunLine(manager, commandLine, output); // what it says does not decide anything
        return true;
    };
    if (runScript && !runScriptOnPortsDisk())
        return fail(kOpenDiskErrorText);

    platform::DiskGeometry geometry;
    if (disk->GetGeometry(geometry) != StorageError::None)
        return fail(kNoDiskText);
    const uint32_t signature = DrawIdentifier(random);
    if (!KeyStillNamesPortsDevice(manager, port))
        return fail(kOpenDiskErrorText);
    if (disk->CreateMbrDisk(signature) != StorageError::None)
        return fail(kCreateDiskErrorText);
    disk->UpdateProperties(); // the layout below is what counts

    platform::DriveLayout layout;
    layout.signature = signature;
    layout.partitions[0] = WholeDiskSlot(geometry);
    port.bytesPerSector = int32_t(geometry.bytesPerSector);
    if (disk->SetDriveLayout(layout) != StorageError::None || disk->UpdateProperties() != StorageError::None)
        return fail(kSetPartitionErrorText);
    disk.reset();

    if (runScript && !runScriptOnPortsDisk())
        return fail(kOpenDiskErrorText);
    if (!script.Remove())
        return fail(kFailText);
    return true;
}

// Polls `done` until it holds (true), or an abort comes or the wait limit has
// passed (false).
template <typename Check>
bool WaitFor(PortManager& manager, const DevicePort& port, Check done)
{
    for (int attempt = 1;; ++attempt) {
        if (done())
            return true;
        if (Aborted(manager, port) || attempt >= kVolumeWaitAttempts)
            return false;
        manager.Platform().clock.SleepFor(kPollPause);
    }
}

// The new volume's drive letter, then a disk that answers.
bool WaitForVolume(DevicePort& port, PortManager& manager, QString& failure)
{
    port.driveRoot.clear();
    // Only a text this wait sets may end it.
    if (port.statusText == kNoLetterText)
        port.statusText = kReadyText;
    bool noLetter = false;
    const bool lettered = WaitFor(manager, port, [&]() {
        if (GetDriveLetterOfDisk(&port, manager, port.diskNumber))
            return true;
        // The volume is there but no letter can be bound: waiting will not help.
        noLetter = port.statusText == kNoLetterText;
        return noLetter;
    });
    if (noLetter) {
        failure = kNoLetterText;
        return false;
    }
    if (!lettered) {
        failure = kScanVolumeErrorText;
        return false;
    }
    uint64_t size = 0;
    if (!WaitFor(manager, port, [&]() { return IsDiskReady(manager.Platform().devices, size, port.Key()); })) {
        failure = kDiskNotReadyText;
        return false;
    }
    return true;
}

struct FormatResult {
    int32_t exitCode = 0;
    QString output;
};

bool GivesUp(const FormatResult& result)
{
    const auto group = std::find_if(std::begin(kGiveUpTexts), std::end(kGiveUpTexts),
                                    [&](const GiveUpTexts& entry) { return entry.exitCode == result.exitCode; });
    if (group == std::end(kGiveUpTexts))
        return true; // done, or a failure another run cannot mend
    return std::any_of(group->texts.cbegin(), group->texts.cend(),
                       [&](const QString& text) { return result.output.contains(text); });
}

// The system's format command, run again while it fails in a way another run may mend.
FormatResult RunFormatCommand(DevicePort& port, PortManager& manager, const QString& fileSystem)
{
    const QString commandLine = FormatCommandLine(port.driveRoot, fileSystem);
    FormatResult result;
    for (int attempt = 1;; ++attempt) {
        result.output.clear();
        result.exitCode = RunLine(manager, commandLine, result.output);
        result.output.remove(u'\n');
        result.output.remove(u'\r');
        uint64_t size = 0;
        if (attempt >= kFormatAttempts || Aborted(manager, port)
            || !IsDiskReady(manager.Platform().devices, size, port.Key()) || GivesUp(result))
            break;
        manager.Platform().clock.SleepFor(kPollPause);
    }
    manager.Platform().clock.SleepFor(kPollPause);
    return result;
}

FormatResult RunOwnFormatter(DevicePort& port, PortManager& manager)
{
    FormatResult result;
    result.exitCode = FormatFat32Volume(manager.Platform(), port.driveRoot.at(0), result.output) ? 0 : 1;
    return result;
}

} // namespace

QString WriteDiskpartScript(const DevicePort& port, const QString& scriptFolder, const QStringList& lines)
{
    const QString path = ScriptFolderOr(scriptFolder) + QStringLiteral("/diskpart%1.txt").arg(port.diskNumber);
    std::string text = WideToAnsi(QStringLiteral("select disk=%1").arg(port.diskNumber)) + '\n';
    for (const QString& line : lines)
        text += WideToAnsi(line) + '\n';
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush()) {
        file.close();
        QFile::remove(path);
        return {};
    }
    return path;
}

QString DiskpartCommandLine(const QString& scriptPath)
{
    return QStringLiteral("cmd /c diskpart /s \"%1\"").arg(scriptPath);
}

QString FormatCommandLine(const QString& driveRoot, const QString& fileSystem)
{
    return QStringLiteral("format.com ") + driveRoot.left(2) + QStringLiteral("/y/q")
           + (IsFat32(fileSystem) ? QStringLiteral("/fs:fat32 ") : QStringLiteral("/fs:ntfs "));
}

bool Partition(DevicePort& port, PortManager& manager, WorkerRandom& random, const PartitionFormatSettings& settings)
{
    QString failure;
    if (!WritePartitionTable(port, manager, random, settings, failure) || !WaitForVolume(port, manager, failure)) {
        ShowText(manager, port, kColumnPartition, failure);
        return false;
    }
    ShowText(manager, port, kColumnStatus, port.statusText);
    ShowText(manager, port, kColumnPartition, kFinishedText);
    manager.Platform().clock.SleepFor(kFinishedPause);
    return true;
}

bool FormatDevice(DevicePort& port, PortManager& manager, const QString& fileSystem, bool fromTest,
                  const PartitionFormatSettings& settings)
{
    const int column = fromTest ? kColumnRwTest : kColumnFormat;
    const auto fail = [&](const QString& text) {
        ShowText(manager, port, column, text);
        return false;
    };
    if (!HasOwnDriveRoot(port, manager))
        return fail(kNoDriveLetterText);

    const bool fat32 = IsFat32(fileSystem);
    const FormatResult result = fat32 && (settings.alwaysUseFat32Format || port.diskBytes > kOwnFormatterAbove)
                                    ? RunOwnFormatter(port, manager)
                                    : RunFormatCommand(port, manager, fileSystem);
    if (result.exitCode != 0)
        return fail(result.output);

    platform::Platform& platform = manager.Platform();
    if (platform.mounts.SetVolumeLabel(port.driveRoot, settings.volumeLabel) != StorageError::None)
        return fail(kSetVolumeErrorText);
    // The system stores FAT labels in upper case; the label goes on as given.
    if (fat32 && settings.volumeLabel != settings.volumeLabel.toUpper()
        && !UpdateFat32Label(platform, port, settings.volumeLabel))
        return fail(kUpdateVolumeErrorText);
    if (!FlushDriveToDevice(port, manager))
        return fail(QString::fromUtf16(kFlushVolumeErrorText));
    ShowText(manager, port, column, kFinishedText);
    return true;
}

} // namespace zelpro

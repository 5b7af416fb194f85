#pragma once
// Steps 4 of a production run: a new MBR with one primary partition from byte
// 0x7E00 to the end of the disk, its volume mounted with a drive letter, then a
// FAT32 or NTFS file system with the run's label. Both run in a worker thread,
// one port each, without the port lock, and report through the list only.

#include "engine/device/device_port.h"
#include "engine/run/port_manager.h"
#include "engine/run/worker_random.h"
#include "platform/command_host.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace zelpro {

// How long Partition waits for the new volume's drive letter, and then for the
// disk to answer, before it gives up ("Scan Volume Error", "Disk Not Ready").
inline constexpr std::chrono::seconds kVolumeWaitLimit{60};

// What the steps take from the run's snapshot.
struct PartitionFormatSettings {
    QString scriptFolder;              // the running program's folder: the scripts go here
    int osMajorVersion = 10;           // 5 or below: the partition script is written but never run
    bool alwaysUseFat32Format = false; // AlwaysUseFat32Format: the own formatter for every FAT32 disk
    QString volumeLabel;               // the run's volume label
};

// Writes "<scriptFolder>/diskpart<diskNumber>.txt": "select disk=<n>", then
// `lines`, each ending with a line break, in the one-byte code page. Returns the
// script's path; empty when it could not be written.
// An empty `scriptFolder` stands for the running program's folder, as it does
// for the command host.
QString WriteDiskpartScript(const DevicePort& port, const QString& scriptFolder, const QStringList& lines);

// The partitioner's command line for a script: cmd /c diskpart /s "<path>".
QString DiskpartCommandLine(const QString& scriptPath);

// The format command line for the drive of `driveRoot` ("E:\"):
// "format.com E:/y/q/fs:fat32 " for "fat32" (leading blanks and case aside),
// "format.com E:/y/q/fs:ntfs " for anything else; note the trailing blank.
QString FormatCommandLine(const QString& driveRoot, const QString& fileSystem);

// Partitions the port's disk and waits for its volume's drive letter and for the
// disk to be ready; texts in the partition column. `random` is the worker's own
// generator (the script's unique id and the MBR signature). The port must be
// filed in the manager under its key and owned by the calling worker. Before the
// disk is touched, and again before each rewrite, the device behind the key must
// still be the one the port was found as (its interface path still holds that
// device number): otherwise "Open Disk Error" and nothing more is written. The
// waits for the letter and for the disk end on an abort and after
// kVolumeWaitLimit; a volume that can get no letter ("No Logical Drive Letter")
// ends the wait at once. Never throws: a script that cannot be written or
// removed gives "Fail", the text the run worker shows for a step that broke off.
bool Partition(DevicePort& port, PortManager& manager, WorkerRandom& random,
               const PartitionFormatSettings& settings);

// Formats the port's volume with "fat32" or "ntfs" and sets the run's label;
// texts in the format column, or in the test column when `fromTest` is set.
// "No Drive Letter" when the port has no drive root (HasOwnDriveRoot), also when
// its device has left: the letter it held may be another device's now.
// FAT32 on a disk above 32 GiB (or on every disk with alwaysUseFat32Format) is
// made by the own formatter; otherwise the format command runs through the
// platform's command host, up to five times while its exit code and output say
// another run may help. A failure shows the command's (or the formatter's)
// output; a label with lower-case letters is written again as given on FAT32.
bool FormatDevice(DevicePort& port, PortManager& manager, const QString& fileSystem, bool fromTest,
                  const PartitionFormatSettings& settings);

} // namespace zelpro

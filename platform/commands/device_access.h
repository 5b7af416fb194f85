#pragma once
// What the stand-in programs share: where the devices are (the options the
// command host puts in front of their arguments) and how they print.

#include "platform/disk.h"
#include "platform/drive_letters.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zelpro::platform::commands {

struct DeviceAccess {
    DiskOpener openDisk;
    // The path (as openDisk takes it) of the disk with that storage device number;
    // nothing, with `error` set, when there is none or it may not be touched.
    std::function<std::optional<QString>(uint32_t number, QString& error)> findDisk;
    // The drive letter table; null when the program was given none.
    std::unique_ptr<DriveLetterTable> letters;
};

// Takes the device options off the front of `args`:
//   --run-folder R  the simulated host in R: disks from R/host.json, letters in R
//   --letters R     real devices, letters in R
//   neither         real devices without a letter table
// Real devices are the block devices numbered as the Linux device tree numbers
// them; only USB disks are handed out, so that a stray number never reaches
// the system's own disk. Nothing, with `error`, for an option without a folder.
std::optional<DeviceAccess> TakeDeviceAccess(QStringList& args, QString& error);

// The program's arguments after argv[0], decoded as the system passes them.
QStringList ProgramArguments(int argc, char** argv);

// One line on standard output.
void PrintLine(const QString& text);

} // namespace zelpro::platform::commands

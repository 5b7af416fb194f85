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

// The start every stand-in shares. Decodes the program's arguments after
// argv[0] as the system passes them and takes the device options off their front:
//   --run-folder R  the simulated host in R: disks from R/host.json, letters in R
//   --letters R     real devices, letters in R
//   neither         real devices without a letter table
// Real devices are the block devices numbered as the Linux device tree numbers
// them; only USB disks are handed out, so that a stray number never reaches
// the system's own disk. Then runs `program` with the arguments left and the
// devices; an option without a folder goes to `badOptions` with its error
// instead. Gives the exit code of the one that ran.
int RunProgram(int argc, char** argv, const std::function<int(const QStringList& args, DeviceAccess& devices)>& program,
               const std::function<int(const QString& error)>& badOptions);

// One line on standard output.
void PrintLine(const QString& text);

} // namespace zelpro::platform::commands

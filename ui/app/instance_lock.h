#pragma once
// One program per settings file and per set of devices. Two programs on the same
// config.xml hand out the same serials, and two on the same devices (the real
// ones, or the run folder of a simulated host) write the same devices and
// unmount each other's volumes. Each is guarded by a lock file that the program
// holds while it runs; one left by a program that died is taken over.

#include "ui/app/start_options.h"

#include <QLockFile>
#include <QString>

#include <memory>
#include <vector>

namespace zelpro {

// Where the real devices' lock is kept: the system's lock folder, else the
// temporary folder.
QString RealDevicesLockPath();

class InstanceLocks {
public:
    // Takes the lock of config.xml in configFolder, then the one of the devices
    // the options start on (none for a simulated host in a fresh run folder).
    // Empty when this program may go on; else the refusal for the operator, naming
    // the file or folder another program holds. A lock file that cannot be made
    // at all (a read-only folder) guards nothing and refuses nothing.
    QString Take(const QString& configFolder, const StartOptions& options);

private:
    QString TakeOne(const QString& lockPath, const QString& what);

    std::vector<std::unique_ptr<QLockFile>> locks_;
};

} // namespace zelpro

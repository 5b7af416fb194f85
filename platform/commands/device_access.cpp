#include "platform/commands/device_access.h"

#include "platform/command_host.h"
#include "platform/device_tree.h"
#include "platform/linux/block_disks.h"
#include "platform/linux/sysfs_device_tree.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_mounts.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace zelpro::platform::commands {
namespace {

const QString kSysRoot = QStringLiteral("/sys");
const QString kSysBlock = kSysRoot + QStringLiteral("/block");

QString DiskPortKey(uint32_t number)
{
    return device_ids::StoragePortKey(InterfaceClass::Disk, number);
}

// The host state is read again on each lookup, and only entries on the bus count; when the state
// cannot be read, the error is whatever ReadSimHostState wrote.
std::optional<QString> FindSimDisk(const QString& runFolder, uint32_t number, QString& error)
{
    const std::optional<std::vector<sim::SimHostStateEntry>> state = sim::ReadSimHostState(runFolder, &error);
    if (!state)
        return std::nullopt;
    for (const sim::SimHostStateEntry& entry : *state) {
        if (entry.onBus && entry.diskKey == DiskPortKey(number))
            return entry.diskImage;
    }
    error = QStringLiteral("There is no disk %1.").arg(number);
    return std::nullopt;
}

std::optional<QString> FindBlockDisk(uint32_t number, QString& error)
{
    QString node;
    // Every entry under /sys/block is checked, and an unreadable dev file passes empty numbers.
    // The loop does not stop at a match, so when several names match, the last one listed wins.
    for (const QString& name : QDir(kSysBlock).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile dev(kSysBlock + u'/' + name + QStringLiteral("/dev"));
        const QString numbers = dev.open(QIODevice::ReadOnly) ? QString::fromLatin1(dev.readAll()) : QString();
        const std::optional<device_ids::StorageKey> key = linux_os::StorageKeyOfBlockDevice(name, numbers);
        if (key && key->interfaceClass == InterfaceClass::Disk && key->number == number)
            node = QStringLiteral("/dev/") + name;
    }
    if (node.isEmpty()) {
        error = QStringLiteral("There is no disk %1.").arg(number);
        return std::nullopt;
    }
    linux_os::SysfsDeviceTree tree;
    // The bus is checked only after a node is found, through a fresh sysfs tree keyed by the
    // disk's port key, so a disk that exists but is not on USB is refused with its own message.
    if (tree.GetStorageBus(DiskPortKey(number)) != StorageBus::Usb) {
        error = QStringLiteral("Disk %1 is not a USB disk; only USB disks are changed.").arg(number);
        return std::nullopt;
    }
    return node;
}

// Takes the device options off the front of `args`; nothing, with `error`, for
// an option without a folder.
std::optional<DeviceAccess> TakeDeviceAccess(QStringList& args, QString& error)
{
    // Only the first argument is examined; one of these options appearing later stays in args and
    // reaches the program as an ordinary argument.
    const bool simulated = !args.isEmpty() && args[0] == kRunFolderOption;
    const bool letters = !args.isEmpty() && args[0] == kLettersOption;
    QString folder;
    if (simulated || letters) {
        if (args.size() < 2 || args[1].isEmpty()) {
            error = QStringLiteral("The option %1 needs a folder.").arg(args[0]);
            return std::nullopt;
        }
        folder = args[1];
        args.remove(0, 2);
    }

    DeviceAccess access;
    if (simulated) {
        access.openDisk = sim::SimDiskOpener();
        // The folder is captured by value because findDisk lives on in DeviceAccess after this
        // function returns.
        access.findDisk = [folder](uint32_t number, QString& message) { return FindSimDisk(folder, number, message); };
    } else {
        access.openDisk = linux_os::BlockDiskOpener();
        access.findDisk = FindBlockDisk;
    }
    // On real disks the letters note which disk they were bound on, as the program's own table does.
    DiskInstanceReader readInstance;
    if (!simulated) {
        readInstance = [](const QString& node) {
            return linux_os::BlockDeviceInstanceOfNode(node, kSysRoot, QStringLiteral("/dev"));
        };
    }
    if (!folder.isEmpty())
        access.letters = std::make_unique<DriveLetterTable>(folder, std::make_shared<sim::LoopFuseMounter>(),
                                                            access.openDisk, readInstance);
    return access;
}

QStringList ProgramArguments(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.push_back(QString::fromLocal8Bit(argv[i]));
    return args;
}

} // namespace

int RunProgram(int argc, char** argv, const std::function<int(const QStringList& args, DeviceAccess& devices)>& program,
               const std::function<int(const QString& error)>& badOptions)
{
    QStringList args = ProgramArguments(argc, argv);
    QString error;
    std::optional<DeviceAccess> devices = TakeDeviceAccess(args, error);
    return devices ? program(args, *devices) : badOptions(error);
}

void PrintLine(const QString& text)
{
    // The text and a newline are written as UTF-8 through stdio without an explicit flush.
    std::fputs((text + u'\n').toUtf8().constData(), stdout);
}

} // namespace zelpro::platform::commands

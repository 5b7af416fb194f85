/*
 * Assembles the real-hardware platform from its parts and supplies the locator that turns a port
 * key or an interface path into a /dev block node by scanning sysfs. A shared SCSI node table
 * feeds both the sysfs tree and the SG_IO pass-through; the letter table, the mount manager and
 * the disk opener all reach block nodes through that one locator. The tree handed to the engine
 * wraps the sysfs tree so that an eject releases letters first, and a removal watcher installed in
 * the constructor releases the letters of disks that leave by any other path.
 */
#include "platform/linux/linux_platform.h"

#include "platform/forwarding_device_tree.h"

#include "platform/linux/block_disks.h"
#include "platform/sim/sim_mounts.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace zelpro::platform::linux_os {
namespace {

using namespace device_ids;

const QString kStateFolderName = QStringLiteral("zelpro");
const QString kFallbackRuntimeFolder = QStringLiteral("/run");
const QString kVolumeInUse = QStringLiteral("a volume of the device is in use");
// The two classes whose interfaces count as storage, both when resolving paths and when releasing
// letters on eject.
constexpr InterfaceClass kStorageClasses[] = {InterfaceClass::Disk, InterfaceClass::CdRom};

// Any unreadable attribute yields an empty string, which the caller treats like an unknown device.
QString ReadAttribute(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// The path's suffix picks the class, and the first class that matches decides; a path the tree
// cannot number gives nothing rather than trying the other class.
std::optional<StorageKey> KeyOfInterfacePath(const QString& path, DeviceTree& tree)
{
    const QString normalized = NormalizeDevicePath(path);
    for (const InterfaceClass storageClass : kStorageClasses) {
        if (!normalized.endsWith(InterfaceClassGuid(storageClass)))
            continue;
        const std::optional<uint32_t> number = tree.GetDeviceNumber(path);
        return number ? std::optional<StorageKey>(StorageKey{storageClass, *number}) : std::nullopt;
    }
    return std::nullopt;
}

QString StateFolderOf(const LinuxPlatformSetup& setup)
{
    return setup.stateFolder.isEmpty() ? DefaultStateFolder() : setup.stateFolder;
}

// The programs beside the running executable, with the platform's letter table.
CommandHostSetup CommandSetup(const QString& stateFolder)
{
    CommandHostSetup setup;
    setup.backend = CommandBackend::LinuxDevices;
    setup.stateFolder = stateFolder;
    return setup;
}

} // namespace

// An unset XDG_RUNTIME_DIR gives a null string from getenv's null, and a relative value such as
// "tmp" also fails the check; both lead to /run/zelpro.
QString DefaultStateFolder()
{
    const QString runtime = QString::fromLocal8Bit(std::getenv("XDG_RUNTIME_DIR"));
    const QString base = QDir::isAbsolutePath(runtime) ? runtime : kFallbackRuntimeFolder;
    return QDir(base).filePath(kStateFolderName);
}

QString BlockNodeOf(const QString& keyOrPath, DeviceTree& tree, const ScsiNodeTable& nodes, const QString& sysRoot,
                    const QString& devRoot)
{
    std::optional<StorageKey> key = ParseStoragePortKey(keyOrPath);
    // A well-formed key is trusted only while the node table still resolves it; otherwise the
    // string is not retried as a path.
    if (key && !nodes.Resolve(keyOrPath))
        return {}; // a number the tree never handed out, or one that is gone
    if (!key)
        key = KeyOfInterfacePath(keyOrPath, tree);
    if (!key)
        return {};
    const QDir blocks(sysRoot + QStringLiteral("/block"));
    // Each sysfs block entry's dev attribute is classified, and the first whose class and number
    // both equal the key gives the node, such as devRoot "/dev" plus "sdb".
    for (const QString& name : blocks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const std::optional<StorageKey> found =
            StorageKeyOfBlockDevice(name, ReadAttribute(blocks.filePath(name) + QStringLiteral("/dev")));
        if (found && found->interfaceClass == key->interfaceClass && found->number == key->number)
            return devRoot + QLatin1Char('/') + name;
    }
    return {};
}

// The tree the engine sees: the sysfs tree, whose eject first releases the
// letters of the device's disks and CD-ROMs.
class LinuxPlatform::EjectReleasingTree final : public ForwardingDeviceTree {
public:
    EjectReleasingTree(DeviceTree& tree, DriveLetterTable& letters, StorageLocator locate)
        : ForwardingDeviceTree(tree), letters_(letters), locate_(std::move(locate))
    {
    }

    // Listing failures count as no storage units; in that case only the node itself is ejected,
    // with nothing released.
    bool RequestEject(DevNode node, QString* vetoReason) override
    {
        // A storage node stands for its USB device, with all of that device's units.
        std::vector<DeviceInterface> storage;
        for (const InterfaceClass storageClass : kStorageClasses) {
            const std::vector<DeviceInterface> found = Inner().ListInterfaces(storageClass).value_or(std::vector<DeviceInterface>{});
            storage.insert(storage.end(), found.begin(), found.end());
        }
        DevNode device = node;
        // A node that is itself a disk or CD-ROM unit is replaced by its parent, so ejecting one
        // unit covers every sibling on the same device.
        for (const DeviceInterface& unit : storage) {
            if (unit.node == node)
                device = Inner().Parent(node);
        }
        bool released = true;
        // Every unit is tried even after one fails, so some letters may already be gone when the
        // veto is returned.
        for (const DeviceInterface& unit : storage) {
            const QString diskPath = Inner().Parent(unit.node) == device ? locate_(unit.path) : QString();
            if (!diskPath.isEmpty() && letters_.ReleaseVolumesOfDisk(diskPath) != StorageError::None)
                released = false;
        }
        // The inner eject runs only when every release succeeded.
        if (!released) {
            if (vetoReason)
                *vetoReason = kVolumeInUse;
            return false;
        }
        return Inner().RequestEject(node, vetoReason);
    }

private:
    DriveLetterTable& letters_;
    StorageLocator locate_;
};

// Members are built in declaration order and later ones take references to earlier ones (nodes_
// before sysfs_ and passThrough_, letters_ and locate_ before tree_, all before view_), so that
// order in the class must not change.
LinuxPlatform::LinuxPlatform(const LinuxPlatformSetup& setup)
    : setup_(setup),
      nodes_(std::make_shared<ScsiNodeTable>(setup_.sysRoot.toStdString(), setup_.devRoot.toStdString())),
      sysfs_(setup_.sysRoot, setup_.mountInfoPath, nodes_.get(), setup_.devRoot, setup_.startMonitor),
      passThrough_(nodes_),
      letters_(StateFolderOf(setup_), std::make_shared<sim::LoopFuseMounter>(), BlockDiskOpener(),
               [this](const QString& node) { return BlockDeviceInstanceOfNode(node, setup_.sysRoot, setup_.devRoot); }),
      locate_([this](const QString& keyOrPath) {
          return BlockNodeOf(keyOrPath, sysfs_, *nodes_, setup_.sysRoot, setup_.devRoot);
      }),
      tree_(std::make_unique<EjectReleasingTree>(sysfs_, letters_, locate_)),
      registry_(setup_.registryPath.isEmpty() ? DefaultRegistryStorePath() : setup_.registryPath),
      mounts_(*tree_, letters_, BlockDiskOpener(), locate_),
      commandHost_(CommandSetup(StateFolderOf(setup_))),
      view_{.clock = SystemClock(),
            .devices = *tree_,
            .passThrough = passThrough_,
            // The layout hook releases by block node, the form the letter table keeps.
            .openDisk = OpenStorageByKey(locate_, ReleasingVolumesOnLayoutChange(BlockDiskOpener(), letters_)),
            .mounts = mounts_,
            .registry = registry_,
            .commandHost = &commandHost_}
{
    // Nothing else tells the letters that a disk has gone.
    sysfs_.WatchRemovals([this](const StorageIdentity& gone) {
        // The disk's instance travels with its node name so the table can tell this disk's letters
        // from those of a later disk reusing the name.
        if (letters_.ReleaseVolumesOfGoneDisk(gone.devNode, InstanceOf(gone)) != StorageError::None)
            qWarning("the drive letters of %s could not all be released", qUtf8Printable(gone.devNode));
    });
}

LinuxPlatform::~LinuxPlatform()
{
    sysfs_.StopMonitor(); // the removal hook uses the letters
    // Runs only after the monitor is stopped, so no removal callback can touch the table while it
    // is emptied.
    letters_.ReleaseAll();
}

std::unique_ptr<LinuxPlatform> MakeLinuxPlatform(const LinuxPlatformSetup& setup)
{
    return std::make_unique<LinuxPlatform>(setup);
}

QString RootAccessProblem(const LinuxPlatformSetup& setup)
{
    // Root returns at once; for any other user a message is always returned, and the probes below
    // only add detail.
    const uid_t user = ::geteuid();
    if (user == 0)
        return {};
    // The ones a run needs first: vendor commands on the sg nodes, then the loop
    // devices under every mounted volume.
    const QDir dev(setup.devRoot);
    QStringList nodes;
    // QDir::System is needed because device nodes are not regular files; sorting by name makes the
    // first failure reported the same on each run.
    for (const QString& name : dev.entryList({QStringLiteral("sg*")}, QDir::System | QDir::Files, QDir::Name))
        nodes << dev.filePath(name);
    nodes << dev.filePath(QStringLiteral("loop-control"));
    QString failed;
    for (const QString& node : nodes) {
        // O_NONBLOCK keeps the probe from waiting on a device; only the right to open is tested.
        const int fd = ::open(QFile::encodeName(node).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        // Only permission errors are reported, and only the first; a missing node or another error
        // is passed over.
        if (errno == EACCES || errno == EPERM) {
            failed = QStringLiteral("%1 cannot be opened for reading and writing (%2)")
                         .arg(node, QString::fromLocal8Bit(std::strerror(errno)));
            break;
        }
    }
    const passwd* account = ::getpwuid(user);
    // Without a passwd entry the numeric uid stands in for the name.
    const QString name = account ? QString::fromLocal8Bit(account->pw_name) : QString::number(user);
    return QStringLiteral("On real devices the program needs root: it runs as user %1%2. Start it with sudo.")
        .arg(name, failed.isEmpty() ? QString() : QStringLiteral(", and ") + failed);
}

} // namespace zelpro::platform::linux_os

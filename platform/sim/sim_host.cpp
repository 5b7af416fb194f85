/*
 * Simulates a host's device tree, event stream and SCSI pass-through over a farm of hubs and
 * storage devices, each backed by files in a run folder. Create builds the node tree, opens every
 * device's images, starts a DiskServer that serves each disk through its fault map, and attaches
 * every device. Attach and Detach run with mutex_ held; they assign ids, numbers and nodes and
 * queue arrival or removal events, and DeliverPending hands those events to subscribers without
 * the mutex. A chip that restarts leaves the bus with a return time, which RunDue applies at the
 * start of public calls and on a timer thread. WriteState mirrors the devices into host.json, and
 * ReadSimHostState reads that file back.
 */
#include "platform/sim/sim_host.h"

#include "platform/mbr.h"
#include "platform/sim/disk_faults.h"
#include "platform/sim/disk_server.h"
#include "platform/sim/emulated_boot_image.h"
#include "platform/sim/emulated_chip.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_mounts.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zelpro::platform::sim {

using namespace device_ids;
using namespace std::chrono_literals;

namespace {

// Written by WriteState and parsed by ReadSimHostState.
const QString kStateFileName = QStringLiteral("host.json");
// No device folder can be named so: device names start with a letter, digit or '_'.
const QString kServedFolderName = QStringLiteral(".disks");
// Files inside each device's folder: the stored disk, a CD-ROM image of its own, or the window
// file onto the chip's flash.
const QString kDiskImageName = QStringLiteral("disk.img");
const QString kCdromImageName = QStringLiteral("cdrom.img");
const QString kCdromWindowName = QStringLiteral("cdrom.window");
// Instance ids of the two fixed nodes Create adds first: the tree's root and the parent of every
// volume node.
const QString kRootNodeId = QStringLiteral("HTREE\\ROOT\\0");
const QString kVolumeManagerId = QStringLiteral("ROOT\\VOLMGR\\0000");
// Prefixes for the generated controller nodes: one USB controller per root hub, and a single
// storage controller shared by non-USB disks.
const QString kUsbControllerPrefix = QStringLiteral("PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\");
const QString kStorageControllerPrefix = QStringLiteral("PCI\\VEN_8086&DEV_A352&SUBSYS_00000000&REV_10\\");
const QString kRootHubPrefix = QStringLiteral("USB\\ROOT_HUB30\\");
// Reasons RequestEject hands back; an empty reason means the eject went through.
const QString kNotRemovable = QStringLiteral("not a removable device");
const QString kEjectVetoed = QStringLiteral("PNP_VetoOutstandingOpen: the device is in use");
const QString kDeviceGone = QStringLiteral("the device is no longer present");

// Levels passed to GeneratedInstancePart: a hub is one level below its parent, and a USB device
// one below its hub.
constexpr int kControllerLevel = 3;
constexpr int kRootHubLevel = 4;
constexpr uint32_t kDiskUnit = 0;  // logical unit of the disk behind a USB device
constexpr uint32_t kCdromUnit = 1; // and of its CD-ROM
constexpr uint8_t kHubSpeed = 2;
constexpr uint16_t kHubBcdUsb = 0x0200;
// MBR sector numbers and counts are turned into bytes with this size.
constexpr uint64_t kSectorBytes = 512;
// How often the timer thread runs RunDue and answers plug requests.
constexpr auto kTimerPeriod = 20ms;

// What a device's storage nodes call themselves.
struct StorageNames {
    SimDeviceKind kind;
    const char* vendor;
    const char* diskProduct;
    const char* cdromProduct;
};
// One row per SimDeviceKind, so NamesOf always finds a row.
constexpr StorageNames kStorageNames[] = {
    {SimDeviceKind::VendorChip, "KV", "USB_DISK", "USB_CDROM"},
    {SimDeviceKind::ForeignUsbDisk, "GENERIC", "FLASH_DISK", "FLASH_CDROM"},
    {SimDeviceKind::NonUsbDisk, "ATA", "SSD", "DVD"},
};

const StorageNames& NamesOf(SimDeviceKind kind)
{
    return *std::find_if(std::begin(kStorageNames), std::end(kStorageNames),
                         [kind](const StorageNames& names) { return names.kind == kind; });
}

QString UsbStorageInstanceId(bool cdrom, const QString& vendor, const QString& product, const QString& uniquePart)
{
    // For example, a CD-ROM with vendor KV, product USB_CDROM and unique part X gives
    // USBSTOR\CDROM&VEN_KV&PROD_USB_CDROM&REV_1.00\X.
    return QStringLiteral("USBSTOR\\%1&VEN_%2&PROD_%3&REV_1.00\\%4")
        .arg(cdrom ? u"CDROM" : u"DISK", vendor, product, uniquePart);
}

// An INQUIRY text as the system puts it into an id; empty when nothing is left of it.
QString InquiryIdText(const std::optional<std::string>& text)
{
    // Latin-1 maps each byte to one character; the text is trimmed and then passed through
    // SanitizeIdPart.
    return text ? SanitizeIdPart(QString::fromLatin1(text->data(), qsizetype(text->size())).trimmed()) : QString();
}

// Loops until every byte is read: a short read continues where it stopped, EINTR retries, and an
// error or end of file fails.
bool ReadAt(int fd, uint8_t* out, size_t length, uint64_t offset)
{
    while (length > 0) {
        const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        length -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// The same loop for writes; a write of zero bytes counts as failure, so the loop cannot spin.
bool WriteAt(int fd, const uint8_t* data, size_t length, uint64_t offset)
{
    while (length > 0) {
        const ssize_t put = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        length -= static_cast<size_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return true;
}

// Makes a folder and the folders above it. The system's reason (read-only file
// system, no space, permission) when it cannot; nothing when it is there.
std::optional<QString> MakeFolder(const QString& path)
{
    std::error_code failed;
    // An existing folder is not an error, so a rerun on the same run folder passes.
    std::filesystem::create_directories(QFile::encodeName(path).toStdString(), failed);
    if (failed)
        return QString::fromLocal8Bit(failed.message());
    return std::nullopt;
}

// Opens (creating when absent) an image file of exactly `bytes` bytes; a new or
// grown image is sparse.
int OpenImage(const QString& path, uint64_t bytes, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_CREAT without O_TRUNC keeps an existing image's contents across runs; only its size is
    // adjusted.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat info {};
    // ftruncate runs only when the size differs: growing leaves a hole, and shrinking drops the
    // tail. On any failure the descriptor is closed and -1 is returned with the reason.
    if (fd < 0 || ::fstat(fd, &info) != 0
        || (static_cast<uint64_t>(info.st_size) != bytes && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// A byte range on the disk, such as a partition's start and length.
struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The primary partitions of the MBR at the start of the disk that the system
// would make volumes of, as the disk reads them.
std::vector<Extent> ReadPartitions(const DiskFaultMap& disk, int fd)
{
    uint8_t sector[mbr::kRecordBytes];
    std::vector<Extent> partitions;
    const uint64_t diskBytes = disk.ReportedBytes();
    // A disk smaller than the record, or a failed read, yields no partitions rather than an error.
    if (diskBytes < sizeof sector || !disk.Read(fd, 0, sector, sizeof sector))
        return partitions;
    const std::optional<mbr::Record> record = mbr::Decode(sector);
    if (!record)
        return partitions;
    for (const mbr::Entry& entry : record->entries) {
        const uint64_t start = uint64_t(entry.firstSector) * kSectorBytes;
        const uint64_t length = uint64_t(entry.sectorCount) * kSectorBytes;
        // A partition is kept only if its type is recognized, its length is non-zero, and its
        // start lies after byte 0 and inside the reported size; a partition past the end is cut.
        // For example, start sector 2048 with 200000 sectors on a 64 MiB disk gives start 1048576,
        // with the length cut from 102400000 to 66060288.
        if (mbr::IsRecognizedType(entry.type) && length > 0 && start > 0 && start < diskBytes)
            partitions.push_back({start, std::min(length, diskBytes - start)});
    }
    return partitions;
}

} // namespace

// One entry of the simulated device tree, keyed by DevNode in nodes_; the parent links form the
// tree.
struct SimHost::Node {
    DevNode parent = kNoDevNode;
    QString instanceId;
    // Port or unit on the parent; empty for the root, the controllers, root hubs and volume nodes.
    std::optional<uint32_t> address;
    QString driverKey;
};

// A built hub; level starts at the root hub's level and grows by one per parent hub.
struct SimHost::Hub {
    SimHubSpec spec;
    int level = kRootHubLevel;
    DevNode node = kNoDevNode;
    QString instanceId;
    QString interfacePath;
};

// Everything about one farm device; it is also the ChipHost its EmulatedChip calls back into for
// restarts and medium access.
struct SimHost::Device final : ChipHost {
    SimHost* host = nullptr;
    SimDeviceSpec spec;
    const Hub* hub = nullptr; // none for a non-USB disk
    QString folder;
    QString storedDiskImage; // what the disk holds
    QString diskImage;       // its served file, through its faults
    QString cdromImage;
    DiskFaultMap disk;
    int diskFd = -1;         // on the stored image
    int cdromFd = -1;
    std::unique_ptr<EmulatedChip> chip;
    // The ids and paths it is on the bus under: a USB device takes them each time it
    // joins the bus.
    QString usbInstanceId;
    QString diskInstanceId;
    QString cdromInstanceId;
    QString diskPath;
    QString cdromPath;

    // Live, under the host's mutex.
    FirmwareIdentity firmware; // what the chip's running firmware presents; as far as it says nothing, the farm's
    bool onBus = false;
    uint64_t generation = 0; // grows each time the device leaves the bus
    // Numbers held while on the bus. The last* copies keep the numbers held before leaving, for
    // KeepPrevious and AvoidPrevious.
    std::optional<uint32_t> diskNumber;
    std::optional<uint32_t> cdromNumber;
    std::optional<uint32_t> lastDiskNumber;
    std::optional<uint32_t> lastCdromNumber;
    DevNode usbNode = kNoDevNode;
    DevNode diskNode = kNoDevNode;
    DevNode cdromNode = kNoDevNode;
    std::map<QString, DevNode> volumeNodes; // volume path -> node
    // Set when a restart takes the device off the bus; ApplyDueReturns attaches it again once the
    // clock passes this time.
    std::optional<Clock::TimePoint> returnAt;
    // Ejects still to refuse, counted down from faults.vetoEject.
    int vetoesLeft = 0;

    ~Device() override
    {
        // Closes both image descriptors; -1 marks one that was never opened.
        for (int fd : {diskFd, cdromFd}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    bool IsUsb() const { return spec.kind != SimDeviceKind::NonUsbDisk; }
    // Takes the chip's lock: call it without the host's mutex held once others share the host.
    FirmwareIdentity RunningFirmware() const
    {
        // Without a chip or a running image the identity is empty, and NameUsbDevice then falls
        // back to the farm's ids.
        const std::optional<BootImage> image = chip ? chip->Snapshot().runningImage : std::nullopt;
        return image ? ReadFirmwareIdentity(*image, LinksAtSuperSpeed(spec)) : FirmwareIdentity{};
    }
    bool HasCdrom() const { return spec.cdromBytes > 0; }
    uint64_t ReportedDiskBytes() const { return disk.ReportedBytes(); }
    // For example, hub instance id H and port 3 give "H\3"; a non-USB disk has no hub and gets an
    // empty string.
    QString Location() const { return hub ? hub->instanceId + QLatin1Char('\\') + QString::number(spec.port) : QString(); }

    struct VolumeInfo {
        QString instanceId;
        QString path;
        bool onCdrom = false;
        uint64_t length = 0;
    };
    // Recomputed from the MBR on each call: disk partitions in table order, then the CD-ROM as one
    // volume of its whole size.
    std::vector<VolumeInfo> Volumes() const
    {
        std::vector<VolumeInfo> volumes;
        for (const Extent& partition : ReadPartitions(disk, diskFd)) {
            const QString id = VolumeInstanceId(diskPath, partition.offset);
            volumes.push_back({id, InterfacePathFromInstanceId(id, InterfaceClass::Volume), false, partition.length});
        }
        if (HasCdrom()) {
            const QString id = VolumeInstanceId(cdromPath, 0);
            volumes.push_back({id, InterfacePathFromInstanceId(id, InterfaceClass::Volume), true, spec.cdromBytes});
        }
        return volumes;
    }

    // ChipHost. The medium the chip's LBA commands address is the CD-ROM area
    // (when the device has one) followed by the disk.
    void LeaveBusAndReturn(std::chrono::milliseconds delay) override { host->Restart(*this, delay); }

    bool ReadMedium(uint64_t byteOffset, uint8_t* out, size_t length) override
    {
        // The callback gets the descriptor, whether it is the disk, the offset within that area,
        // the bytes already done and the count to move. Disk bytes go through the fault map;
        // CD-ROM bytes go straight to the file.
        return AccessMedium(byteOffset, length, [&](int fd, bool isDisk, uint64_t areaOffset, size_t done, size_t count) {
            return isDisk ? disk.Read(fd, areaOffset, out + done, count) : ReadAt(fd, out + done, count, areaOffset);
        });
    }

    bool WriteMedium(uint64_t byteOffset, const uint8_t* data, size_t length) override
    {
        return AccessMedium(byteOffset, length, [&](int fd, bool isDisk, uint64_t areaOffset, size_t done, size_t count) {
            return isDisk ? disk.Write(fd, areaOffset, data + done, count) : WriteAt(fd, data + done, count, areaOffset);
        });
    }

    template <typename Io>
    bool AccessMedium(uint64_t offset, size_t length, Io io)
    {
        struct Area {
            int fd;
            bool isDisk;
            uint64_t bytes;
        };
        // A CD-ROM in the flash is no part of the LBA medium.
        const Area areas[] = {{cdromFd, false, cdromFd >= 0 ? spec.cdromBytes : 0}, {diskFd, true, ReportedDiskBytes()}};
        // The CD-ROM area comes first, so LBA 0 is the CD-ROM when there is one. For example, with
        // a 1 MiB CD-ROM image, medium offset 1 MiB is disk byte 0.
        const uint64_t total = areas[0].bytes + areas[1].bytes;
        // Ordered so the check cannot overflow; a request past the end fails before any byte
        // moves.
        if (offset > total || length > total - offset)
            return false;
        uint64_t areaStart = 0;
        size_t done = 0;
        for (const Area& area : areas) {
            const uint64_t areaEnd = areaStart + area.bytes;
            const uint64_t position = offset + done;
            // A request may span both areas: the CD-ROM part is done first, and the rest continues
            // at disk offset 0.
            if (done < length && position < areaEnd) {
                const size_t count = static_cast<size_t>(std::min<uint64_t>(length - done, areaEnd - position));
                if (!io(area.fd, area.isDisk, position - areaStart, done, count))
                    return false;
                done += count;
            }
            areaStart = areaEnd;
        }
        return done == length;
    }
};

// What a path resolves to: the device, which unit, the size reported for that path, and whether it
// named a volume.
struct SimHost::Target {
    Device* device = nullptr;
    bool onCdrom = false; // a CD-ROM or a volume on one
    uint64_t mediumBytes = 0;
    bool isVolume = false;
};

// Pass-through handle that remembers the generation it was opened in. Once the device leaves the
// bus the generation differs, and every command answers NoDevice, even after the device returns.
class SimHost::OpenDevice final : public ScsiDevice {
public:
    OpenDevice(SimHost& host, Device& device, uint64_t generation) : host_(host), device_(device), generation_(generation) {}

    PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
    {
        return host_.ExecuteOn(device_, generation_, buffer, inputLength, outputLength);
    }

private:
    SimHost& host_;
    Device& device_;
    const uint64_t generation_;
};

// ---- construction -----------------------------------------------------------

SimHost::SimHost(const QString& runFolder, Clock& clock) : runFolder_(runFolder), clock_(clock) {}

// The flag is set under timerMutex_ so the thread's wait sees it; the thread is joined before the
// members it uses are destroyed.
SimHost::~SimHost()
{
    {
        std::lock_guard lock(timerMutex_);
        stopTimer_ = true;
    }
    timerWake_.notify_all();
    if (timer_.joinable())
        timer_.join();
}

// Checks the farm, makes the run folder and its request folder, then builds everything under the
// new host's mutex; any failure returns null with the message set.
std::unique_ptr<SimHost> SimHost::Create(const SimFarmSpec& farm, const QString& runFolder, Clock& clock, QString* error)
{
    QString ignored;
    QString& message = error ? *error : ignored;
    if (const std::optional<SimFarmProblem> problem = FindSimFarmProblem(farm)) {
        message = problem->message;
        return nullptr;
    }
    const QString folder = QDir(runFolder).absolutePath();
    std::optional<QString> reason = MakeFolder(folder);
    QString requestsReason;
    // The request folder is tried only once the run folder exists; both failures end in the same
    // "cannot create" message.
    if (!reason && !MakeSimRequestFolder(folder, &requestsReason))
        reason = requestsReason;
    if (reason) {
        message = QStringLiteral("cannot create the run folder %1: %2").arg(folder, *reason);
        return nullptr;
    }

    std::unique_ptr<SimHost> host(new SimHost(folder, clock));
    // Held for the whole build because AddNode, Attach and WriteState expect mutex_.
    std::lock_guard lock(host->mutex_);
    const DevNode root = host->AddNode(kNoDevNode, kRootNodeId, std::nullopt, {});
    host->volumeManagerNode_ = host->AddNode(root, kVolumeManagerId, std::nullopt, {});

    // Hubs, each after the hub it hangs on.
    std::map<QString, size_t> hubIndex;
    for (size_t i = 0; i < farm.hubs.size(); ++i)
        hubIndex.emplace(farm.hubs[i].name, i);
    // Built hubs are remembered, so a parent named by several children is built once.
    std::vector<Hub*> built(farm.hubs.size(), nullptr);
    int rootHubs = 0;
    // Recursive: a child builds its parent first, so the parent's node, level and instance id
    // exist before the child uses them.
    std::function<Hub*(size_t)> build = [&](size_t i) -> Hub* {
        if (built[i])
            return built[i];
        auto hub = std::make_unique<Hub>();
        hub->spec = farm.hubs[i];
        std::optional<uint32_t> address;
        DevNode parentNode;
        if (hub->spec.parent.isEmpty()) {
            const QString controllerId =
                kUsbControllerPrefix + GeneratedInstancePart(kControllerLevel, kUsbControllerPrefix, rootHubs++);
            parentNode = host->AddNode(root, controllerId, std::nullopt, {});
            hub->instanceId = kRootHubPrefix + GeneratedInstancePart(kRootHubLevel, controllerId, 0);
        } else {
            const Hub* parent = build(hubIndex.at(hub->spec.parent));
            hub->level = parent->level + 1;
            parentNode = parent->node;
            // A child hub's address is its port on the parent.
            address = static_cast<uint32_t>(hub->spec.parentPort);
            hub->instanceId = UsbInstanceId(hub->spec.vendorId, hub->spec.productId,
                                            GeneratedInstancePart(hub->level, parent->instanceId, *address));
        }
        hub->node = host->AddNode(parentNode, hub->instanceId, address,
                                  UsbDriverKey(host->DriverKeyNumber(hub->instanceId)));
        hub->interfacePath = InterfacePathFromInstanceId(hub->instanceId, InterfaceClass::UsbHub);
        built[i] = hub.get();
        host->hubs_.push_back(std::move(hub));
        return built[i];
    };
    for (size_t i = 0; i < farm.hubs.size(); ++i)
        build(i);

    for (size_t i = 0; i < farm.devices.size(); ++i) {
        auto device = std::make_unique<Device>();
        Device& d = *device;
        d.host = host.get();
        d.spec = farm.devices[i];
        d.folder = QDir(folder).filePath(d.spec.name);
        d.storedDiskImage = QDir(d.folder).filePath(kDiskImageName);
        d.disk = DiskFaultMap(d.spec.diskBytes, d.spec.faults);
        d.vetoesLeft = d.spec.faults.vetoEject;
        if (const std::optional<QString> reason = MakeFolder(d.folder)) {
            message = QStringLiteral("cannot create the device folder %1: %2").arg(d.folder, *reason);
            return nullptr;
        }
        // An existing image is reused with its contents and resized to the spec's size.
        if ((d.diskFd = OpenImage(d.storedDiskImage, d.spec.diskBytes, &message)) < 0)
            return nullptr;
        // A CD-ROM gets an image of its own only when it is not a window of the flash.
        if (d.HasCdrom() && !CdromShowsFlash(d.spec)) {
            d.cdromImage = QDir(d.folder).filePath(kCdromImageName);
            if ((d.cdromFd = OpenImage(d.cdromImage, d.spec.cdromBytes, &message)) < 0)
                return nullptr;
        }

        if (d.IsUsb()) {
            d.hub = built[hubIndex.at(d.spec.hub)];
        } else {
            const StorageNames& names = NamesOf(d.spec.kind);
            // The storage controller node is made for the first non-USB disk and shared by the
            // rest.
            if (host->storageControllerNode_ == kNoDevNode) {
                host->storageControllerNode_ = host->AddNode(
                    root, kStorageControllerPrefix + GeneratedInstancePart(kControllerLevel, kStorageControllerPrefix, 0),
                    std::nullopt, {});
            }
            // Non-USB ids are fixed here, once, from the name and index; USB devices get theirs in
            // NameUsbDevice each time they attach.
            const QString unique = GeneratedInstancePart(kRootHubLevel, d.spec.name, static_cast<uint32_t>(i));
            const QString product = SanitizeIdPart(d.spec.name.toUpper());
            d.diskInstanceId = QStringLiteral("SCSI\\DISK&VEN_%1&PROD_%2\\%3").arg(QLatin1String(names.vendor), product, unique);
            d.cdromInstanceId = QStringLiteral("SCSI\\CDROM&VEN_%1&PROD_%2\\%3").arg(QLatin1String(names.vendor), product, unique);
            d.diskPath = InterfacePathFromInstanceId(d.diskInstanceId, InterfaceClass::Disk);
            d.cdromPath = InterfacePathFromInstanceId(d.cdromInstanceId, InterfaceClass::CdRom);
        }
        if (d.spec.kind == SimDeviceKind::VendorChip) {
            // The chip gets the device as its ChipHost, plus the shared clock; its running
            // firmware decides the first ids.
            d.chip = std::make_unique<EmulatedChip>(d.spec, d.folder, d, clock);
            d.firmware = d.RunningFirmware();
        }
        // Needs the chip's flash path. CdromShowsFlash holds only for VendorChip devices, which
        // got a chip just above.
        if (CdromShowsFlash(d.spec)) {
            d.cdromImage = QDir(d.folder).filePath(kCdromWindowName);
            const SimDiskWindow window{d.chip->flashPath(), d.spec.cdromFlashOffset, d.spec.cdromBytes};
            if (!WriteSimDiskWindow(d.cdromImage, window, &message))
                return nullptr;
        }
        host->devices_.push_back(std::move(device));
    }

    // A host killed on this folder left its volumes mounted on loop devices over
    // its served disks: they go before the served disks' dead mount does.
    const QString servedFolder = QDir(folder).filePath(kServedFolderName);
    // These are only warnings; anything that cannot be released does not stop the start.
    for (const QString& left : ReleaseLeftBehind(folder, servedFolder))
        qWarning("left behind in the run folder and not released: %s", qUtf8Printable(left));

    // Every other path to a disk takes its served file.
    std::vector<ServedDisk> served;
    for (const auto& device : host->devices_)
        served.push_back({device->spec.name, device->storedDiskImage, device->disk});
    host->diskServer_ = DiskServer::Start(servedFolder, served, &message);
    if (!host->diskServer_)
        return nullptr;
    for (const auto& device : host->devices_)
        device->diskImage = host->diskServer_->PathOf(device->spec.name);

    for (const auto& device : host->devices_)
        host->Attach(*device, Numbering::LowestFree);
    host->pending_.clear(); // nobody can have subscribed yet
    return host;
}

// ---- tree bookkeeping (mutex_ held) -----------------------------------------

DevNode SimHost::AddNode(DevNode parent, const QString& instanceId, std::optional<uint32_t> address, const QString& driverKey)
{
    // Node ids only grow, so an erased id is never reused and a stale DevNode finds nothing.
    const DevNode node = nextNode_++;
    nodes_.emplace(node, Node{parent, instanceId, address, driverKey});
    return node;
}

uint32_t SimHost::DriverKeyNumber(const QString& instanceId)
{
    // emplace keeps an existing entry, so an instance id keeps the number it got first, and a new
    // id takes the next count. For example, three ids give 0, 1 and 2, and a device that attaches
    // again under the same id gets its old number.
    return driverKeyNumbers_.emplace(instanceId, static_cast<uint32_t>(driverKeyNumbers_.size())).first->second;
}

// Disk and CD-ROM numbers are separate spaces, and only devices on the bus hold a number.
uint32_t SimHost::AllocateNumber(InterfaceClass interfaceClass, std::optional<uint32_t> previous, Numbering numbering) const
{
    auto taken = [&](uint32_t number) {
        return std::any_of(devices_.begin(), devices_.end(), [&](const std::unique_ptr<Device>& d) {
            const std::optional<uint32_t>& used = interfaceClass == InterfaceClass::CdRom ? d->cdromNumber : d->diskNumber;
            return d->onBus && used == number;
        });
    };
    // KeepPrevious takes the old number if it is free; AvoidPrevious takes the lowest free number
    // other than the old one; otherwise the lowest free number is used. For example, with disks 0
    // and 2 on the bus and previous 1, KeepPrevious gives 1, AvoidPrevious gives 3 and LowestFree
    // gives 1.
    if (numbering == Numbering::KeepPrevious && previous && !taken(*previous))
        return *previous;
    for (uint32_t number = 0;; ++number) {
        if (!taken(number) && !(numbering == Numbering::AvoidPrevious && previous == number))
            return number;
    }
}

// What a USB device enumerates with: the ids and strings of the firmware it runs as far
// as the firmware gives them, else the farm's. A serial another device on the bus
// already enumerated with is passed over, as the system does, so that no two devices
// share an id.
void SimHost::NameUsbDevice(Device& d)
{
    const StorageNames& names = NamesOf(d.spec.kind);
    uint16_t vendorId = d.spec.vendorId;
    uint16_t productId = d.spec.productId;
    QString serial = d.spec.serial;
    // Firmware USB ids replace the vendor, product and serial together.
    if (const std::optional<FirmwareIdentity::Usb>& usb = d.firmware.usb) {
        vendorId = usb->vendorId;
        productId = usb->productId;
        serial = QString::fromStdU16String(usb->serial);
    }
    QString vendor = InquiryIdText(d.firmware.inquiryVendor);
    if (vendor.isEmpty())
        vendor = QLatin1String(names.vendor);
    const QString product = InquiryIdText(d.firmware.inquiryProduct);
    // One INQUIRY product names both units; without one, each unit takes its kind's default name.
    const QString diskProduct = product.isEmpty() ? QString(QLatin1String(names.diskProduct)) : product;
    const QString cdromProduct = product.isEmpty() ? QString(QLatin1String(names.cdromProduct)) : product;

    const int level = d.hub->level + 1;
    // Builds all three ids either from the serial or from the hub and port. Units are then the
    // serial, '&' and the unit number (for example "ABC&0" and "ABC&1"), or a part generated under
    // the USB id.
    auto name = [&](bool bySerial) {
        d.usbInstanceId = UsbInstanceId(
            vendorId, productId,
            bySerial ? serial : GeneratedInstancePart(level, d.hub->instanceId, static_cast<uint32_t>(d.spec.port)));
        auto unitPart = [&](uint32_t unit) {
            return bySerial ? QStringLiteral("%1&%2").arg(serial).arg(unit)
                            : GeneratedInstancePart(level + 2, d.usbInstanceId, unit);
        };
        d.diskInstanceId = UsbStorageInstanceId(false, vendor, diskProduct, unitPart(kDiskUnit));
        d.cdromInstanceId = UsbStorageInstanceId(true, vendor, cdromProduct, unitPart(kCdromUnit));
    };
    // An unusable serial goes straight to the hub-and-port form.
    const bool serialUsable = IsUsableInstanceSerial(serial);
    name(serialUsable);
    // Compared case-insensitively against the ids of other devices on the bus; on a clash, the
    // serial form is dropped for the hub-and-port form.
    const bool taken = std::any_of(devices_.begin(), devices_.end(), [&](const std::unique_ptr<Device>& other) {
        return other.get() != &d && other->onBus
               && (other->usbInstanceId.compare(d.usbInstanceId, Qt::CaseInsensitive) == 0
                   || other->diskInstanceId.compare(d.diskInstanceId, Qt::CaseInsensitive) == 0);
    });
    if (serialUsable && taken)
        name(false);
    // Interface paths follow the final ids, so they change whenever the ids do.
    d.diskPath = InterfacePathFromInstanceId(d.diskInstanceId, InterfaceClass::Disk);
    d.cdromPath = InterfacePathFromInstanceId(d.cdromInstanceId, InterfaceClass::CdRom);
}

// Runs with mutex_ held. Names a USB device, takes its numbers, adds its nodes under the USB node
// or the storage controller, queues arrival events and writes the state file; the events wait in
// pending_ until DeliverPending.
void SimHost::Attach(Device& d, Numbering numbering)
{
    if (d.IsUsb())
        NameUsbDevice(d);
    // Numbering decides whether the number from the last time on the bus is kept, avoided or
    // ignored.
    d.diskNumber = AllocateNumber(InterfaceClass::Disk, d.lastDiskNumber, numbering);
    DevNode storageParent = storageControllerNode_;
    if (d.IsUsb()) {
        // The USB node is added first because the disk and CD-ROM nodes hang on it.
        d.usbNode = AddNode(d.hub->node, d.usbInstanceId, static_cast<uint32_t>(d.spec.port),
                            UsbDriverKey(DriverKeyNumber(d.usbInstanceId)));
        storageParent = d.usbNode;
    }
    d.diskNode = AddNode(storageParent, d.diskInstanceId, kDiskUnit,
                         StorageDriverKey(InterfaceClass::Disk, DriverKeyNumber(d.diskInstanceId)));
    d.onBus = true;
    Raise(DeviceEvent::Kind::Arrival, InterfaceClass::Disk, d.diskPath);
    if (d.HasCdrom()) {
        d.cdromNumber = AllocateNumber(InterfaceClass::CdRom, d.lastCdromNumber, numbering);
        d.cdromNode = AddNode(storageParent, d.cdromInstanceId, kCdromUnit,
                              StorageDriverKey(InterfaceClass::CdRom, DriverKeyNumber(d.cdromInstanceId)));
        Raise(DeviceEvent::Kind::Arrival, InterfaceClass::CdRom, d.cdromPath);
    }
    WriteState();
}

// Queues the removals and erases every node of the device, volume nodes included. It keeps the
// numbers as last* for the next Attach and bumps generation so open handles and in-flight
// operations see that the device left.
void SimHost::Detach(Device& d)
{
    Raise(DeviceEvent::Kind::Removal, InterfaceClass::Disk, d.diskPath);
    if (d.HasCdrom())
        Raise(DeviceEvent::Kind::Removal, InterfaceClass::CdRom, d.cdromPath);
    for (const auto& [path, node] : d.volumeNodes)
        nodes_.erase(node);
    d.volumeNodes.clear();
    for (DevNode* node : {&d.diskNode, &d.cdromNode, &d.usbNode}) {
        nodes_.erase(*node);
        *node = kNoDevNode;
    }
    // Each number moves to last* and is cleared in one step; a device without a CD-ROM stores an
    // empty last number.
    d.lastDiskNumber = std::exchange(d.diskNumber, std::nullopt);
    d.lastCdromNumber = std::exchange(d.cdromNumber, std::nullopt);
    d.onBus = false;
    ++d.generation;
    WriteState();
}

// Runs with mutex_ held. Attaches every device whose return time has passed, earliest first, so
// numbers are taken in the order the devices came back.
void SimHost::ApplyDueReturns()
{
    const Clock::TimePoint now = clock_.Now();
    std::vector<Device*> due;
    for (const auto& device : devices_) {
        if (device->returnAt && *device->returnAt <= now)
            due.push_back(device.get());
    }
    // A stable sort keeps farm order among equal return times.
    std::stable_sort(due.begin(), due.end(), [](const Device* a, const Device* b) { return *a->returnAt < *b->returnAt; });
    for (Device* device : due) {
        device->returnAt.reset();
        // newNumberOnRestart asks for a number other than the old one; otherwise the old one is
        // kept if it is free.
        Attach(*device, device->spec.newNumberOnRestart ? Numbering::AvoidPrevious : Numbering::KeepPrevious);
    }
}

// Tries, in order, a storage port key, a disk or CD-ROM interface path, then a volume path; only
// devices on the bus match.
std::optional<SimHost::Target> SimHost::Resolve(const QString& path)
{
    if (const std::optional<StorageKey> key = ParseStoragePortKey(path)) {
        const bool cdrom = key->interfaceClass == InterfaceClass::CdRom;
        for (const auto& d : devices_) {
            // A key names a number, and a CD-ROM key is compared with CD-ROM numbers only.
            if (d->onBus && (cdrom ? d->cdromNumber : d->diskNumber) == key->number)
                return Target{d.get(), cdrom, cdrom ? d->spec.cdromBytes : d->ReportedDiskBytes()};
        }
        return std::nullopt;
    }
    const QString wanted = NormalizeDevicePath(path);
    for (const auto& d : devices_) {
        if (!d->onBus)
            continue;
        if (wanted == NormalizeDevicePath(d->diskPath))
            return Target{d.get(), false, d->ReportedDiskBytes()};
        if (d->HasCdrom() && wanted == NormalizeDevicePath(d->cdromPath))
            return Target{d.get(), true, d->spec.cdromBytes};
    }
    for (const auto& d : devices_) {
        if (!d->onBus)
            continue;
        // Volume lookup rereads each device's MBR, so it is tried last.
        for (const Device::VolumeInfo& volume : d->Volumes()) {
            if (wanted == NormalizeDevicePath(volume.path))
                return Target{d.get(), volume.onCdrom, volume.length, true};
        }
    }
    return std::nullopt;
}

const SimHost::Hub* SimHost::FindHub(const QString& hubPath) const
{
    const QString wanted = NormalizeDevicePath(hubPath);
    for (const auto& hub : hubs_) {
        if (NormalizeDevicePath(hub->interfacePath) == wanted)
            return hub.get();
    }
    return nullptr;
}

SimHost::Device* SimHost::FindDevice(const QString& name) const
{
    for (const auto& device : devices_) {
        if (device->spec.name == name)
            return device.get();
    }
    return nullptr;
}

// Matches only the USB, disk and CD-ROM nodes of a device on the bus; hub and volume nodes give
// null.
SimHost::Device* SimHost::DeviceOfNode(DevNode node) const
{
    if (node == kNoDevNode)
        return nullptr;
    for (const auto& d : devices_) {
        if (d->onBus && (node == d->usbNode || node == d->diskNode || node == d->cdromNode))
            return d.get();
    }
    return nullptr;
}

// Runs with mutex_ held. A volume path already known keeps its node, a new path gets a node under
// the volume manager, and the nodes of vanished paths are erased.
std::vector<DeviceInterface> SimHost::SyncVolumeNodes(Device& d)
{
    std::vector<DeviceInterface> interfaces;
    std::map<QString, DevNode> kept;
    for (const Device::VolumeInfo& volume : d.Volumes()) {
        const auto existing = d.volumeNodes.find(volume.path);
        DevNode node;
        if (existing != d.volumeNodes.end()) {
            node = existing->second;
            // Erased from the old map so that afterwards it holds exactly the vanished paths.
            d.volumeNodes.erase(existing);
        } else {
            node = AddNode(volumeManagerNode_, volume.instanceId, std::nullopt, {});
        }
        kept.emplace(volume.path, node);
        interfaces.push_back({volume.path, node});
    }
    for (const auto& [path, node] : d.volumeNodes) // partitions that are gone
        nodes_.erase(node);
    d.volumeNodes = std::move(kept);
    return interfaces;
}

// Every device is written, on the bus or not; the keys are empty while a device is off the bus.
void SimHost::WriteState()
{
    QJsonArray entries;
    for (const auto& d : devices_) {
        entries.append(QJsonObject{
            {QStringLiteral("name"), d->spec.name},
            {QStringLiteral("onBus"), d->onBus},
            {QStringLiteral("location"), d->Location()},
            {QStringLiteral("diskKey"), d->diskNumber ? StoragePortKey(InterfaceClass::Disk, *d->diskNumber) : QString()},
            {QStringLiteral("diskImage"), d->diskImage},
            {QStringLiteral("cdromKey"), d->cdromNumber ? StoragePortKey(InterfaceClass::CdRom, *d->cdromNumber) : QString()},
            {QStringLiteral("cdromImage"), d->cdromImage},
        });
    }
    // Helper programs read it at any time: replace it whole.
    QSaveFile file(StateFilePath());
    // If the file cannot be opened, the previous state file stays as it was.
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("devices"), entries}}).toJson());
        file.commit();
    }
}

void SimHost::Raise(DeviceEvent::Kind kind, InterfaceClass interfaceClass, const QString& path)
{
    // Only queues the event; callers deliver it with DeliverPending after releasing mutex_.
    pending_.push_back(DeviceEvent{kind, interfaceClass, path});
}

// ---- events (mutex_ not held) -------------------------------------------------

void SimHost::DeliverPending()
{
    // One thread delivers at a time, in order. Callbacks run without mutex_ so they may call back
    // into the host, and events raised meanwhile join the same loop.
    std::unique_lock lock(mutex_);
    if (delivering_)
        return; // that thread delivers these too, in order
    delivering_ = true;
    deliverer_ = std::this_thread::get_id();
    while (!pending_.empty()) {
        const DeviceEvent event = pending_.front();
        pending_.pop_front();
        // A copy is iterated, so Subscribe and Unsubscribe during a callback leave the loop
        // intact.
        const std::vector<Subscriber> targets = subscribers_;
        for (const Subscriber& target : targets) {
            // A subscriber removed by an earlier callback in this round gets no further events.
            const bool stillSubscribed = std::any_of(subscribers_.begin(), subscribers_.end(),
                                                     [&](const Subscriber& s) { return s.id == target.id; });
            if (!stillSubscribed)
                continue;
            lock.unlock();
            (*target.callback)(event);
            lock.lock();
        }
    }
    delivering_ = false;
    deliverer_ = {};
    lock.unlock();
    // Wakes Unsubscribe calls that are waiting for the delivery to end.
    deliveryDone_.notify_all();
}

DeviceTree::SubscriptionId SimHost::Subscribe(EventCallback callback)
{
    std::lock_guard lock(mutex_);
    const SubscriptionId id = nextSubscription_++;
    // Callbacks are held by shared_ptr, so the copy DeliverPending iterates stays valid after
    // Unsubscribe.
    subscribers_.push_back({id, std::make_shared<EventCallback>(std::move(callback))});
    return id;
}

void SimHost::Unsubscribe(SubscriptionId id)
{
    std::unique_lock lock(mutex_);
    std::erase_if(subscribers_, [id](const Subscriber& s) { return s.id == id; });
    // When called from another thread, it waits for the running delivery to end, so no callback of
    // the removed subscription is still running on return. A callback that unsubscribes itself
    // does not wait, since it would wait for itself.
    if (delivering_ && deliverer_ != std::this_thread::get_id())
        deliveryDone_.wait(lock, [this] { return !delivering_; });
}

// Runs without mutex_, copying the releaser under it. It passes the served disk path and the
// CD-ROM image to the releaser; with no releaser set there is nothing to release.
bool SimHost::ReleaseVolumes(const Device& device)
{
    VolumeReleaser releaser;
    {
        std::lock_guard lock(mutex_);
        releaser = releaser_;
    }
    if (!releaser)
        return true;
    bool released = releaser(device.diskImage);
    if (device.HasCdrom())
        released = releaser(device.cdromImage) && released;
    return released;
}

// Called by the chip when it restarts. Firmware is read outside mutex_ because it takes the chip's
// lock, and volumes are released without the mutex. The generation is checked again afterwards, so
// a device that left another way meanwhile is not detached twice.
void SimHost::Restart(Device& device, std::chrono::milliseconds delay)
{
    const FirmwareIdentity booted = device.RunningFirmware(); // the chip has rebooted already
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        device.firmware = booted;
        if (!device.onBus)
            return;
        generation = device.generation;
    }
    ReleaseVolumes(device);
    {
        std::lock_guard lock(mutex_);
        if (!device.onBus || device.generation != generation)
            return; // it left another way meanwhile
        Detach(device);
        // ApplyDueReturns attaches the device again once the delay has passed.
        device.returnAt = clock_.Now() + delay;
    }
    DeliverPending();
}

// Applies due returns under mutex_, then delivers the arrival events without it; public calls and
// the timer thread start with it.
void SimHost::RunDue()
{
    {
        std::lock_guard lock(mutex_);
        ApplyDueReturns();
    }
    DeliverPending();
}

// Starts at most one thread. Every kTimerPeriod, until the destructor sets stopTimer_, the thread
// runs RunDue and answers plug requests from the run folder. timerMutex_ is released around that
// work so the destructor can set the flag.
void SimHost::StartReturnTimer()
{
    std::lock_guard lock(timerMutex_);
    if (timer_.joinable())
        return;
    timer_ = std::thread([this] {
        std::unique_lock timerLock(timerMutex_);
        while (!timerWake_.wait_for(timerLock, kTimerPeriod, [this] { return stopTimer_; })) {
            timerLock.unlock();
            RunDue();
            AnswerSimRequests(runFolder_, [this](const SimRequest& request) { return Answer(request); });
            timerLock.lock();
        }
    });
}

// ---- DeviceTree -----------------------------------------------------------

std::optional<std::vector<DeviceInterface>> SimHost::ListInterfaces(InterfaceClass interfaceClass)
{
    RunDue();
    std::lock_guard lock(mutex_);
    std::vector<DeviceInterface> interfaces;
    switch (interfaceClass) {
    case InterfaceClass::Disk:
        for (const auto& d : devices_) {
            if (d->onBus)
                interfaces.push_back({d->diskPath, d->diskNode});
        }
        break;
    case InterfaceClass::CdRom:
        for (const auto& d : devices_) {
            if (d->onBus && d->HasCdrom())
                interfaces.push_back({d->cdromPath, d->cdromNode});
        }
        break;
    case InterfaceClass::Volume:
        for (const auto& d : devices_) {
            if (d->onBus) {
                // Listing volumes rereads the partitions and refreshes the volume nodes, so a new
                // partition table shows up here without a separate reread call.
                const std::vector<DeviceInterface> volumes = SyncVolumeNodes(*d);
                interfaces.insert(interfaces.end(), volumes.begin(), volumes.end());
            }
        }
        break;
    case InterfaceClass::UsbHub:
        // Hubs are listed whether or not anything is plugged into them.
        for (const auto& hub : hubs_)
            interfaces.push_back({hub->interfacePath, hub->node});
        break;
    }
    return interfaces;
}

std::optional<StorageBus> SimHost::GetStorageBus(const QString& path)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const std::optional<Target> target = Resolve(path);
    if (!target)
        return std::nullopt;
    // A volume path on a USB device also reads as Usb.
    return target->device->IsUsb() ? StorageBus::Usb : StorageBus::Other;
}

std::optional<uint32_t> SimHost::GetDeviceNumber(const QString& path)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const std::optional<Target> target = Resolve(path);
    if (!target)
        return std::nullopt;
    // For a volume path, this is the number of the disk or CD-ROM it lies on.
    return target->onCdrom ? target->device->cdromNumber : target->device->diskNumber;
}

std::optional<uint64_t> SimHost::GetMediumSize(const QString& path)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const std::optional<Target> target = Resolve(path);
    if (!target)
        return std::nullopt;
    return target->mediumBytes;
}

DevNode SimHost::Parent(DevNode node)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    // Unknown or erased nodes give kNoDevNode here, and an empty id, no address or an empty key in
    // the lookups below.
    return it == nodes_.end() ? kNoDevNode : it->second.parent;
}

QString SimHost::InstanceId(DevNode node)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? QString() : it->second.instanceId;
}

std::optional<uint32_t> SimHost::Address(DevNode node)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? std::nullopt : it->second.address;
}

QString SimHost::DriverKey(DevNode node)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? QString() : it->second.driverKey;
}

DevNode SimHost::FindNodeByDriverKey(const QString& driverKey)
{
    RunDue();
    std::lock_guard lock(mutex_);
    // An empty key would match keyless nodes such as controllers and volumes, so it matches
    // nothing.
    if (driverKey.isEmpty())
        return kNoDevNode;
    for (const auto& [node, info] : nodes_) {
        if (info.driverKey.compare(driverKey, Qt::CaseInsensitive) == 0)
            return node;
    }
    return kNoDevNode;
}

std::optional<int> SimHost::HubPortCount(const QString& hubPath)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const Hub* hub = FindHub(hubPath);
    return hub ? std::optional<int>(hub->spec.ports) : std::nullopt;
}

std::optional<HubPortConnection> SimHost::HubPortInfo(const QString& hubPath, int port)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const Hub* hub = FindHub(hubPath);
    if (!hub || port < 1 || port > hub->spec.ports)
        return std::nullopt;
    // A child hub on the port reports a connected hub at the fixed hub speed and bcdUSB.
    for (const auto& child : hubs_) {
        if (child->spec.parent == hub->spec.name && child->spec.parentPort == port)
            return HubPortConnection{true, true, kHubSpeed, kHubBcdUsb};
    }
    for (const auto& d : devices_) {
        if (d->onBus && d->hub == hub && d->spec.port == port)
            return HubPortConnection{true, false, static_cast<uint8_t>(d->spec.speed), d->spec.bcdUsb};
    }
    // A port with nothing on the bus gives a default HubPortConnection.
    return HubPortConnection{};
}

QString SimHost::HubPortDriverKey(const QString& hubPath, int port)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const Hub* hub = FindHub(hubPath);
    if (!hub)
        return {};
    // A device on the bus is checked last, so it wins over a child hub on the same port; a free
    // port finds no node and gives an empty key.
    DevNode occupant = kNoDevNode;
    for (const auto& child : hubs_) {
        if (child->spec.parent == hub->spec.name && child->spec.parentPort == port)
            occupant = child->node;
    }
    for (const auto& d : devices_) {
        if (d->onBus && d->hub == hub && d->spec.port == port)
            occupant = d->usbNode;
    }
    const auto it = nodes_.find(occupant);
    return it == nodes_.end() ? QString() : it->second.driverKey;
}

QString SimHost::HubPortConnectionName(const QString& hubPath, int port)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const Hub* hub = FindHub(hubPath);
    if (!hub)
        return {};
    // Only child hubs have a connection name; a port holding a device, or nothing, gives an empty
    // string.
    for (const auto& child : hubs_) {
        if (child->spec.parent == hub->spec.name && child->spec.parentPort == port)
            return child->interfacePath.mid(4); // without "\\?\"
    }
    return {};
}

// Refused for an unknown or non-USB node and while injected vetoes remain. Otherwise volumes are
// released outside mutex_, and the device is detached only if it is still in the same generation.
bool SimHost::RequestEject(DevNode node, QString* vetoReason)
{
    RunDue();
    QString reason;
    Device* d = nullptr;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        d = DeviceOfNode(node);
        if (!d || !d->IsUsb()) {
            reason = kNotRemovable;
        } else if (d->vetoesLeft > 0) {
            // Each vetoed eject uses up one injected veto.
            --d->vetoesLeft;
            reason = kEjectVetoed;
        } else {
            generation = d->generation;
        }
    }
    // Files open on a volume of the device veto the eject, as they do on the system.
    if (reason.isEmpty() && !ReleaseVolumes(*d))
        reason = kEjectVetoed;
    if (reason.isEmpty()) {
        std::lock_guard lock(mutex_);
        if (d->onBus && d->generation == generation)
            Detach(*d);
        else
            reason = kDeviceGone;
    }
    // Delivers the removal events Detach queued, if any.
    DeliverPending();
    if (vetoReason)
        *vetoReason = reason;
    return reason.isEmpty();
}

// ---- ScsiPassThrough ------------------------------------------------------

std::unique_ptr<ScsiDevice> SimHost::Open(const QString& devicePath, PassThroughError* error)
{
    // Volume paths are refused; only disk and CD-ROM paths take pass-through commands, and each
    // handle is tied to the current generation.
    RunDue();
    std::lock_guard lock(mutex_);
    const std::optional<Target> target = Resolve(devicePath);
    if (!target || target->isVolume) {
        if (error)
            *error = PassThroughError::NoDevice;
        return nullptr;
    }
    if (error)
        *error = PassThroughError::None;
    return std::make_unique<OpenDevice>(*this, *target->device, target->device->generation);
}

// Checks the handle's generation and the chip under mutex_, then runs the command on the chip
// without it.
PassThroughResult SimHost::ExecuteOn(Device& device, uint64_t generation, PassThroughBuffer buffer, uint32_t inputLength,
                                     uint32_t outputLength)
{
    EmulatedChip* chip = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!device.onBus || device.generation != generation)
            return {false, 0, PassThroughError::NoDevice};
        if (!device.chip) // a disk of another maker refuses vendor commands
            return {false, 0, PassThroughError::Refused};
        chip = device.chip.get();
    }
    const PassThroughResult result = chip->Execute(buffer, inputLength, outputLength);
    // NoDevice with leftBus set means the leave-bus fault fired. The device is detached with no
    // return time, unlike after a restart.
    if (result.error == PassThroughError::NoDevice && chip->Snapshot().leftBus) {
        // The chip's leave-bus fault fired: off the bus for good, only Plug brings it back.
        bool leaving = false;
        {
            std::lock_guard lock(mutex_);
            // The same double check as in Restart: volumes are released without the mutex, and the
            // device is detached only if nothing else took it off meanwhile.
            leaving = device.onBus && device.generation == generation;
        }
        if (leaving)
            ReleaseVolumes(device);
        {
            std::lock_guard lock(mutex_);
            if (device.onBus && device.generation == generation) {
                Detach(device);
                device.returnAt.reset();
            }
        }
        DeliverPending();
    }
    return result;
}

// ---- control and accessors ------------------------------------------------

bool SimHost::Plug(const QString& name)
{
    // Collapses the result to success; AlreadyIn counts as failure, as AlreadyOut does in Unplug.
    return PlugIn(name) == PlugChange::Done;
}

bool SimHost::Unplug(const QString& name)
{
    return PullOut(name) == PlugChange::Done;
}

SimHost::PlugChange SimHost::PlugIn(const QString& name)
{
    // Powers the chip up outside mutex_ so it boots what the flash holds now, then attaches with
    // the lowest free numbers. onBus is checked again because another thread may have plugged the
    // device in meanwhile.
    RunDue();
    Device* d = nullptr;
    {
        std::lock_guard lock(mutex_);
        d = FindDevice(name);
        if (!d)
            return PlugChange::UnknownDevice;
        if (d->onBus)
            return PlugChange::AlreadyIn;
    }
    // Plugged in, the device powers up: the chip boots what its flash holds now
    // and enumerates with that firmware's ids. The chip's lock is taken without
    // the host's mutex.
    std::optional<FirmwareIdentity> booted;
    if (d->chip) {
        d->chip->PowerOn();
        booted = d->RunningFirmware();
    }
    {
        std::lock_guard lock(mutex_);
        if (d->onBus)
            return PlugChange::AlreadyIn;
        if (booted)
            d->firmware = *booted;
        // A pending restart return is dropped because the device is back now.
        d->returnAt.reset();
        Attach(*d, Numbering::LowestFree);
    }
    DeliverPending();
    return PlugChange::Done;
}

SimHost::PlugChange SimHost::PullOut(const QString& name)
{
    RunDue();
    Device* d = nullptr;
    bool onBus = false;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        d = FindDevice(name);
        if (!d)
            return PlugChange::UnknownDevice;
        // A device waiting to return from a restart is off the bus but still counts as plugged in;
        // pulling it cancels the return and answers Done.
        if (!d->onBus && !d->returnAt)
            return PlugChange::AlreadyOut;
        d->returnAt.reset();
        onBus = d->onBus;
        generation = d->generation;
    }
    if (onBus) {
        ReleaseVolumes(*d);
        std::lock_guard lock(mutex_);
        // Detached only if no other path took the device off while its volumes were being
        // released.
        if (d->onBus && d->generation == generation)
            Detach(*d);
    }
    DeliverPending();
    return PlugChange::Done;
}

// Turns a plug or unplug request from the run folder into a change and a sentence; only Done
// counts as success. For example, unplugging an unknown "x" answers false with: There is no device
// "x" in the farm.
SimAnswer SimHost::Answer(const SimRequest& request)
{
    const bool plug = request.action == SimRequestAction::Plug;
    const PlugChange change = plug ? PlugIn(request.device) : PullOut(request.device);
    const char* text = "";
    switch (change) {
    case PlugChange::Done: text = plug ? "Device \"%1\" is plugged in." : "Device \"%1\" is unplugged."; break;
    case PlugChange::UnknownDevice: text = "There is no device \"%1\" in the farm."; break;
    case PlugChange::AlreadyIn: text = "Device \"%1\" is already plugged in."; break;
    case PlugChange::AlreadyOut: text = "Device \"%1\" is already unplugged."; break;
    }
    return {change == PlugChange::Done, QString::fromLatin1(text).arg(request.device)};
}

void SimHost::SetVolumeReleaser(VolumeReleaser releaser)
{
    std::lock_guard lock(mutex_);
    releaser_ = std::move(releaser);
}

QString SimHost::ImagePathOf(const QString& keyOrPath)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const std::optional<Target> target = Resolve(keyOrPath);
    if (!target || target->isVolume)
        return {};
    // The served disk path, or the CD-ROM image or window file; volumes and unknown paths give an
    // empty string.
    return target->onCdrom ? target->device->cdromImage : target->device->diskImage;
}

QString SimHost::RunFolder() const
{
    return runFolder_;
}

QString SimHost::StateFilePath() const
{
    return QDir(runFolder_).filePath(kStateFileName);
}

QString SimHost::DeviceFolder(const QString& name) const
{
    // These accessors read fields set once in Create, without taking mutex_.
    const Device* d = FindDevice(name);
    return d ? d->folder : QString();
}

QString SimHost::DiskImagePath(const QString& name) const
{
    const Device* d = FindDevice(name);
    return d ? d->diskImage : QString();
}

QString SimHost::StoredDiskImagePath(const QString& name) const
{
    const Device* d = FindDevice(name);
    return d ? d->storedDiskImage : QString();
}

QString SimHost::CdromImagePath(const QString& name) const
{
    const Device* d = FindDevice(name);
    return d ? d->cdromImage : QString();
}

QString SimHost::DiskKey(const QString& name)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const Device* d = FindDevice(name);
    // Empty while the device is off the bus, because Detach clears its number.
    return d && d->diskNumber ? StoragePortKey(InterfaceClass::Disk, *d->diskNumber) : QString();
}

QString SimHost::CdromKey(const QString& name)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const Device* d = FindDevice(name);
    return d && d->cdromNumber ? StoragePortKey(InterfaceClass::CdRom, *d->cdromNumber) : QString();
}

bool SimHost::IsOnBus(const QString& name)
{
    RunDue();
    std::lock_guard lock(mutex_);
    const Device* d = FindDevice(name);
    return d && d->onBus;
}

// ---- the state file, read back --------------------------------------------

bool SimHostRunsOn(const QString& runFolder)
{
    // Asks DiskServer whether the run folder's served-disk folder is being served.
    return DiskServer::IsServed(QDir(runFolder).filePath(kServedFolderName));
}

// A missing file, bad JSON or a missing devices array fails with a message, as does any entry
// without a boolean onBus and all six text fields.
std::optional<std::vector<SimHostStateEntry>> ReadSimHostState(const QString& runFolder, QString* error)
{
    QString ignored;
    QString& message = error ? *error : ignored;
    const QString path = QDir(runFolder).filePath(kStateFileName);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        message = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    const QJsonValue devices = document.object().value(QStringLiteral("devices"));
    if (parseError.error != QJsonParseError::NoError || !devices.isArray()) {
        message = QStringLiteral("%1: not a host state file").arg(path);
        return std::nullopt;
    }
    using Text = QString SimHostStateEntry::*;
    const std::pair<const char*, Text> textFields[] = {
        {"name", &SimHostStateEntry::name},           {"location", &SimHostStateEntry::location},
        {"diskKey", &SimHostStateEntry::diskKey},     {"diskImage", &SimHostStateEntry::diskImage},
        {"cdromKey", &SimHostStateEntry::cdromKey},   {"cdromImage", &SimHostStateEntry::cdromImage},
    };
    std::vector<SimHostStateEntry> entries;
    for (const QJsonValue& value : devices.toArray()) {
        const QJsonObject object = value.toObject();
        SimHostStateEntry entry;
        // valid stays false once any check fails, though every field is still read.
        bool valid = value.isObject() && object.value(QStringLiteral("onBus")).isBool();
        entry.onBus = object.value(QStringLiteral("onBus")).toBool();
        for (const auto& [key, field] : textFields) {
            const QJsonValue text = object.value(QLatin1String(key));
            valid = valid && text.isString();
            entry.*field = text.toString();
        }
        if (!valid) {
            // Entries are counted from 1 in the message; for example, the third entry is "device
            // entry 3".
            message = QStringLiteral("%1: device entry %2 is incomplete").arg(path).arg(entries.size() + 1);
            return std::nullopt;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace zelpro::platform::sim

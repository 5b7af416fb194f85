// Drive letters and finding a device again after a restart, on simulated farms
// with a manual clock: devices restarted by the vendor restart commands come back
// under new numbers and are found by tag and by port index; the port keeps its
// identity, re-reads its texts and gets a letter whose mount is checked with the
// real tools. Volumes match by the whole key; letters are chosen and bound in one
// step; a port another worker holds is never re-keyed.

#include "engine/device/reconnect.h"

#include "engine/device/device_channel.h"
#include "platform/forwarding_device_tree.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/observed_clock.h"
#include "tests/support/sim_farm_support.h"
#include "tests/support/recording_reporter.h"

#include "../platform/disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <thread>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;
using namespace std::chrono_literals;

using zelpro::testing_support::ObservedClock;
using zelpro::testing_support::RootHubChip;
using zelpro::testing_support::RootHubFarm;

namespace {

using Bytes = std::vector<uint8_t>;

// Each simulated device's disk is 64 MiB; Partition sizes the FAT32 file system from it as
// (kDiskBytes - kPartitionStart) / 1024 KiB.
constexpr uint64_t kDiskBytes = 64ull << 20;
// Size of the medium of a device's CD-ROM unit; giving a device this size makes the host list a
// CD-ROM interface beside its disk, in the CD-ROM number space.
constexpr uint64_t kCdromBytes = 1ull << 20;
// How far the manual clock is advanced after a restart command before the device is listed again;
// a rescan before that advance finds nothing.
constexpr auto kRestartDelay = 1500ms;
// FirmwareImage pads its descriptor block to kSerialElement + 10 bytes, so the 10-byte serial
// descriptor starts here and ends the block.
constexpr uint32_t kSerialElement = 344; // where the booted firmware finds its serial string descriptor
// The reconnect tag sits in the upper half of the tag word, so 0x4D21 is written as the word
// 0x4D210000, whose little-endian bytes 2-3 are 21 4D; a neighbouring device is given kTag + 1.
constexpr uint16_t kTag = 0x4D21;
// The port index written to a device's word value; a neighbouring device is given kIndex + 1, so a
// match must compare the whole value.
constexpr int16_t kIndex = 0x0105;

// Status text expected after a rescan or reconnect wait that did not find the device.
const QString kNotConnected = QStringLiteral("Not Connected");
// Status text expected when the port's volume exists but no drive letter could be bound for it.
const QString kNoLetter = QStringLiteral("No Logical Drive Letter");

// The key a port is filed under for disk `number`; tests compare it with what the simulated host
// reports for a named device.
QString DiskKey(uint32_t number)
{
    return device_ids::StoragePortKey(InterfaceClass::Disk, number);
}

// Same numbers as DiskKey but the CD-ROM class, so CdKey(1) and DiskKey(1) are different keys; the
// volume test depends on that.
QString CdKey(uint32_t number)
{
    return device_ids::StoragePortKey(InterfaceClass::CdRom, number);
}

// ---- firmware images as the chips boot them ---------------------------------------

struct ChipLayout {
    SimChipModel model;
    // Keys carry an area in their upper 16 bits and a word index in their lower 16 bits;
    // WordAddress turns one into a byte address.
    uint32_t baseKey;       // key of parameter word 0
    uint32_t tagWordKey;    // the word whose bytes 2-3 carry the reconnect tag
    // Stored under key 0x30002 in the image; after a rescan the port's firmware text must equal
    // versionText.
    uint32_t versionWord;   // what the booted image reports
    const char* versionText;
};

// The bridge's tag word is two words past its base, and StoreImage writes its image to SPI flash.
const ChipLayout kBridge{SimChipModel::KV2208, 0x30075, 0x30075 + 2, 0x02040506, "2.4.5.6"};
// The card controller's tag word is 81 words past its base; its image also gets an extra leading
// word, and StoreImage writes it to card slot 0's reserved area.
const ChipLayout kCard{SimChipModel::KV2301, 0x301B5, 0x301B5 + 81, 0x01020304, "1.2.3.4"};

// Keeps the area bits and multiplies the word index by 4: key 0x30077 gives 0x30000 | 0x1DC =
// 0x301DC. The index must stay below 0x4000, or the product spills into the area bits.
uint32_t WordAddress(uint32_t key)
{
    return (key & 0xFFFF0000u) | ((key & 0xFFFFu) * 4u);
}

// Appends the four bytes least significant first: 0x12345678 becomes 78 56 34 12.
void PutLe32(Bytes& bytes, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(uint8_t(value >> shift));
}

// A four-byte buffer for WriteDeviceMemory, used to put a tag into a tag word directly.
Bytes Le32(uint32_t value)
{
    Bytes bytes;
    PutLe32(bytes, value);
    return bytes;
}

// Parameter records, one data block, a descriptor block holding the serial "SN42",
// the end record and the tail: what the image write leaves in the device's store,
// with the reconnect tag in its tag word.
Bytes FirmwareImage(const ChipLayout& chip, uint16_t tag)
{
    // Each pair is one parameter write: the version word, a word at base + 4, and the tag word
    // with the tag shifted into its upper 16 bits.
    std::vector<std::pair<uint32_t, uint32_t>> words = {
        {0x30002, chip.versionWord}, {chip.baseKey + 4, 0x01020300u | 0x17}, {chip.tagWordKey, uint32_t(tag) << 16}};
    // For the card controller an extra word at 0x30000 goes in front, so it becomes the first
    // record of the image.
    if (chip.model == SimChipModel::KV2301)
        words.insert(words.begin(), {0x30000, 0x31545251});
    // Every parameter record is 7 bytes: type 0x03, the low 16 bits of the key little-endian, then
    // the value. Key 0x30002 gives 03 02 00, and the area bits are not stored.
    Bytes image;
    for (const auto& [key, value] : words) {
        image.insert(image.end(), {0x03, uint8_t(key), uint8_t(key >> 8)});
        PutLe32(image, value);
    }
    // A data block header whose length field holds the byte count minus one, as the descriptor
    // block's does: 15 here for the 16 fill bytes that follow.
    image.insert(image.end(), {0x12, 0x00, 0x00, 15, 0x00});
    image.insert(image.end(), 16, 0xA5);
    // Zero-filled up to kSerialElement, so the serial descriptor copied in below sits exactly
    // where the booted firmware looks for it.
    Bytes descriptor(kSerialElement + 10, 0);
    // Descriptor length 10, type 3, then the four characters as UTF-16LE; the rescan is expected
    // to read it back as serialText "SN42".
    const Bytes serial{10, 3, 'S', 0, 'N', 0, '4', 0, '2', 0};
    std::copy(serial.begin(), serial.end(), descriptor.begin() + kSerialElement);
    // 344 + 10 = 354 bytes, so the field is 353 = 0x161 and the header ends 61 01.
    const uint16_t lengthField = uint16_t(descriptor.size() - 1);
    image.insert(image.end(), {0x13, 0x03, 0x00, uint8_t(lengthField), uint8_t(lengthField >> 8)});
    image.insert(image.end(), descriptor.begin(), descriptor.end());
    // The end record closes the record list before the zero padding.
    image.push_back(0x80);
    // Rounds up to the next multiple of 1024, adding one more KiB when fewer than 16 bytes would
    // remain for the tail. An image of 1010 bytes has a gap of 14 to 1024, so end becomes 2048.
    size_t end = (image.size() + 1023) / 1024 * 1024;
    if (end - image.size() < 16)
        end += 1024;
    // Zero padding up to 16 bytes before `end`; the two 8-byte appends below fill that gap, so the
    // image length is a multiple of 1024.
    image.resize(end - 16, 0);
    for (char c : std::string("TAVRIMEX"))
        image.push_back(uint8_t(c));
    image.insert(image.end(), {0, 0, 0, 0, 0, 0x30, 0x12, 0x34});
    return image;
}

// ---- the farm --------------------------------------------------------------------

SimDeviceSpec Device(const QString& name, int port, SimChipModel model = SimChipModel::KV2208)
{
    return RootHubChip(name, port, model, kDiskBytes);
}


// The host's tree with the disk class hidden on demand, so that only a device's
// CD-ROM unit can be found.
class DiskHidingTree final : public ForwardingDeviceTree {
public:
    explicit DiskHidingTree(DeviceTree& tree) : ForwardingDeviceTree(tree) {}
    // Read on each ListInterfaces call, so a test can set it after the view is built and the next
    // search sees the change.
    bool hideDisks = false;

    // An empty list rather than nullopt means the listing of disks succeeds with none in it; every
    // other class, and disks while the flag is off, go to the wrapped tree.
    std::optional<std::vector<DeviceInterface>> ListInterfaces(InterfaceClass interfaceClass) override
    {
        if (hideDisks && interfaceClass == InterfaceClass::Disk)
            return std::vector<DeviceInterface>{};
        return ForwardingDeviceTree::ListInterfaces(interfaceClass);
    }
};

// ---- fixture -----------------------------------------------------------------------

class ReconnectTest : public ::testing::Test {
protected:
    // Every run folder, image and mount lives under dir_, so nothing can run without it.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // The manager holds references to a view, and the hiding view references the hiding tree, so
    // they go first and the sim last. Afterwards no loop device or mount may remain under the
    // folder.
    void TearDown() override
    {
        manager_.reset();
        hidingView_.reset();
        hidingTree_.reset();
        sim_.reset();
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
        CleanUpUnder(dir_.path());
    }

    // The farm on a fresh run folder, and a manager on its platform (or on `view`).
    void Make(const SimFarmSpec& farm)
    {
        // The manager is dropped before the platform it refers to; each call gets a fresh run
        // folder (run1, run2, ...), so images from an earlier case never meet the new farm.
        manager_.reset();
        sim_.reset();
        QString error;
        sim_ = MakeSimPlatform(farm, dir_.filePath(QStringLiteral("run%1").arg(++runs_)), clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        // The manager starts on the unfiltered view; a test that needs hidden disks builds a new
        // one on HidingView.
        NewManager(sim_->View());
    }
    // The manager reports through report_ into reporter_, both of which live as long as the
    // fixture.
    void NewManager(Platform& view) { manager_ = std::make_unique<PortManager>(view, report_); }

    Platform& View() { return sim_->View(); }

    // The platform with the disk class hidden on demand.
    Platform& HidingView()
    {
        // Built once per sim: every member of the view is passed through except the device tree,
        // which the hiding tree replaces. It wraps the current sim's tree, so callers reset
        // hidingView_ and hidingTree_ before the sim is replaced.
        if (!hidingView_) {
            const Platform& view = View();
            hidingTree_ = std::make_unique<DiskHidingTree>(view.devices);
            hidingView_ = std::make_unique<Platform>(Platform{view.clock, *hidingTree_, view.passThrough, view.openDisk,
                                                              view.mounts, view.registry, view.commandHost});
        }
        return *hidingView_;
    }
    SimHost& Host() { return sim_->Host(); }
    PortManager& Manager() { return *manager_; }

    // A port filed under `key` as a scan would leave it, held by this test's worker.
    DevicePort& File(const QString& key, bool claimed = true)
    {
        // The port is created and filed while the lock is held. The returned reference stays tied
        // to the manager's object, so tests can check by address that a rescan re-keyed the same
        // port. "Ready" is preset so that any other status shows the code under test set it.
        PortLock lock;
        DevicePort* port = manager_->AddPort(lock, manager_->NewPort(key));
        EXPECT_NE(port, nullptr) << key.toStdString();
        port->claimed = claimed;
        port->statusText = QStringLiteral("Ready");
        return *port;
    }

    // nullptr when no port is filed under `key`; used to see which port object a key leads to.
    DevicePort* Filed(const QString& key)
    {
        PortLock lock;
        return manager_->FindPort(lock, key);
    }

    // Counts every filed port under the lock, so a test can show that a rescan neither added nor
    // merged ports.
    size_t PortCount()
    {
        PortLock lock;
        return manager_->Ports(lock).size();
    }

    // Vendor commands to a device as the earlier steps of a run send them.
    DeviceChannel Channel(const QString& key) { return DeviceChannel(View().passThrough, View().clock, key); }

    // Stores the image where the chip boots from: the SPI flash of a bridge, the
    // reserved area of card slot 0 on the card controller.
    void StoreImage(const QString& key, const ChipLayout& chip, uint16_t tag)
    {
        // The image carries `tag` in the chip's tag word, so after a restart the firmware reports
        // it. The helper uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        DeviceChannel channel = Channel(key);
        const Bytes image = FirmwareImage(chip, tag);
        if (chip.model == SimChipModel::KV2301)
            ASSERT_TRUE(channel.WriteAreaSectors(image, 0, -1, 0, 100, 0));
        else
            ASSERT_TRUE(channel.WriteSpiFlash(image, -1));
    }

    // The partition step's layout on the device's disk; FAT32 on it with a file
    // HELLO.TXT when `format` is set, else a partition without a file system.
    void Partition(const QString& name, bool format)
    {
        // The disk is opened in its own scope so its handle is closed before mkfs and mcopy write
        // the same image file. The seed given to PartitionLikeTheStep is derived from the name's
        // length.
        StorageError error = StorageError::None;
        {
            const std::unique_ptr<Disk> disk = View().openDisk(Host().DiskKey(name), &error);
            ASSERT_TRUE(disk) << ToString(error);
            ASSERT_EQ(PartitionLikeTheStep(*disk, 0x5EED0000u + uint32_t(name.size())), StorageError::None);
        }
        if (!format)
            return;
        // mkfs formats the image file in place: the offset is in 512-byte sectors and the size in
        // KiB of the space after kPartitionStart, with one sector per cluster.
        const std::string image = Utf8(Host().DiskImagePath(name));
        const ToolRun made = Tool({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(kPartitionStart / 512),
                                   image, std::to_string((kDiskBytes - kPartitionStart) / 1024)});
        ASSERT_TRUE(made.Succeeded()) << made.output;
        // The note is written in the temp folder, then copied by mcopy into the FAT at byte offset
        // kPartitionStart as HELLO.TXT; ExpectLetterMountsPartitionOf reads this text back through
        // the drive letter.
        const QString note = dir_.filePath(QStringLiteral("hello.txt"));
        QFile file(note);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("found again\n") > 0);
        file.close();
        const ToolRun copied =
            Tool({"mcopy", "-i", image + "@@" + std::to_string(kPartitionStart), Utf8(note), "::HELLO.TXT"});
        ASSERT_TRUE(copied.Succeeded()) << copied.output;
    }

    // The volume interface of the storage behind `key` (disk or CD-ROM alike).
    QString VolumeOf(const QString& key)
    {
        // Disks and CD-ROMs share device numbers, so the key is rebuilt from the number and from
        // whether the normalized path names a CD-ROM. The first match is returned; empty when no
        // volume belongs to `key`.
        const std::vector<DeviceInterface> volumes = View().devices.ListInterfaces(InterfaceClass::Volume).value();
        for (const DeviceInterface& volume : volumes) {
            const std::optional<uint32_t> number = View().devices.GetDeviceNumber(volume.path);
            const bool onCdrom = device_ids::NormalizeDevicePath(volume.path).contains(u"cdrom");
            if (number && (onCdrom ? CdKey(*number) : DiskKey(*number)) == key)
                return volume.path;
        }
        return {};
    }

    // Empty when `key` has no volume or its mount points can't be queried; tests compare the
    // port's volume name with this.
    QString VolumeNameOf(const QString& key)
    {
        const std::optional<MountPoints> points = View().mounts.QueryMountPoints(VolumeOf(key));
        return points ? points->volumeName : QString();
    }

    QTemporaryDir dir_{TempTemplate()};
    // A manual clock shared with the sim: Advance brings restarted devices back, and onSleep and
    // Sleeps let tests act during pauses and count them.
    ObservedClock clock_;
    std::unique_ptr<SimPlatform> sim_;
    zelpro::testing_support::RecordingReporter reporter_;
    // Wraps reporter_, which is why it is declared after it.
    ReportQueue report_{reporter_};
    std::unique_ptr<DiskHidingTree> hidingTree_;
    std::unique_ptr<Platform> hidingView_;
    // Declared last, so it would also be destroyed first; TearDown still resets it explicitly, in
    // order.
    std::unique_ptr<PortManager> manager_;
    DeviceInfoSettings settings_;
    // Numbers the run folders Make creates, one per call.
    int runs_ = 0;
};

class ReconnectMountTest : public ReconnectTest {
protected:
    // Skips before the base SetUp runs when the tools these checks need are missing.
    void SetUp() override
    {
        const QString missing = MissingForMounts();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        ReconnectTest::SetUp();
    }

    // The letter is bound, and its drive root is the FAT32 partition of the
    // device's disk: checked with findmnt and losetup, and by the file on it.
    void ExpectLetterMountsPartitionOf(const QString& driveRoot, const QString& name)
    {
        // A root that is not a drive root gives a null letter and stops the check.
        const QChar letter = DriveLetterOfRoot(driveRoot);
        ASSERT_FALSE(letter.isNull()) << driveRoot.toStdString();
        std::vector<LetterBinding> bindings;
        ASSERT_EQ(sim_->Letters().Bindings(bindings), StorageError::None);
        const auto binding = std::find_if(bindings.begin(), bindings.end(),
                                          [&](const LetterBinding& b) { return b.letter == letter; });
        ASSERT_NE(binding, bindings.end());
        // The sim's binding for that letter must be mounted, not just recorded.
        EXPECT_TRUE(binding->mounted);
        const std::string directory = Utf8(sim_->Letters().MountDirectory(letter));
        // The letter's mount directory must be a FUSE mount, as findmnt reports it.
        const ToolRun mounted = Tool({"findmnt", "-n", "-o", "FSTYPE", "--mountpoint", directory});
        EXPECT_TRUE(mounted.Succeeded()) << directory;
        EXPECT_NE(mounted.output.find("fuse"), std::string::npos) << mounted.output;
        // The loop device behind the mount must be backed by this device's image at offset
        // kPartitionStart: the letter mounts the partition, not the whole disk.
        const ToolRun loop = Tool({"losetup", "-n", "-O", "BACK-FILE,OFFSET", Utf8(binding->mount.blockNode)});
        const std::string image = Utf8(QFileInfo(Host().DiskImagePath(name)).canonicalFilePath());
        EXPECT_NE(loop.output.find(image), std::string::npos) << loop.output;
        EXPECT_NE(loop.output.find(std::to_string(kPartitionStart)), std::string::npos) << loop.output;
        // Exactly one file, compared in upper case since a FAT short name may be listed in lower
        // case.
        const QStringList files = QDir(QString::fromStdString(directory)).entryList(QDir::Files);
        ASSERT_EQ(files.size(), 1) << files.join(u' ').toStdString();
        EXPECT_EQ(files[0].toUpper(), QStringLiteral("HELLO.TXT"));
        QFile file(QString::fromStdString(directory) + u'/' + files[0]);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("found again\n"));
    }
};

// ---- finding a restarted device again ------------------------------------------------

TEST_F(ReconnectMountTest, ARestartedDeviceIsFoundAgainUnderItsNewNumber)
{
    struct Case {
        const char* what;
        const ChipLayout* chip;
        bool byTag;
        bool (DeviceChannel::*restart)(); // the image write restarts like this in each mode
    };
    // Tag rescans follow SendRestart and index rescans SendRestartAfterParams, for each chip
    // family.
    const Case cases[] = {
        {"bridge by tag", &kBridge, true, &DeviceChannel::SendRestart},
        {"bridge by port index", &kBridge, false, &DeviceChannel::SendRestartAfterParams},
        {"card by tag", &kCard, true, &DeviceChannel::SendRestart},
        {"card by port index", &kCard, false, &DeviceChannel::SendRestartAfterParams},
    };
    // The manager's index counter before the rescan. A tag rescan ends with the next index, 0x41,
    // on the port and on the device; an index rescan keeps kIndex.
    constexpr uint16_t kCounter = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A device of the same family is listed first and carries the neighbouring tag and index.
        Make(RootHubFarm({Device(QStringLiteral("other"), 1, c.chip->model),
                   Device(QStringLiteral("dev"), 2, c.chip->model)}));
        // The neighbour holds disk 0, so dev starts as disk 1.
        const QString oldKey = Host().DiskKey(QStringLiteral("dev"));
        ASSERT_EQ(oldKey, DiskKey(1));
        {
            // The neighbour carries tag kTag + 1. By tag its word value is 0, so it differs from
            // dev only by tag, since a device whose index is not cleared is not matched by tag; by
            // index it carries kIndex + 1.
            DeviceChannel other = Channel(DiskKey(0));
            ASSERT_TRUE(other.WriteDeviceMemory(WordAddress(c.chip->tagWordKey), Le32(uint32_t(kTag + 1) << 16)));
            ASSERT_TRUE(other.WriteWordValue(c.byTag ? 0 : kIndex + 1));
        }
        ASSERT_NO_FATAL_FAILURE(StoreImage(oldKey, *c.chip, kTag));
        ASSERT_TRUE(Channel(oldKey).WriteWordValue(kIndex));
        // A formatted partition gives the device a volume, so the rescan can bind a letter for it.
        ASSERT_NO_FATAL_FAILURE(Partition(QStringLiteral("dev"), true));

        DevicePort& port = File(oldKey);
        port.reconnectTag = kTag;
        port.portIndex = kIndex;
        // Stale texts and an old root that the rescan must replace with what the device reports
        // now.
        port.vidText = port.pidText = port.serialText = port.firmwareText = QStringLiteral("stale");
        port.driveRoot = QStringLiteral("Q:\\"); // the letter it had before the restart
        // Unclaimed and under disk 0; the rescan must leave it under its key.
        DevicePort& neighbour = File(DiskKey(0), false);
        neighbour.portIndex = kIndex + 1;
        // A left-over CD-ROM port with the index the port ends with: a rescan never merges it away.
        Manager().portIndexCounter = kCounter;
        const int16_t finalIndex = c.byTag ? int16_t(kCounter + 1) : kIndex;
        DevicePort& leftOver = File(CdKey(4), false);
        leftOver.portIndex = finalIndex;

        // Calls the case's restart member on a channel to the old key.
        ASSERT_TRUE((Channel(oldKey).*c.restart)());
        // Before the clock moves the device is gone: false, "Not Connected", and the port still
        // filed under its old key.
        EXPECT_FALSE(RescanDevice(Manager(), port, c.byTag, InterfaceClass::Disk, settings_)) << "not back yet";
        EXPECT_EQ(port.statusText, kNotConnected);
        EXPECT_EQ(Filed(oldKey), &port);
        // Once the delay has passed the device is back as disk 2; number 1 is not reused.
        clock_.Advance(kRestartDelay);
        const QString newKey = Host().DiskKey(QStringLiteral("dev"));
        ASSERT_EQ(newKey, DiskKey(2));

        // The same object is found again and re-keyed; the other two ports stay put and the count
        // stays at three.
        ASSERT_TRUE(RescanDevice(Manager(), port, c.byTag, InterfaceClass::Disk, settings_));
        // The same port object, now under the new key; the others where they were.
        EXPECT_EQ(port.Key(), newKey);
        EXPECT_EQ(Filed(newKey), &port);
        EXPECT_EQ(Filed(oldKey), nullptr);
        EXPECT_EQ(Filed(DiskKey(0)), &neighbour);
        EXPECT_EQ(Filed(CdKey(4)), &leftOver);
        EXPECT_EQ(PortCount(), 3u);
        EXPECT_EQ(port.diskNumber, 2);

        // What the tree says about the storage object now.
        DeviceTree& tree = View().devices;
        const std::vector<DeviceInterface> disks = tree.ListInterfaces(InterfaceClass::Disk).value();
        // Finds the disk interface numbered 2, to check the tree data stored on the port.
        const auto disk = std::find_if(disks.begin(), disks.end(),
                                       [&](const DeviceInterface& d) { return tree.GetDeviceNumber(d.path) == 2u; });
        ASSERT_NE(disk, disks.end());
        EXPECT_EQ(port.interfacePath, disk->path);
        EXPECT_EQ(port.devInst, disk->node);
        EXPECT_EQ(port.parentInstanceId, tree.InstanceId(tree.Parent(disk->node)));
        // The vendor and product texts as the simulated device reports them.
        EXPECT_EQ(port.vidText, QStringLiteral("6E4B"));
        EXPECT_EQ(port.pidText, QStringLiteral("6C2F"));

        // Read again from the firmware the device runs now.
        EXPECT_TRUE(port.identified);
        EXPECT_EQ(port.firmwareText, QString::fromLatin1(c.chip->versionText));
        EXPECT_EQ(port.serialText, QStringLiteral("SN42"));
        EXPECT_EQ(port.statusText, QStringLiteral("Ready"));
        EXPECT_EQ(port.portIndex, finalIndex);
        // Reads the index back from the device, so the port and the device agree on it.
        int16_t deviceIndex = 0;
        ASSERT_TRUE(Channel(newKey).ReadWordValue(deviceIndex));
        EXPECT_EQ(deviceIndex, finalIndex);

        // Its volume got the first free letter, mounted on its own partition.
        EXPECT_EQ(port.driveRoot, QStringLiteral("C:\\"));
        EXPECT_EQ(port.volumeName, VolumeNameOf(newKey));
        EXPECT_FALSE(port.volumeName.isEmpty());
        ASSERT_NO_FATAL_FAILURE(ExpectLetterMountsPartitionOf(port.driveRoot, QStringLiteral("dev")));
    }
}

TEST_F(ReconnectTest, OnlyTheDeviceWithThePortsTagOrIndexMatches)
{
    struct Case {
        const char* what;
        SimChipModel model;
        // 'F' for running firmware and 'B' for the boot loader, as the case names use them.
        char mode;
        bool byTag;
        uint16_t portTag;
        int16_t portIndex;
        // Bytes 2-3 of every tag word in tagAddresses get this tag.
        uint16_t deviceTag; // written into every word a family keeps its tag in
        int16_t deviceIndex;
        bool found;
    };
    // By tag a match needs running firmware of a family that keeps a tag, the same nonzero tag,
    // and a device index of 0. By index it needs the same index, neither 0 nor kNoPortIndex, in
    // any family or mode.
    const Case cases[] = {
        {"running bridge with the tag", SimChipModel::KV2208, 'F', true, kTag, kNoPortIndex, kTag, 0, true},
        {"running card controller with the tag", SimChipModel::KV2301, 'F', true, kTag, kNoPortIndex, kTag, 0, true},
        {"bridge in its boot loader", SimChipModel::KV2208, 'B', true, kTag, kNoPortIndex, kTag, 0, false},
        {"base family keeps no tag", SimChipModel::KV2206, 'F', true, kTag, kNoPortIndex, kTag, 0, false},
        {"another tag", SimChipModel::KV2208, 'F', true, kTag, kNoPortIndex, kTag + 1, 0, false},
        {"port index not cleared", SimChipModel::KV2208, 'F', true, kTag, kNoPortIndex, kTag, 3, false},
        {"port given no tag", SimChipModel::KV2208, 'F', true, 0, kNoPortIndex, 0, 0, false},
        {"the port's index", SimChipModel::KV2208, 'F', false, 0, kIndex, 0, kIndex, true},
        {"the port's index, base family", SimChipModel::KV2206, 'F', false, 0, kIndex, 0, kIndex, true},
        {"the port's index, boot loader", SimChipModel::KV2208, 'B', false, 0, kIndex, 0, kIndex, true},
        {"another index", SimChipModel::KV2208, 'F', false, 0, kIndex, 0, kIndex + 1, false},
        {"port without an index (0)", SimChipModel::KV2208, 'F', false, 0, 0, 0, 0, false},
        {"port without an index (-1)", SimChipModel::KV2208, 'F', false, 0, kNoPortIndex, 0, kNoPortIndex, false},
    };
    // Three tag words, so each family finds the tag wherever it keeps it; the middle one is not
    // either of the two layouts above.
    const uint32_t tagAddresses[] = {WordAddress(kBridge.tagWordKey), WordAddress(0x30072 + 2),
                                     WordAddress(kCard.tagWordKey)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimDeviceSpec device = Device(QStringLiteral("dev"), 1, c.model);
        device.mode = c.mode;
        Make(RootHubFarm({device}));
        {
            DeviceChannel channel = Channel(DiskKey(0));
            for (uint32_t address : tagAddresses)
                ASSERT_TRUE(channel.WriteDeviceMemory(address, Le32(uint32_t(c.deviceTag) << 16)));
            ASSERT_TRUE(channel.WriteWordValue(c.deviceIndex));
        }
        // No device has number 7, so a match shows up as a re-key to DiskKey(0).
        const QString staleKey = DiskKey(7);
        DevicePort& port = File(staleKey);
        port.reconnectTag = c.portTag;
        port.portIndex = c.portIndex;

        EXPECT_EQ(RescanDevice(Manager(), port, c.byTag, InterfaceClass::Disk, settings_), c.found);
        // Unmatched ports keep their stale key and stay filed under it.
        EXPECT_EQ(port.Key(), c.found ? DiskKey(0) : staleKey);
        EXPECT_EQ(Filed(port.Key()), &port);
        EXPECT_EQ(port.statusText, c.found ? QStringLiteral("Ready") : kNotConnected);
    }
}

TEST_F(ReconnectTest, ADeviceThatNeverComesBackIsNotConnected)
{
    Make(RootHubFarm({Device(QStringLiteral("dev"), 1)}));
    ASSERT_TRUE(Channel(DiskKey(0)).WriteWordValue(kIndex));
    DevicePort& port = File(DiskKey(0));
    port.portIndex = kIndex;
    ASSERT_TRUE(Channel(DiskKey(0)).SendRestartAfterParams());
    // Unplugging cancels the pending return, so even 60 seconds later the device is not listed.
    ASSERT_TRUE(Host().Unplug(QStringLiteral("dev"))); // the pending return is cancelled
    clock_.Advance(60s);

    EXPECT_FALSE(RescanDevice(Manager(), port, false, InterfaceClass::Disk, settings_));
    EXPECT_EQ(port.statusText, kNotConnected);
    // Cleared first, so the second check shows WaitForReconnect sets the status itself.
    port.statusText.clear();
    EXPECT_FALSE(WaitForReconnect(port, Manager(), false, 1, settings_));
    EXPECT_EQ(port.statusText, kNotConnected);
    // Failure neither drops the port nor files another one.
    EXPECT_EQ(Filed(DiskKey(0)), &port);
    EXPECT_EQ(PortCount(), 1u);
}

TEST_F(ReconnectTest, AnAbortDuringTheLetterWaitFailsTheRescan)
{
    struct Case {
        const char* what;
        std::function<void(PortManager&, DevicePort&)> abort;
    };
    const Case cases[] = {
        {"the port's abort", [](PortManager&, DevicePort& port) { port.abortRequested = true; }},
        {"the run's abort", [](PortManager& manager, DevicePort&) { manager.abortRun = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a volume no letter ever comes, so the rescan stays in its letter wait until
        // something ends it.
        Make(RootHubFarm({Device(QStringLiteral("dev"), 1)})); // its disk holds no volume: no letter comes
        ASSERT_TRUE(Channel(DiskKey(0)).WriteWordValue(kIndex));
        DevicePort& port = File(DiskKey(7));
        port.portIndex = kIndex;
        int pauses = 0;
        // Only the 500 ms pauses of the letter wait are counted; the abort is raised during the
        // first of them.
        clock_.onSleep = [&](std::chrono::milliseconds duration) {
            if (duration == 500ms && ++pauses == 1)
                c.abort(Manager(), port);
        };

        EXPECT_FALSE(RescanDevice(Manager(), port, false, InterfaceClass::Disk, settings_));
        clock_.onSleep = nullptr;
        // After an abort no further 500 ms pause is taken.
        EXPECT_EQ(pauses, 1) << "the wait ends at the first look after the abort";
        // The device was found and the port re-keyed before the wait began; only the letter is
        // missing.
        EXPECT_EQ(port.Key(), DiskKey(0)) << "the device was found before the wait";
        EXPECT_TRUE(port.driveRoot.isEmpty());
    }
}

TEST_F(ReconnectTest, WaitForReconnectSearchesTheClassesOfTheImagesUnits)
{
    struct Case {
        int unitCount;
        bool hideDisks; // the device can then only be found through its CD-ROM unit
        bool found;
        QString key;
    };
    const QString staleKey = DiskKey(7);
    // From the table: with one unit both the disk and CD-ROM classes are searched, with two only
    // the disk class, and with 0 or 3 the device is not found.
    const Case cases[] = {
        {1, false, true, DiskKey(0)}, {1, true, true, CdKey(0)}, {2, false, true, DiskKey(0)},
        {2, true, false, staleKey},   {0, false, false, staleKey}, {3, false, false, staleKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "units " << c.unitCount << (c.hideDisks ? ", disks hidden" : ""));
        SimDeviceSpec device = Device(QStringLiteral("dev"), 1);
        device.cdromBytes = kCdromBytes;
        Make(RootHubFarm({device}));
        ASSERT_TRUE(Channel(DiskKey(0)).WriteWordValue(kIndex));
        // The manager is rebuilt on the hiding view; the flag is set after it so the same view
        // serves every case.
        manager_.reset();
        NewManager(HidingView());
        hidingTree_->hideDisks = c.hideDisks;
        DevicePort& port = File(staleKey);
        port.portIndex = kIndex;

        EXPECT_EQ(WaitForReconnect(port, Manager(), false, c.unitCount, settings_), c.found);
        EXPECT_EQ(port.Key(), c.key);
        EXPECT_EQ(Filed(c.key), &port);
        // The CD-ROM unit's medium is a volume of its own: it gets the letter.
        EXPECT_EQ(port.driveRoot, c.key == CdKey(0) ? QStringLiteral("C:\\") : QString());

        // Reset in this order before the next Make replaces the sim the hiding view wraps.
        manager_.reset();
        hidingView_.reset();
        hidingTree_.reset();
    }
}

TEST_F(ReconnectTest, AClaimedPortIsNeverReKeyedUnderItsWorker)
{
    enum class Holder { NotClaimed, Claimed, PassEnded };
    for (const Holder holder : {Holder::NotClaimed, Holder::Claimed, Holder::PassEnded}) {
        const bool holderClaimed = holder == Holder::Claimed;
        SCOPED_TRACE(holder == Holder::NotClaimed ? "holder not claimed"
                     : holderClaimed              ? "holder claimed"
                                                  : "holder claimed, its pass ended");
        // Two devices restart and come back under each other's old numbers.
        std::vector<SimDeviceSpec> devices = {Device(QStringLiteral("a"), 1), Device(QStringLiteral("b"), 2)};
        // Each device also gets a CD-ROM unit, so the test can show a blocked port does not take
        // that unit instead.
        for (SimDeviceSpec& device : devices)
            device.cdromBytes = kCdromBytes;
        Make(RootHubFarm(devices));
        ASSERT_TRUE(Channel(DiskKey(0)).WriteWordValue(0x11));
        ASSERT_TRUE(Channel(DiskKey(1)).WriteWordValue(0x22));
        DevicePort& portA = File(DiskKey(0), holder != Holder::NotClaimed);
        portA.passEnded = holder == Holder::PassEnded;
        portA.portIndex = 0x11;
        DevicePort& portB = File(DiskKey(1));
        portB.portIndex = 0x22;
        // b is restarted before a; after the delay the two have each other's old disk numbers, as
        // the asserts below require.
        ASSERT_TRUE(Channel(DiskKey(1)).SendRestartAfterParams());
        ASSERT_TRUE(Channel(DiskKey(0)).SendRestartAfterParams());
        clock_.Advance(kRestartDelay);
        ASSERT_EQ(Host().DiskKey(QStringLiteral("b")), DiskKey(0));
        ASSERT_EQ(Host().DiskKey(QStringLiteral("a")), DiskKey(1));

        if (!holderClaimed) {
            // Nobody works on the other port any more: the two swap keys, and
            // an ended port keeps its claim.
            EXPECT_TRUE(WaitForReconnect(portB, Manager(), false, 1, settings_));
            EXPECT_EQ(Filed(DiskKey(0)), &portB);
            EXPECT_EQ(Filed(DiskKey(1)), &portA);
            EXPECT_EQ(portA.Key(), DiskKey(1));
            EXPECT_EQ(portB.statusText, QStringLiteral("Ready"));
            EXPECT_EQ(portA.claimed, holder == Holder::PassEnded);
            continue;
        }
        // b's worker finds b under a's old key, which a's worker holds: a is left
        // alone, b steps off its own old key, and its CD-ROM unit is not taken instead.
        EXPECT_FALSE(WaitForReconnect(portB, Manager(), false, 1, settings_));
        EXPECT_EQ(portB.statusText, kNotConnected);
        EXPECT_EQ(portA.Key(), DiskKey(0));
        EXPECT_EQ(Filed(DiskKey(0)), &portA);
        EXPECT_EQ(Filed(DiskKey(1)), nullptr);
        EXPECT_EQ(Filed(portB.Key()), &portB);
        EXPECT_FALSE(device_ids::ParseStoragePortKey(portB.Key()).has_value()) << portB.Key().toStdString();

        // a's worker takes the freed key, then b's next poll finds its own free.
        EXPECT_TRUE(WaitForReconnect(portA, Manager(), false, 1, settings_));
        EXPECT_EQ(Filed(DiskKey(1)), &portA);
        EXPECT_TRUE(WaitForReconnect(portB, Manager(), false, 1, settings_));
        EXPECT_EQ(Filed(DiskKey(0)), &portB);
        EXPECT_EQ(portB.statusText, QStringLiteral("Ready"));
        EXPECT_EQ(PortCount(), 2u);
    }
}

// A parked port looks again as soon as no other worker holds the key its device
// came back under: the pause ends at the first look that finds the key free, else
// after its limit, or at an abort.
TEST_F(ReconnectTest, AParkedPortsPauseEndsAsSoonAsTheKeyIsFree)
{
    enum class Holder { None, Unclaimed, Claimed, PassEnded };
    enum class Event { None, Moves, PassEnds, RunAborts, PortAborts };
    struct Case {
        const char* what;
        Holder holder;
        Event event;
        int atPause; // the pause during which the event comes
        std::chrono::milliseconds limit;
        bool free;
        // The exact pauses the wait must take, in order; empty when the key is free at the first
        // look.
        std::vector<std::chrono::milliseconds> pauses;
    };
    // A list of `count` equal pauses.
    const auto times = [](int count, std::chrono::milliseconds pause) {
        return std::vector<std::chrono::milliseconds>(size_t(count), pause);
    };
    // Pauses are 20 ms. A 1000 ms limit allows 50 of them; with a 50 ms limit the third pause is
    // cut to the 10 ms left after 20 + 20.
    const Case cases[] = {
        {"no port holds the key", Holder::None, Event::None, 0, 1000ms, true, {}},
        {"a port nobody claimed holds it", Holder::Unclaimed, Event::None, 0, 1000ms, true, {}},
        {"a claimed port whose pass has ended holds it", Holder::PassEnded, Event::None, 0, 1000ms, true, {}},
        {"the holder's pass ends during the second pause", Holder::Claimed, Event::PassEnds, 2, 1000ms, true,
         times(2, 20ms)},
        {"the holder moves on during the third pause", Holder::Claimed, Event::Moves, 3, 1000ms, true, times(3, 20ms)},
        {"held for the whole round", Holder::Claimed, Event::None, 0, 1000ms, false, times(50, 20ms)},
        {"held past a limit between two looks", Holder::Claimed, Event::None, 0, 50ms, false, {20ms, 20ms, 10ms}},
        {"the run is aborted during the second pause", Holder::Claimed, Event::RunAborts, 2, 1000ms, false,
         times(2, 20ms)},
        {"the port is aborted during the first pause", Holder::Claimed, Event::PortAborts, 1, 1000ms, false,
         times(1, 20ms)},
    };
    const QString heldKey = DiskKey(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(RootHubFarm({Device(QStringLiteral("dev"), 1)}));
        // The parked port sits under a key that is not a storage key, as a blocked reconnect
        // leaves it.
        DevicePort& parked = File(QStringLiteral("\\\\.\\Reconnecting#1"));
        // The holder of heldKey is claimed in every case but Unclaimed; None files no holder.
        DevicePort* holder = c.holder == Holder::None ? nullptr : &File(heldKey, c.holder != Holder::Unclaimed);
        if (holder)
            holder->passEnded = c.holder == Holder::PassEnded;
        int pauses = 0;
        // Fires on the atPause-th pause only; atPause 0 never matches, since the count starts at
        // 1.
        clock_.onSleep = [&](std::chrono::milliseconds) {
            if (++pauses != c.atPause)
                return;
            switch (c.event) {
            case Event::Moves: {
                // Re-keys the holder under the lock, as its worker would, which frees heldKey.
                PortLock lock; // the holder's worker files it under its device's new key
                EXPECT_TRUE(Manager().SwapPortKeys(lock, heldKey, DiskKey(5)));
                break;
            }
            case Event::PassEnds: {
                PortLock lock; // as the holder's worker ends its pass
                holder->passEnded = true;
                break;
            }
            case Event::RunAborts:
                Manager().abortRun = true;
                break;
            case Event::PortAborts:
                parked.abortRequested = true;
                break;
            case Event::None:
                break;
            }
        };
        // Drops the sleeps recorded during setup, so Sleeps lists only the wait's pauses.
        clock_.Forget();

        EXPECT_EQ(WaitUntilKeyIsFree(Manager(), parked, heldKey, c.limit), c.free);
        clock_.onSleep = nullptr;
        EXPECT_EQ(clock_.Sleeps(), c.pauses);
    }
}

// ---- drive letters ------------------------------------------------------------------

TEST_F(ReconnectTest, VolumesMatchTheWholeKeyNotTheNumberAlone)
{
    // Disk 0 holds no volume, CD-ROM 0 does; disk 1 and CD-ROM 1 both do, the disk's listed first.
    std::vector<SimDeviceSpec> devices = {Device(QStringLiteral("first"), 1), Device(QStringLiteral("second"), 2)};
    // Both devices get a CD-ROM unit, so volumes exist for CD-ROMs 0 and 1.
    for (SimDeviceSpec& device : devices)
        device.cdromBytes = kCdromBytes;
    Make(RootHubFarm(devices));
    ASSERT_EQ(Host().CdromKey(QStringLiteral("second")), CdKey(1));
    // Unformatted, but the partition gives disk 1 a volume; disk 0 keeps none.
    ASSERT_NO_FATAL_FAILURE(Partition(QStringLiteral("second"), false));
    for (const QString& key : {DiskKey(0), CdKey(0), DiskKey(1), CdKey(1)})
        File(key);

    struct Case {
        const char* what;
        QString portKey;  // empty: no port, the disk number below
        int32_t diskNumber;
        QString presetRoot;
        QString volumeKey; // whose volume the port gets; empty: none
        QString targetKey; // the port that gets it
    };
    // The first two cases have a volume of the same number but the other class, which must not
    // match. Number-only cases reach the port filed under that disk number. A port that already
    // has a root is left as it is.
    const Case cases[] = {
        {"CD-ROM port, after the disk volume of its number", CdKey(1), -1, {}, CdKey(1), CdKey(1)},
        {"disk port, after the CD-ROM volume of its number", DiskKey(0), -1, {}, {}, DiskKey(0)},
        {"disk port", DiskKey(1), -1, {}, DiskKey(1), DiskKey(1)},
        {"disk number 1, no port", {}, 1, {}, DiskKey(1), DiskKey(1)},
        {"disk number 0, no port", {}, 0, {}, {}, DiskKey(0)},
        {"a port that has a drive root", DiskKey(1), -1, QStringLiteral("Q:\\"), {}, DiskKey(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All letters and port fields are cleared, so each case starts with nothing bound.
        ASSERT_EQ(sim_->Letters().ReleaseAll(), StorageError::None);
        for (const QString& key : {DiskKey(0), CdKey(0), DiskKey(1), CdKey(1)}) {
            Filed(key)->driveRoot.clear();
            Filed(key)->volumeName.clear();
        }
        Filed(c.targetKey)->driveRoot = c.presetRoot;

        DevicePort* given = c.portKey.isEmpty() ? nullptr : Filed(c.portKey);
        const bool handled = GetDriveLetterOfDisk(given, Manager(), c.diskNumber);
        // True exactly when a volume was found and bound.
        EXPECT_EQ(handled, !c.volumeKey.isEmpty());
        std::vector<LetterBinding> bindings;
        ASSERT_EQ(sim_->Letters().Bindings(bindings), StorageError::None);
        for (const QString& key : {DiskKey(0), CdKey(0), DiskKey(1), CdKey(1)}) {
            const DevicePort& port = *Filed(key);
            SCOPED_TRACE(key.toStdString());
            // No case changes the status: a port without a volume stays "Ready".
            EXPECT_EQ(port.statusText, QStringLiteral("Ready"));
            if (key != c.targetKey) {
                EXPECT_TRUE(port.driveRoot.isEmpty());
            } else if (c.volumeKey.isEmpty()) {
                EXPECT_EQ(port.driveRoot, c.presetRoot);
                // When nothing matched or a root was preset, no letter is bound at all.
                EXPECT_TRUE(bindings.empty());
            } else {
                EXPECT_EQ(port.driveRoot, QStringLiteral("C:\\"));
                EXPECT_EQ(port.volumeName, VolumeNameOf(c.volumeKey));
                ASSERT_EQ(bindings.size(), 1u);
                EXPECT_EQ(bindings[0].volumeName, VolumeNameOf(c.volumeKey));
            }
        }
    }
}

TEST_F(ReconnectTest, TheFirstFreeLetterIsBoundOrNothingIs)
{
    Make(RootHubFarm({Device(QStringLiteral("dev"), 1), Device(QStringLiteral("filler"), 2)}));
    ASSERT_NO_FATAL_FAILURE(Partition(QStringLiteral("dev"), false));
    ASSERT_NO_FATAL_FAILURE(Partition(QStringLiteral("filler"), false));
    const QString volume = VolumeNameOf(DiskKey(0));
    const QString fillerVolume = VolumeNameOf(DiskKey(1));
    ASSERT_FALSE(volume.isEmpty());
    DevicePort& port = File(DiskKey(0));

    // Letters taken by other volumes: the filler's partition under made-up names.
    ASSERT_EQ(View().mounts.SetVolumeMountPoint(QStringLiteral("Z:\\"), fillerVolume), StorageError::None);
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(sim_->Letters().Bindings(bindings), StorageError::None);
    ASSERT_EQ(bindings.size(), 1u);
    const VolumeLocation fillerLocation = bindings[0].location;
    // Releases everything, then binds each letter to a made-up volume name at the filler's
    // location, so those letters count as taken by other volumes.
    auto takeLetters = [&](const QString& letters) {
        ASSERT_EQ(sim_->Letters().ReleaseAll(), StorageError::None);
        for (const QChar letter : letters) {
            ASSERT_EQ(sim_->Letters().SetVolumeMountPoint(QString(letter) + QStringLiteral(":\\"),
                                                          fillerVolume + letter, fillerLocation),
                      StorageError::None);
        }
    };

    struct Case {
        const char* what;
        QString taken;     // letters bound to other volumes
        QString ownLetter; // the volume's own letter before the call
        QString root;      // the port's drive root after it; empty: none could be bound
    };
    // Letters start at C: with C to Z taken nothing is left; a volume that already has K keeps K.
    const Case cases[] = {
        {"all free", {}, {}, QStringLiteral("C:\\")},
        {"C, D and F taken", QStringLiteral("CDF"), {}, QStringLiteral("E:\\")},
        {"C to Z taken", QStringLiteral("CDEFGHIJKLMNOPQRSTUVWXYZ"), {}, {}},
        {"the volume has K already", QStringLiteral("C"), QStringLiteral("K:\\"), QStringLiteral("K:\\")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(takeLetters(c.taken));
        if (!c.ownLetter.isEmpty()) {
            ASSERT_EQ(View().mounts.SetVolumeMountPoint(c.ownLetter, volume), StorageError::None);
        } else {
            // With no own letter, the platform's first free letter must be exactly the root the
            // port gets.
            EXPECT_EQ(View().mounts.FindFreeDriveLetter(), c.root);
        }
        port.driveRoot.clear();
        port.statusText = QStringLiteral("Ready");

        // True exactly when a root was bound; the volume name is set even when no letter was free.
        EXPECT_EQ(GetDriveLetterOfDisk(&port, Manager(), 0), !c.root.isEmpty());
        EXPECT_EQ(port.driveRoot, c.root);
        EXPECT_EQ(port.volumeName, volume);
        EXPECT_EQ(sim_->Letters().DriveRootOfVolume(volume), c.root);
        // The port's status turns to "No Logical Drive Letter" only when no letter could be bound.
        EXPECT_EQ(port.statusText, c.root.isEmpty() ? kNoLetter : QStringLiteral("Ready"));
    }
    // Leaves no bindings behind for TearDown's mount checks.
    ASSERT_EQ(sim_->Letters().ReleaseAll(), StorageError::None);
}

TEST_F(ReconnectTest, TwoWorkersNeverGetTheSameLetter)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), 1), Device(QStringLiteral("b"), 2)}));
    ASSERT_NO_FATAL_FAILURE(Partition(QStringLiteral("a"), false));
    ASSERT_NO_FATAL_FAILURE(Partition(QStringLiteral("b"), false));
    DevicePort* ports[] = {&File(DiskKey(0)), &File(DiskKey(1))};

    // 25 rounds give the two threads many chances to interleave.
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(sim_->Letters().ReleaseAll(), StorageError::None);
        // Both workers start together, so their letter choices race; distinct letters each round
        // show choosing and binding happen as one step.
        std::barrier start(2);
        bool handled[2] = {};
        std::vector<std::thread> workers;
        for (int i = 0; i < 2; ++i) {
            ports[i]->driveRoot.clear();
            workers.emplace_back([&, i] {
                start.arrive_and_wait();
                // Worker i binds the volume of disk i for port i.
                handled[i] = GetDriveLetterOfDisk(ports[i], Manager(), int32_t(i));
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        EXPECT_TRUE(handled[0] && handled[1]);
        EXPECT_NE(ports[0]->driveRoot, ports[1]->driveRoot);
        const QStringList roots = {ports[0]->driveRoot, ports[1]->driveRoot};
        EXPECT_TRUE(roots.contains(QStringLiteral("C:\\")) && roots.contains(QStringLiteral("D:\\")))
            << roots.join(u' ').toStdString();
        for (DevicePort* port : ports) {
            EXPECT_EQ(port->statusText, QStringLiteral("Ready"));
            // Each port's root must match the binding recorded for its volume.
            EXPECT_EQ(sim_->Letters().DriveRootOfVolume(port->volumeName), port->driveRoot);
        }
    }
}

} // namespace

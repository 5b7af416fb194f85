// The simulated host through the interfaces the engine uses: the device tree walked
// the way discovery walks it, vendor commands through the pass-through, restarts,
// plugging, ejects and the files in the run folder.

#include "platform/sim/sim_host.h"
#include "tests/platform/sim/event_log.h"

#include "platform/drive_letters.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_disks.h"
#include "platform/volume.h"
#include "util/process_runner.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using zelpro::platform::testing_support::EventLog;
using namespace std::chrono_literals;

namespace {

// ---- the farm ----------------------------------------------------------------

SimDeviceSpec UsbDevice(const char* name, const char* hub, int port, const char* serial)
{
    // Every USB device starts with a 4 MiB disk; kind, ids, speed and model keep the spec's
    // defaults unless a caller sets them.
    SimDeviceSpec device;
    device.name = QString::fromLatin1(name);
    device.hub = QString::fromLatin1(hub);
    device.port = port;
    device.serial = QString::fromLatin1(serial);
    device.diskBytes = 4 << 20;
    return device;
}

// A root hub; a 4-port hub on its port 1; on that hub's port 4 a 12-port hub of
// another make. Empty ports: root 2, top 3, cascade 1-2, 4-9, 12.
SimFarmSpec TestFarm()
{
    // Device order fixes the disk numbers: sys 0, a 1, f 2, c10 3, c3 4, v 5. The tests index
    // disks and devices by these positions. Hub entries give name, parent, parent port and port
    // count, and for non-root hubs a vendor and a product id.
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 2});
    farm.hubs.push_back({QStringLiteral("top"), QStringLiteral("root"), 1, 4, 0x05E3, 0x0610});
    farm.hubs.push_back({QStringLiteral("cascade"), QStringLiteral("top"), 4, 12, 0x1A40, 0x0201});

    SimDeviceSpec system;
    system.name = QStringLiteral("sys");
    system.kind = SimDeviceKind::NonUsbDisk;
    system.diskBytes = 8 << 20;
    farm.devices.push_back(system);

    SimDeviceSpec a = UsbDevice("a", "top", 1, "AAA1");
    a.bcdUsb = 0x0200;
    // Only a has a CD-ROM unit, so it is CDROM0 and the only CD-ROM in this farm.
    a.cdromBytes = 1 << 20;
    farm.devices.push_back(a);

    SimDeviceSpec foreign = UsbDevice("f", "top", 2, "FOREIGN1");
    // A foreign disk with ids of its own: it enumerates like the others but refuses vendor
    // commands.
    foreign.kind = SimDeviceKind::ForeignUsbDisk;
    foreign.vendorId = 0x090C;
    foreign.productId = 0x1000;
    farm.devices.push_back(foreign);

    farm.devices.push_back(UsbDevice("c10", "cascade", 10, "C10"));

    SimDeviceSpec slow = UsbDevice("c3", "cascade", 3, ""); // no serial: the system makes up the id
    // Speed 1 with bcdUSB 0x0110, so its speed code stays 1.
    slow.speed = 1;
    slow.bcdUsb = 0x0110;
    farm.devices.push_back(slow);

    SimDeviceSpec vetoing = UsbDevice("v", "cascade", 11, "V11");
    // Refuses the first two eject requests and lets the third through.
    vetoing.faults.vetoEject = 2;
    farm.devices.push_back(vetoing);
    return farm;
}

// ---- vendor commands, laid out as the protocol defines the frame -------------

struct Reply {
    PassThroughResult result;
    std::vector<uint8_t> data;
};

// Builds one vendor command in a pass-through buffer and runs it. put writes multi-byte header
// fields little-endian. The 16-byte CDB holds 0x17, the sub-command, argument bytes from CDB byte
// 2, and a four-byte tag at byte 12. The transfer length is dataIn when reading, otherwise the
// size of dataOut.
Reply Send(ScsiDevice& device, uint8_t subCommand, std::vector<uint8_t> args, uint32_t dataIn,
           const std::vector<uint8_t>& dataOut = {}, uint8_t senseLength = 0)
{
    std::vector<uint8_t> buffer(kPassThroughBufferSize, 0);
    const uint32_t length = dataIn ? dataIn : uint32_t(dataOut.size());
    auto put = [&](size_t at, uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            buffer[at + i] = uint8_t(value >> (8 * i));
    };
    // Header length 44, with sense at 44 and data at 68, so 24 bytes of sense room fit between
    // them. The timeout is 5.
    put(pt::kLength, 44, 2);
    buffer[pt::kCdbLength] = 16;
    buffer[pt::kSenseInfoLength] = senseLength;
    buffer[pt::kDataIn] = dataIn ? 1 : 0;
    put(pt::kDataTransferLength, length, 4);
    put(pt::kTimeOutValue, 5, 4);
    put(pt::kDataBufferOffset, 68, 4);
    put(pt::kSenseInfoOffset, 44, 4);
    buffer[pt::kCdb] = 0x17;
    buffer[pt::kCdb + 1] = subCommand;
    // Arguments may fill CDB bytes 2–11 before the tag at byte 12; every caller here passes at
    // most nine.
    std::copy(args.begin(), args.end(), buffer.begin() + pt::kCdb + 2);
    std::memcpy(&buffer[pt::kCdb + 12], "vxop", 4);
    // Data-out bytes go to the data offset; for reads dataOut is empty and nothing is copied.
    std::copy(dataOut.begin(), dataOut.end(), buffer.begin() + kPassThroughDataOffset);
    // The input length covers what the device reads: only the header for data-in, header plus data
    // for data-out. The output always covers header plus data. Identify's 13 bytes give in = 44
    // and out = 68 + 13 = 81.
    const uint32_t in = dataIn ? 44 : 68 + length;
    const uint32_t out = 68 + length;
    Reply reply;
    reply.result = device.Execute(PassThroughBuffer(buffer.data(), kPassThroughBufferSize), in, out);
    // Data is copied from offset 68 only on success, so a failed reply has empty data.
    if (reply.result.ok && dataIn)
        reply.data.assign(buffer.begin() + 68, buffer.begin() + 68 + dataIn);
    return reply;
}

Reply Identify(ScsiDevice& device)
{
    // Sub-command 0x34 with no arguments and 13 bytes in; the tests read the chip's mode from byte
    // 0, 'F' for a running chip or 'B' in its boot loader.
    return Send(device, 0x34, {}, 13);
}

Reply Restart(ScsiDevice& device)
{
    // Sub-command 0x30 with arguments 00 01. On success the device leaves the bus and returns
    // after the restart delay.
    return Send(device, 0x30, {0x00, 0x01}, 0);
}

// LBA write and read of the card controller: 512-byte blocks.
Reply LbaWrite(ScsiDevice& device, uint32_t lba, const std::vector<uint8_t>& data)
{
    // The block count is size / 512, kept to 16 bits. The arguments are laid out like a SCSI
    // WRITE(10) CDB: opcode 0x2A, flags, big-endian 32-bit LBA, group, big-endian 16-bit count.
    // LBA 2047 with 1024 bytes gives 00 00 07 FF and count 00 02.
    const uint16_t blocks = uint16_t(data.size() / 512);
    return Send(device, 0x48, {0x2A, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                               uint8_t(blocks >> 8), uint8_t(blocks)},
                0, data, 24);
}

Reply LbaRead(ScsiDevice& device, uint32_t lba, uint16_t blocks)
{
    // The same layout with READ(10)'s 0x28; blocks × 512 bytes come back, with 24 bytes of sense
    // room.
    return Send(device, 0x49, {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                               uint8_t(blocks >> 8), uint8_t(blocks)},
                uint32_t(blocks) * 512, {}, 24);
}

// SPI commands of the bridge: the opcodes first, as the firmware write leaves them
// for the ISO write, then one page program or the chip erase.
bool SetSpiOpcodes(ScsiDevice& device, uint8_t writeOpcode)
{
    // Three settings through sub-command 0x05, each a slot and a value: slot 0 the write opcode,
    // slot 3 0x06, slot 4 1. all_of stops at the first refused setting. The tests pass 0x02 before
    // page programs and 0xC7 before a chip erase.
    const uint8_t settings[][2] = {{0, writeOpcode}, {3, 0x06}, {4, 1}};
    return std::all_of(std::begin(settings), std::end(settings),
                       [&](const uint8_t* setting) { return Send(device, 0x05, {setting[0], setting[1]}, 0).result.ok; });
}

Reply PageProgram(ScsiDevice& device, uint32_t address, const std::vector<uint8_t>& chunk)
{
    // The first two arguments are the chunk length minus one, big-endian, so a 256-byte page gives
    // 00 FF; then the 24-bit flash address, big-endian.
    const uint16_t last = uint16_t(chunk.size() - 1);
    return Send(device, 0x00,
                {uint8_t(last >> 8), uint8_t(last), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)}, 0,
                chunk, 24);
}

Reply ChipErase(ScsiDevice& device)
{
    // No arguments and no data; callers set the opcode 0xC7 first.
    return Send(device, 0x02, {}, 0);
}

// ---- discovery's walks, as the engine makes them -----------------------------

// "hub instance id\port" of the USB device above a storage node.
QString LocationOf(DeviceTree& tree, DevNode storageNode)
{
    // The storage node's parent is its USB device, whose address is its port on the hub above it;
    // a parent without an address gives an empty location.
    const DevNode usb = tree.Parent(storageNode);
    const std::optional<uint32_t> port = tree.Address(usb);
    return port ? tree.InstanceId(tree.Parent(usb)) + QLatin1Char('\\') + QString::number(*port) : QString();
}

QString HubPathOf(DeviceTree& tree, const QString& instanceId)
{
    // value() throws if the listing fails. The first hub whose node has the instance id wins, and
    // the result is empty when none does.
    const std::vector<DeviceInterface> hubs = tree.ListInterfaces(InterfaceClass::UsbHub).value();
    for (const DeviceInterface& hub : hubs) {
        if (tree.InstanceId(hub.node) == instanceId)
            return hub.path;
    }
    return {};
}

// Every non-hub port below a hub, following downstream hubs by driver key and
// connection name.
void CollectPortTable(DeviceTree& tree, const QString& hubPath, const QString& hubId, QStringList& table)
{
    const int ports = tree.HubPortCount(hubPath).value_or(0);
    for (int port = 1; port <= ports; ++port) {
        const std::optional<HubPortConnection> info = tree.HubPortInfo(hubPath, port);
        if (!info)
            continue;
        // From root this gives root port 2, top's ports 1–3 and all 12 cascade ports, 16 in all;
        // root port 1 and top port 4 hold hubs and are not listed.
        if (!info->isHub) {
            table << hubId + QLatin1Char('\\') + QString::number(port);
            continue;
        }
        const QString id = tree.InstanceId(tree.FindNodeByDriverKey(tree.HubPortDriverKey(hubPath, port)));
        const QString name = tree.HubPortConnectionName(hubPath, port);
        if (!id.isEmpty() && !name.isEmpty())
            CollectPortTable(tree, QStringLiteral("\\\\.\\") + name, id, table);
    }
}

// Speed code of the port holding the device: -1 not found, 3 for high speed with bcdUSB above 0x2FF.
int SpeedCode(DeviceTree& tree, const QString& hubPath, const QString& deviceId)
{
    // Depth-first over the same ports, matching the device's instance id through each port's
    // driver key; the first match returns. Speed 2 on a port reporting bcdUSB above 0x2FF becomes
    // 3, so a at bcdUSB 0x0200 stays 2 while c10 gives 3.
    const int ports = tree.HubPortCount(hubPath).value_or(0);
    for (int port = 1; port <= ports; ++port) {
        const std::optional<HubPortConnection> info = tree.HubPortInfo(hubPath, port);
        if (!info)
            continue;
        const QString id = tree.InstanceId(tree.FindNodeByDriverKey(tree.HubPortDriverKey(hubPath, port)));
        if (!id.isEmpty() && id == deviceId)
            return info->speed == 2 && info->bcdUsb > 0x2FF ? 3 : info->speed;
        const QString name = tree.HubPortConnectionName(hubPath, port);
        // Only hub ports with a known id and connection name are searched below; a −1 from one
        // branch moves on to the next port.
        if (info->isHub && !id.isEmpty() && !name.isEmpty()) {
            if (const int code = SpeedCode(tree, QStringLiteral("\\\\.\\") + name, deviceId); code != -1)
                return code;
        }
    }
    return -1;
}

// The hub whose tree holds a port: climbs while the ids name the same make.
QString PortTableHubId(DeviceTree& tree, DevNode storageNode, const QString& location)
{
    // hubId is the location without its last \port, and namePart is hubId's second backslash
    // section, the VID_xxxx&PID_yyyy text of that hub. The loop climbs parents while each id still
    // holds namePart and returns the last that did. For c10, the cascade (1A40/0201) sits under
    // top (05E3/0610), so the climb stops at the cascade.
    const QString hubId = location.left(location.lastIndexOf(QLatin1Char('\\')));
    const QString namePart = hubId.section(QLatin1Char('\\'), 1, 1);
    QString remembered;
    DevNode node = tree.Parent(storageNode);
    for (QString id = hubId; id.contains(namePart); id = tree.InstanceId(node = tree.Parent(node)))
        remembered = id;
    return remembered;
}

// ---- firmware images, laid out as the image format defines them ---------------

using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::pair<uint32_t, uint32_t>>; // parameter key, value

// Where a chip's firmware keeps its words and descriptors.
struct Layout {
    uint32_t base;  // key of parameter word 0
    size_t shift;   // of the descriptors from the SuperSpeed twin on
    Words header;   // family and version words
    // Whether the image is padded to a 1 KiB boundary and ends in a 16-byte tail.
    bool tailed;
};

Layout LayoutOf(SimChipModel model)
{
    // Word n of a chip lives at key base + n. Gen2 moves the twin and serial descriptors 80 bytes
    // further into the descriptor block. KV2206 has no header words and no tail; KV2301 has two
    // header words.
    switch (model) {
    case SimChipModel::KV2206:
        return {0x30072, 0, {}, false};
    case SimChipModel::KV2208:
        return {0x30075, 0, {{0x30002, 0x02030000}}, true};
    case SimChipModel::KV2208Gen2:
        return {0x30089, 80, {{0x30002, 0x03000000}}, true};
    case SimChipModel::KV2301:
        return {0x301B5, 0, {{0x30000, 0x31545251}, {0x30002, 0x01020000}}, true};
    }
    return {};
}

// What an image says of the device it runs on.
struct Presented {
    uint16_t vid = 0x1A2B; // of the device descriptor at element 0
    uint16_t pid = 0x3C4D;
    uint16_t twinVid = 0x1A2B; // of its SuperSpeed twin at 88
    uint16_t twinPid = 0x3C4D;
    std::u16string serial = u"FW0001";
    std::string inquiryVendor; // both empty: the custom INQUIRY texts are off
    std::string inquiryProduct;
};

// Default ids and serial with custom INQUIRY texts; FirmwareImage gives the vendor 8 bytes and the
// product 16.
Presented WithTexts(std::string vendor, std::string product)
{
    Presented presented;
    presented.inquiryVendor = std::move(vendor);
    presented.inquiryProduct = std::move(product);
    return presented;
}

// Default ids and texts with another serial; the tests pass one with a blank and an empty one.
Presented WithSerial(std::u16string serial)
{
    Presented presented;
    presented.serial = std::move(serial);
    return presented;
}

void PutDeviceDescriptor(Bytes& block, size_t at, uint16_t vid, uint16_t pid)
{
    // A USB device descriptor: bLength 18, type 1, idVendor and idProduct little-endian at offsets
    // 8 and 10; the other fields stay zero.
    block[at] = 18;
    block[at + 1] = 1;
    block[at + 8] = uint8_t(vid);
    block[at + 9] = uint8_t(vid >> 8);
    block[at + 10] = uint8_t(pid);
    block[at + 11] = uint8_t(pid >> 8);
}

// Parameter records, one data block, the descriptor block, the end record and, in
// a tailed layout, the padding and the tail. `spoil` changes the words and the
// descriptor block before they are laid out.
Bytes FirmwareImage(SimChipModel model, const Presented& presented,
                    const std::function<void(Words&, Bytes&)>& spoil = {})
{
    // Header words come first, then the version word, then any text words, and spoil sees them in
    // that order, so pop_back drops the last text word.
    const Layout layout = LayoutOf(model);
    Words words = layout.header;
    words.emplace_back(layout.base + 4, 0x01030017); // version 1.3, vendor command opcode 0x17
    // Custom texts add word base + 36 with bit 16 set, which switches them on, and six words base
    // + 38 to base + 43 packing 24 text bytes: the vendor in bytes 0–7, the product in 8–23,
    // zero-padded.
    if (!presented.inquiryVendor.empty() || !presented.inquiryProduct.empty()) {
        words.emplace_back(layout.base + 36, 1u << 16);
        Bytes texts(24, 0);
        std::copy(presented.inquiryVendor.begin(), presented.inquiryVendor.end(), texts.begin());
        std::copy(presented.inquiryProduct.begin(), presented.inquiryProduct.end(), texts.begin() + 8);
        // Each word takes four text bytes little-endian: vendor ACME packs as 41 43 4D 45 into
        // word 0x454D4341.
        for (uint32_t n = 0; n < 6; ++n) {
            uint32_t word = 0;
            for (uint32_t b = 0; b < 4; ++b)
                word |= uint32_t(texts[4 * n + b]) << (8 * b);
            words.emplace_back(layout.base + 38 + n, word);
        }
    }
    // The block is 408 bytes plus the layout's shift: device descriptor at 0, its SuperSpeed twin
    // at 88 + shift, the serial string descriptor at 344 + shift.
    Bytes descriptor(408 + layout.shift, 0);
    PutDeviceDescriptor(descriptor, 0, presented.vid, presented.pid);
    PutDeviceDescriptor(descriptor, 88 + layout.shift, presented.twinVid, presented.twinPid);
    const size_t serial = 344 + layout.shift;
    // String descriptor: length 2 × characters + 2, type 3, then UTF-16LE, so FW0001 gives length
    // 14.
    descriptor[serial] = uint8_t(2 * presented.serial.size() + 2);
    descriptor[serial + 1] = 3;
    for (size_t i = 0; i < presented.serial.size(); ++i) {
        descriptor[serial + 2 + 2 * i] = uint8_t(presented.serial[i]);
        descriptor[serial + 3 + 2 * i] = uint8_t(presented.serial[i] >> 8);
    }
    // spoil runs after the block is filled and before serialising, so it can change any field or
    // the block's length.
    if (spoil)
        spoil(words, descriptor);

    Bytes image;
    // Each word is a 7-byte record: 0x03, the key's low 16 bits little-endian, then the 32-bit
    // value little-endian; the key's upper bits are not written.
    for (const auto& [key, value] : words)
        image.insert(image.end(), {0x03, uint8_t(key), uint8_t(key >> 8), uint8_t(value), uint8_t(value >> 8),
                                   uint8_t(value >> 16), uint8_t(value >> 24)});
    // A data record 0x12 whose length field 15 is its size − 1, followed by 16 bytes of 0xA5.
    image.insert(image.end(), {0x12, 0x00, 0x00, 15, 0x00});
    image.insert(image.end(), 16, 0xA5);
    // Descriptor record 0x13 0x03 with the block size − 1, so the default 408-byte block gives 407
    // = 0x0197, written 97 01.
    const size_t lengthField = descriptor.size() - 1;
    image.insert(image.end(), {0x13, 0x03, 0x00, uint8_t(lengthField), uint8_t(lengthField >> 8)});
    image.insert(image.end(), descriptor.begin(), descriptor.end());
    // 0x80 ends the records.
    image.push_back(0x80);
    if (layout.tailed) {
        // Rounds up to the next 1024 and adds another 1024 when fewer than 16 bytes would remain.
        // An image of 1000 bytes gives end 1024 with 24 spare, zero-padded to 1008 and then 16
        // tail bytes; one of 1015 leaves 9, so it grows to 2048.
        size_t end = (image.size() + 1023) / 1024 * 1024;
        if (end - image.size() < 16)
            end += 1024;
        image.resize(end - 16, 0);
        image.insert(image.end(), {'T', 'A', 'V', 'R', 'I', 'M', 'E', 'X', 0, 0, 0, 0, 0, 0x30, 0x12, 0x34});
    }
    return image;
}

// Puts an image where the chip boots from, before a host powers the chip on: the
// start of a bridge's flash, the card area of a card controller's slot 0.
bool StoreFirmware(const QString& runFolder, const SimDeviceSpec& device, const Bytes& image)
{
    // The chip's files live in runFolder/<device name>, and the folder is made if missing. A
    // KV2301 boots from area0.bin, the others from flash.bin; this runs before SimHost::Create so
    // the host finds the image at power-on.
    const QDir folder(QDir(runFolder).filePath(device.name));
    QFile file(folder.filePath(device.model == SimChipModel::KV2301 ? QStringLiteral("area0.bin")
                                                                    : QStringLiteral("flash.bin")));
    // True only when the whole image was written.
    return QDir().mkpath(folder.path()) && file.open(QIODevice::WriteOnly)
           && file.write(reinterpret_cast<const char*>(image.data()), qint64(image.size())) == qint64(image.size());
}

// ---- fixture -----------------------------------------------------------------

class SimHostTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString RunFolder() const { return dir_.filePath(QStringLiteral("run")); }

    // A failure prints Create's error through EXPECT and still returns the null host, so callers
    // ASSERT on it. Every host made here shares RunFolder() and the fixture's clock.
    std::unique_ptr<SimHost> Make(const SimFarmSpec& farm)
    {
        QString error;
        std::unique_ptr<SimHost> host = SimHost::Create(farm, RunFolder(), clock_, &error);
        EXPECT_TRUE(host) << error.toStdString();
        return host;
    }

    std::unique_ptr<ScsiDevice> OpenOrFail(SimHost& host, const QString& key)
    {
        // Seeded with GeneralFailure so the expectation shows Open wrote None.
        PassThroughError error = PassThroughError::GeneralFailure;
        std::unique_ptr<ScsiDevice> device = host.Open(key, &error);
        EXPECT_TRUE(device) << key.toStdString();
        EXPECT_EQ(error, PassThroughError::None);
        return device;
    }

    QTemporaryDir dir_;
    // The clock moves only on Advance, so restart delays run out exactly when a test says.
    ManualClock clock_;
};

// value() throws std::bad_optional_access when the listing failed, which fails the test.
std::vector<QString> Paths(const std::optional<std::vector<DeviceInterface>>& list)
{
    std::vector<QString> paths;
    for (const DeviceInterface& entry : list.value())
        paths.push_back(entry.path);
    return paths;
}

// ---- enumeration -------------------------------------------------------------

TEST_F(SimHostTest, EnumerationNumbersDisksAndCdromsApartAndReportsTheBus)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);

    struct Expected {
        const char* name;
        const char* diskKey;
        StorageBus bus;
    };
    // Disk numbers follow the farm's device order, the non-USB disk included.
    const Expected expected[] = {
        {"sys", "\\\\.\\PhysicalDrive0", StorageBus::Other}, {"a", "\\\\.\\PhysicalDrive1", StorageBus::Usb},
        {"f", "\\\\.\\PhysicalDrive2", StorageBus::Usb},     {"c10", "\\\\.\\PhysicalDrive3", StorageBus::Usb},
        {"c3", "\\\\.\\PhysicalDrive4", StorageBus::Usb},    {"v", "\\\\.\\PhysicalDrive5", StorageBus::Usb},
    };
    const std::vector<DeviceInterface> disks = host->ListInterfaces(InterfaceClass::Disk).value();
    ASSERT_EQ(disks.size(), std::size(expected));
    for (size_t i = 0; i < disks.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const QString& path = disks[i].path;
        EXPECT_TRUE(path.startsWith(u"\\\\?\\")) << path.toStdString();
        EXPECT_TRUE(path.endsWith(u"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"));
        EXPECT_FALSE(path.contains(u"cdrom"));
        EXPECT_NE(disks[i].node, kNoDevNode);
        EXPECT_EQ(host->DiskKey(QLatin1String(expected[i].name)), QLatin1String(expected[i].diskKey));
        // The key's number is the text after the 17-character prefix \\.\PhysicalDrive, e.g. 3
        // from \\.\PhysicalDrive3.
        const uint32_t number = QString::fromLatin1(expected[i].diskKey).mid(17).toUInt();
        EXPECT_EQ(host->GetDeviceNumber(path), number);
        // GetDeviceNumber accepts the interface path, the same path upper-cased with leading
        // blanks, or the port key.
        EXPECT_EQ(host->GetDeviceNumber(QStringLiteral("  ") + path.toUpper()), number) << "case and leading blanks";
        EXPECT_EQ(host->GetDeviceNumber(QLatin1String(expected[i].diskKey)), number);
        EXPECT_EQ(host->GetStorageBus(path), expected[i].bus);
    }

    // CD-ROMs are numbered apart from disks, so a's CD-ROM is 0 while its disk is 1.
    const std::vector<DeviceInterface> cdroms = host->ListInterfaces(InterfaceClass::CdRom).value();
    ASSERT_EQ(cdroms.size(), 1u);
    EXPECT_TRUE(cdroms[0].path.contains(u"cdrom"));
    EXPECT_EQ(host->GetDeviceNumber(cdroms[0].path), 0u);
    EXPECT_EQ(host->CdromKey(QStringLiteral("a")), QStringLiteral("\\\\.\\CDROM0"));
    // Disk and CD-ROM of one device hang on the same USB device node.
    EXPECT_EQ(host->Parent(cdroms[0].node), host->Parent(disks[1].node));

    // Three hubs; an unknown key or interface path answers nullopt rather than a number or a bus.
    EXPECT_EQ(host->ListInterfaces(InterfaceClass::UsbHub).value().size(), 3u);
    EXPECT_EQ(host->GetDeviceNumber(QStringLiteral("\\\\.\\PhysicalDrive9")), std::nullopt);
    EXPECT_EQ(host->GetStorageBus(QStringLiteral("\\\\?\\usbstor#nothing")), std::nullopt);
}

TEST_F(SimHostTest, InstanceIdsParentsAndAddressesGiveTheLocations)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    // Anchors the pattern to the whole id.
    auto matches = [](const char* pattern, const QString& text) {
        return QRegularExpression(QStringLiteral("^%1$").arg(QLatin1String(pattern))).match(text).hasMatch();
    };
    const std::vector<DeviceInterface> disks = host->ListInterfaces(InterfaceClass::Disk).value();
    const DeviceInterface rootHub = host->ListInterfaces(InterfaceClass::UsbHub).value()[0];
    // The root hub's id carries a generated 8-hex-digit part; only its shape is checked.
    EXPECT_TRUE(matches(R"(USB\\ROOT_HUB30\\4&[0-9A-F]{8}&0&0)", host->InstanceId(rootHub.node)));

    struct Case {
        size_t disk;
        const char* storageId; // pattern of the disk node's instance id
        const char* parentId;  // of the USB device's
        const char* hubId;     // of the hub's
        uint32_t port;
        const char* vid;       // the texts discovery cuts from the parent id
        const char* pid;
        const char* serial;    // nullptr: made up by the system
    };
    // Serials become the last section of the USB id and, with &0, of the storage id. c3 has none,
    // so both its ids are generated, the USB one ending in its port as &0&3. Hub ids end in their
    // own port: top's &0&1 on root, the cascade's &0&4 on top.
    const Case cases[] = {
        {1, R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\AAA1&0)", R"(USB\\VID_6E4B&PID_6C2F\\AAA1)",
         R"(USB\\VID_05E3&PID_0610\\5&[0-9A-F]{8}&0&1)", 1, "6E4B", "6C2F", "AAA1"},
        {2, R"(USBSTOR\\DISK&VEN_GENERIC&PROD_FLASH_DISK&REV_1\.00\\FOREIGN1&0)", R"(USB\\VID_090C&PID_1000\\FOREIGN1)",
         R"(USB\\VID_05E3&PID_0610\\5&[0-9A-F]{8}&0&1)", 2, "090C", "1000", "FOREIGN1"},
        {3, R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\C10&0)", R"(USB\\VID_6E4B&PID_6C2F\\C10)",
         R"(USB\\VID_1A40&PID_0201\\6&[0-9A-F]{8}&0&4)", 10, "6E4B", "6C2F", "C10"},
        {4, R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\9&[0-9A-F]{8}&0&0)", R"(USB\\VID_6E4B&PID_6C2F\\7&[0-9A-F]{8}&0&3)",
         R"(USB\\VID_1A40&PID_0201\\6&[0-9A-F]{8}&0&4)", 3, "6E4B", "6C2F", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        const DevNode disk = disks[c.disk].node;
        const DevNode usb = host->Parent(disk);
        const DevNode hub = host->Parent(usb);
        const QString parentId = host->InstanceId(usb);
        EXPECT_TRUE(matches(c.storageId, host->InstanceId(disk))) << host->InstanceId(disk).toStdString();
        EXPECT_TRUE(matches(c.parentId, parentId)) << parentId.toStdString();
        EXPECT_TRUE(matches(c.hubId, host->InstanceId(hub))) << host->InstanceId(hub).toStdString();
        EXPECT_EQ(host->Address(usb), c.port);
        EXPECT_EQ(LocationOf(*host, disk), host->InstanceId(hub) + QStringLiteral("\\%1").arg(c.port));

        // vid runs from after VID_ to the first '&', pid from after PID_ to the backslash after
        // that '&'; USB\VID_090C&PID_1000\FOREIGN1 gives 090C and 1000.
        const qsizetype vidAt = parentId.indexOf(u"VID_") + 4;
        const qsizetype pidAt = parentId.indexOf(u"PID_") + 4;
        EXPECT_EQ(parentId.mid(vidAt, parentId.indexOf(u'&') - vidAt), QLatin1String(c.vid));
        EXPECT_EQ(parentId.mid(pidAt, parentId.indexOf(u'\\', parentId.indexOf(u'&')) - pidAt), QLatin1String(c.pid));
        if (c.serial) {
            EXPECT_EQ(parentId.section(QLatin1Char('\\'), -1), QLatin1String(c.serial));
        }

        // Driver keys find the nodes again, without regard to case.
        EXPECT_EQ(host->FindNodeByDriverKey(host->DriverKey(disk).toUpper()), disk);
        EXPECT_EQ(host->FindNodeByDriverKey(host->DriverKey(usb)), usb);
    }
    // Two devices without serials on different ports never share an id.
    SimFarmSpec twins = TestFarm();
    // devices[3] is c10; with its serial cleared, c10 and c3 both lack serials on the same hub,
    // and their generated ids must still differ.
    twins.devices[3].serial.clear();
    // A run folder of its own, as the fixture's folder belongs to host.
    QTemporaryDir run;
    auto other = SimHost::Create(twins, run.path(), clock_, nullptr);
    ASSERT_TRUE(other);
    const std::vector<DeviceInterface> twinDisks = other->ListInterfaces(InterfaceClass::Disk).value();
    EXPECT_NE(other->InstanceId(other->Parent(twinDisks[3].node)), other->InstanceId(other->Parent(twinDisks[4].node)));
    EXPECT_NE(other->InstanceId(twinDisks[3].node), other->InstanceId(twinDisks[4].node));

    // The non-USB disk hangs on a controller, not on a hub port.
    const DevNode system = disks[0].node;
    // The non-USB disk's chain is disk node, PCI controller, the tree root HTREE\ROOT\0, and then
    // no parent at all.
    EXPECT_TRUE(host->InstanceId(system).startsWith(u"SCSI\\DISK&VEN_ATA&"));
    EXPECT_TRUE(host->InstanceId(host->Parent(system)).startsWith(u"PCI\\"));
    EXPECT_EQ(host->InstanceId(host->Parent(host->Parent(system))), QStringLiteral("HTREE\\ROOT\\0"));
    EXPECT_EQ(host->Parent(host->Parent(host->Parent(system))), kNoDevNode);
}

TEST_F(SimHostTest, HubQueriesWalkTheTreeAndGiveSpeedCodes)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    const std::vector<DeviceInterface> disks = host->ListInterfaces(InterfaceClass::Disk).value();
    const DevNode c10 = disks[3].node;
    const QString location = LocationOf(*host, c10);

    // Another make below the top hub: the port table of c10 is the cascade's alone.
    const QString tableHub = PortTableHubId(*host, c10, location);
    EXPECT_EQ(tableHub, location.left(location.lastIndexOf(QLatin1Char('\\'))));
    QStringList cascadeTable;
    // HubPathOf turns the hub's instance id back into the interface path the port queries take.
    CollectPortTable(*host, HubPathOf(*host, tableHub), tableHub, cascadeTable);
    EXPECT_EQ(cascadeTable.size(), 12);
    EXPECT_TRUE(cascadeTable.contains(location));

    // From the root hub every non-hub port of the tree: root 2, top 1-3, cascade 1-12.
    const DeviceInterface root = host->ListInterfaces(InterfaceClass::UsbHub).value()[0];
    QStringList table;
    CollectPortTable(*host, root.path, host->InstanceId(root.node), table);
    EXPECT_EQ(table.size(), 1 + 3 + 12);
    // Disks 1, 2, 4 and 5 are a, f, c3 and v; c10 at 3 was checked above.
    for (int i : {1, 2, 4, 5})
        EXPECT_TRUE(table.contains(LocationOf(*host, disks[size_t(i)].node))) << i;

    struct Speed {
        size_t disk;
        int code;
    };
    // a gives 2, as bcdUSB 0x0200 blocks the upgrade; f 3; c10 3; c3 1 from its speed 1.
    for (const Speed& s : {Speed{1, 2}, Speed{2, 3}, Speed{3, 3}, Speed{4, 1}}) {
        const QString parentId = host->InstanceId(host->Parent(disks[s.disk].node));
        EXPECT_EQ(SpeedCode(*host, root.path, parentId), s.code) << parentId.toStdString();
    }
    EXPECT_EQ(SpeedCode(*host, root.path, QStringLiteral("USB\\VID_0000&PID_0000\\NONE")), -1);
}

TEST_F(SimHostTest, HubQueriesAnswerNothingForWhatIsNotThere)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    // Hub index 2 is the cascade, with 12 ports.
    const QString cascade = host->ListInterfaces(InterfaceClass::UsbHub).value()[2].path;
    EXPECT_EQ(host->HubPortCount(cascade), 12);
    EXPECT_EQ(host->HubPortCount(QStringLiteral("\\\\.\\usb#vid_dead&pid_beef#x#{f18a0e88-c30c-11d0-8815-00a0c906bed8}")),
              std::nullopt);
    // Ports outside 1–12 give nullopt, while an empty port in range gives a record with connected
    // false and bcdUSB 0.
    for (int port : {0, 13, -1})
        EXPECT_EQ(host->HubPortInfo(cascade, port), std::nullopt) << port;

    const std::optional<HubPortConnection> empty = host->HubPortInfo(cascade, 12);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->connected);
    EXPECT_EQ(empty->bcdUsb, 0);
    EXPECT_TRUE(host->HubPortDriverKey(cascade, 12).isEmpty());
    // Port 10 holds c10: a driver key but no connection name, which only hub ports have.
    EXPECT_TRUE(host->HubPortConnectionName(cascade, 10).isEmpty()) << "a device, not a hub";
    EXPECT_FALSE(host->HubPortDriverKey(cascade, 10).isEmpty());
    // Unknown driver keys, kNoDevNode and unknown node numbers answer empty values rather than
    // failing.
    EXPECT_EQ(host->FindNodeByDriverKey(QStringLiteral("{36fc9e60-c465-11cf-8056-444553540000}\\9999")), kNoDevNode);
    EXPECT_EQ(host->Parent(kNoDevNode), kNoDevNode);
    EXPECT_TRUE(host->InstanceId(987654).isEmpty());
    EXPECT_EQ(host->Address(987654), std::nullopt);
}

TEST_F(SimHostTest, SampleFarmRunsWithOnePortTableForTheTower)
{
    QString error;
    // Loads the sample farm from the source tree; ZELPRO_SOURCE_DIR is a compile-time path.
    const std::optional<SimFarmSpec> farm = LoadSimFarmFile(QStringLiteral(ZELPRO_SOURCE_DIR "/sim/farm16.conf"), &error);
    ASSERT_TRUE(farm) << error.toStdString();
    auto host = Make(*farm);
    ASSERT_TRUE(host);
    const std::vector<DeviceInterface> disks = host->ListInterfaces(InterfaceClass::Disk).value();
    ASSERT_EQ(disks.size(), 16u);
    EXPECT_EQ(host->ListInterfaces(InterfaceClass::CdRom).value().size(), 1u);
    // The device named system takes number 0 and is the only non-USB disk checked.
    EXPECT_EQ(host->DiskKey(QStringLiteral("system")), QStringLiteral("\\\\.\\PhysicalDrive0"));
    EXPECT_EQ(host->GetStorageBus(disks[0].path), StorageBus::Other);

    // The bay is of the tower's make: the climb from a bay port ends at the tower,
    // whose port table covers both (tower 1-6, bay 1-13).
    auto diskOf = [&](const char* name) {
        // Indexes the disk list by the number in the device's key, so it relies on the list being
        // ordered by device number with no gaps.
        return disks.at(host->DiskKey(QLatin1String(name)).mid(17).toUInt()).node;
    };
    // b10 sits on port 10 of the bay, and the tower's id is that of the hub above t1's USB device.
    const QString bayLocation = LocationOf(*host, diskOf("b10"));
    EXPECT_TRUE(bayLocation.endsWith(u"\\10"));
    const QString towerId = PortTableHubId(*host, diskOf("b10"), bayLocation);
    EXPECT_EQ(towerId, host->InstanceId(host->Parent(host->Parent(diskOf("t1")))));
    QStringList table;
    CollectPortTable(*host, HubPathOf(*host, towerId), towerId, table);
    // 6 + 13 ports, and every USB device of the farm must be among them.
    EXPECT_EQ(table.size(), 6 + 13);
    for (const SimDeviceSpec& device : farm->devices) {
        if (device.kind != SimDeviceKind::NonUsbDisk) {
            EXPECT_TRUE(table.contains(LocationOf(*host, diskOf(device.name.toLatin1().constData())))) << device.name.toStdString();
        }
    }

    const QString rootPath = host->ListInterfaces(InterfaceClass::UsbHub).value()[0].path;
    // Speed codes 2, 3 and 1 for t1, t2 and b5, as their specs set them.
    for (const auto& [name, code] : {std::pair{"t1", 2}, std::pair{"t2", 3}, std::pair{"b5", 1}}) {
        EXPECT_EQ(SpeedCode(*host, rootPath, host->InstanceId(host->Parent(diskOf(name)))), code) << name;
    }

    // Every chip answers identify as its description says; the foreign disk and a chip
    // with failing commands refuse.
    for (const SimDeviceSpec& device : farm->devices) {
        if (device.kind == SimDeviceKind::NonUsbDisk)
            continue;
        // Each USB device opens through its disk key; non-USB disks are skipped.
        auto channel = OpenOrFail(*host, host->DiskKey(device.name));
        ASSERT_TRUE(channel);
        const Reply reply = Identify(*channel);
        // Only vendor chips without failing commands answer. A vendor chip with failing commands
        // returns GeneralFailure and any other kind Refused. Byte 0 of an answer is the device's
        // mode.
        const bool answers = device.kind == SimDeviceKind::VendorChip && device.faults.failCommands == 0;
        EXPECT_EQ(reply.result.ok, answers) << device.name.toStdString();
        const PassThroughError expected = answers                                   ? PassThroughError::None
                                          : device.kind == SimDeviceKind::VendorChip ? PassThroughError::GeneralFailure
                                                                                     : PassThroughError::Refused;
        EXPECT_EQ(reply.result.error, expected) << device.name.toStdString();
        if (reply.result.ok) {
            EXPECT_EQ(reply.data.at(0), uint8_t(device.mode)) << device.name.toStdString();
        }
    }
}

// ---- the pass-through ----------------------------------------------------------

TEST_F(SimHostTest, PassThroughReachesOnlyChipsOnTheBus)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);

    auto chip = OpenOrFail(*host, QStringLiteral("\\\\.\\physicaldrive1")); // keys without regard to case
    ASSERT_TRUE(chip);
    const Reply identify = Identify(*chip);
    ASSERT_TRUE(identify.result.ok);
    // Byte 0 is the mode, and a keeps the default 'F'.
    EXPECT_EQ(identify.data.at(0), 'F');
    auto cdrom = OpenOrFail(*host, QStringLiteral("\\\\.\\CDROM0"));
    ASSERT_TRUE(cdrom);
    EXPECT_TRUE(Identify(*cdrom).result.ok) << "the CD-ROM unit reaches the same chip";

    // Foreign and non-USB disks open but refuse every command, with no bytes returned.
    for (const char* refusing : {"\\\\.\\PhysicalDrive2", "\\\\.\\PhysicalDrive0"}) { // foreign, non-USB
        auto device = OpenOrFail(*host, QLatin1String(refusing));
        ASSERT_TRUE(device);
        const Reply reply = Identify(*device);
        EXPECT_FALSE(reply.result.ok) << refusing;
        EXPECT_EQ(reply.result.error, PassThroughError::Refused) << refusing;
        EXPECT_EQ(reply.result.bytesReturned, 0u);
    }
    // Keys with no device behind them, a bare prefix without a number and a drive root among them,
    // fail Open with NoDevice.
    for (const char* unknown : {"\\\\.\\PhysicalDrive6", "\\\\.\\CDROM1", "\\\\.\\PhysicalDrive", "C:\\"}) {
        PassThroughError error = PassThroughError::None;
        EXPECT_EQ(host->Open(QLatin1String(unknown), &error), nullptr) << unknown;
        EXPECT_EQ(error, PassThroughError::NoDevice) << unknown;
    }

    // A handle is tied to the device's presence when it was opened: after an unplug it answers
    // NoDevice, and still does once the device is back, so callers must reopen by key.
    ASSERT_TRUE(host->Unplug(QStringLiteral("a")));
    EXPECT_EQ(Identify(*chip).result.error, PassThroughError::NoDevice) << "a handle of a device that left";
    ASSERT_TRUE(host->Plug(QStringLiteral("a")));
    EXPECT_EQ(Identify(*chip).result.error, PassThroughError::NoDevice) << "still the old handle";
    auto again = OpenOrFail(*host, host->DiskKey(QStringLiteral("a")));
    ASSERT_TRUE(again);
    EXPECT_TRUE(Identify(*again).result.ok);
}

TEST_F(SimHostTest, LeaveBusFaultTakesTheDeviceOffForGood)
{
    SimFarmSpec farm = TestFarm();
    farm.devices[3].faults.leaveBusAfterCommands = 2; // c10
    auto host = Make(farm);
    ASSERT_TRUE(host);
    EventLog log;
    host->Subscribe(log.Callback());
    auto device = OpenOrFail(*host, QStringLiteral("\\\\.\\PhysicalDrive3"));
    ASSERT_TRUE(device);
    // The fault counts commands: the first two run, and the third takes the device off the bus and
    // fails.
    EXPECT_TRUE(Identify(*device).result.ok);
    EXPECT_TRUE(Identify(*device).result.ok);
    EXPECT_EQ(Identify(*device).result.error, PassThroughError::NoDevice);
    EXPECT_FALSE(host->IsOnBus(QStringLiteral("c10")));
    EXPECT_EQ(log.Take().size(), 1u) << "removal of the disk";
    // An hour on the clock brings no return, unlike a restart's 1500 ms delay.
    clock_.Advance(1h);
    EXPECT_FALSE(host->IsOnBus(QStringLiteral("c10"))) << "it does not come back by itself";
}

TEST_F(SimHostTest, BridgeCdromShowsTheFlashWhereTheIsoWriteProgramsIt)
{
    // The bridge leaves cdromFlashOffset as it is, and its CD-ROM window starts at flash byte
    // 0x20000, so programs at that address land at CD-ROM byte 0.
    constexpr uint32_t kIsoAddress = 0x20000;
    constexpr size_t kCdromBytes = 64 << 10;
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 1});
    SimDeviceSpec bridge = UsbDevice("iso", "root", 1, "ISO1");
    bridge.cdromBytes = kCdromBytes;
    farm.devices.push_back(bridge);
    auto host = Make(farm);
    ASSERT_TRUE(host);
    const QString name = QStringLiteral("iso");
    const QString cdromKey = host->CdromKey(name);
    const QString flash = QDir(host->DeviceFolder(name)).filePath(QStringLiteral("flash.bin"));
    auto chip = OpenOrFail(*host, host->DiskKey(name));
    ASSERT_TRUE(chip);

    // Two chunks of an "ISO", the second in the CD-ROM's second sector.
    std::vector<uint8_t> first(256), second(256);
    // Two 256-byte patterns that vary byte by byte, so a shifted or cut copy shows up.
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = uint8_t(i * 7 + 1);
        second[i] = uint8_t(0xA5 ^ i);
    }
    ASSERT_TRUE(SetSpiOpcodes(*chip, 0x02));
    ASSERT_TRUE(PageProgram(*chip, kIsoAddress, first).result.ok);
    // kIsoAddress + 2048 is the start of the CD-ROM's second 2048-byte sector.
    ASSERT_TRUE(PageProgram(*chip, kIsoAddress + 2048, second).result.ok);

    // What the CD-ROM key opens, read out whole and compared by cmp.
    const QString medium = host->ImagePathOf(cdromKey);
    StorageError error = StorageError::None;
    // ImagePathOf gives the window file behind the CD-ROM key, which OpenSimDisk opens like any
    // image.
    const std::unique_ptr<Disk> cdrom = OpenSimDisk(medium, &error);
    ASSERT_TRUE(cdrom) << ToString(error);
    std::vector<uint8_t> readOut(kCdromBytes);
    ASSERT_EQ(cdrom->Read(0, readOut), StorageError::None);
    std::vector<uint8_t> expected(kCdromBytes, 0xFF); // the rest is still erased
    std::copy(first.begin(), first.end(), expected.begin());
    std::copy(second.begin(), second.end(), expected.begin() + 2048);
    // Writes a byte vector to a file in the temporary folder and returns its name, for cmp.
    auto save = [&](const char* fileName, const std::vector<uint8_t>& bytes) {
        QFile file(dir_.filePath(QLatin1String(fileName)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return file.fileName();
    };
    const QString readOutFile = save("cdrom.out", readOut);
    const QString expectedFile = save("expected.bin", expected);
    QString output;
    // cmp exits 0 only when the two files are equal.
    EXPECT_EQ(zelpro::RunProcessCapture({QStringLiteral("cmp"), readOutFile, expectedFile}, {}, output), 0)
        << output.toStdString();
    // -i 131072:0 skips that many bytes of the flash file and none of the read-out, and -n limits
    // the comparison to 64 KiB, so flash bytes 0x20000 to 0x2FFFF must equal the medium.
    EXPECT_EQ(zelpro::RunProcessCapture({QStringLiteral("cmp"), QStringLiteral("-i"),
                                         QStringLiteral("%1:0").arg(kIsoAddress), QStringLiteral("-n"),
                                         QString::number(kCdromBytes), flash, readOutFile},
                                        {}, output),
              0)
        << "the flash from 0x20000: " << output.toStdString();

    // Its size, by the tree and by the size query.
    EXPECT_EQ(host->GetMediumSize(cdromKey), kCdromBytes);
    uint64_t readyBytes = 0;
    EXPECT_TRUE(IsDiskReady(SimDiskOpener(), medium, readyBytes));
    EXPECT_EQ(readyBytes, kCdromBytes);

    // The whole-medium volume covers the window.
    const DiskDescriptor disks[] = {{medium, 0, StorageBus::Usb, true, cdromKey}};
    // The single volume found starts at 0 and spans the whole 64 KiB.
    const std::vector<VolumeInfo> volumes = ListVolumes(disks, SimDiskOpener(), {});
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].location.offset, 0u);
    EXPECT_EQ(volumes[0].location.length, kCdromBytes);
    // The host lists that medium as its only volume interface, sized through the volume path as
    // well.
    const std::vector<DeviceInterface> listed = host->ListInterfaces(InterfaceClass::Volume).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(host->GetMediumSize(listed[0].path), kCdromBytes);

    // A read-only medium: nothing reaches the flash.
    const std::vector<uint8_t> zeros(2048, 0);
    // Writes and MBR rewrites answer ReadOnly, and clearing the attribute answers AccessDenied, so
    // the window cannot be made writable.
    EXPECT_EQ(cdrom->Write(0, zeros), StorageError::ReadOnly);
    EXPECT_EQ(cdrom->CreateMbrDisk(0x12345678), StorageError::ReadOnly);
    EXPECT_EQ(cdrom->SetReadOnly(false), StorageError::AccessDenied);
    bool readOnly = false;
    EXPECT_EQ(cdrom->GetReadOnly(readOnly), StorageError::None);
    EXPECT_TRUE(readOnly);
    EXPECT_EQ(zelpro::RunProcessCapture({QStringLiteral("cmp"), QStringLiteral("-i"),
                                         QStringLiteral("%1:0").arg(kIsoAddress), QStringLiteral("-n"),
                                         QString::number(kCdromBytes), flash, readOutFile},
                                        {}, output),
              0)
        << "the flash is unchanged: " << output.toStdString();

    // No copy: the handle opened before sees the chip erase at once.
    ASSERT_TRUE(SetSpiOpcodes(*chip, 0xC7));
    // The erase sets the whole flash to 0xFF, and a read through the CD-ROM opened earlier sees it
    // at once.
    ASSERT_TRUE(ChipErase(*chip).result.ok);
    std::vector<uint8_t> afterErase(4096);
    ASSERT_EQ(cdrom->Read(0, afterErase), StorageError::None);
    EXPECT_EQ(afterErase, std::vector<uint8_t>(4096, 0xFF));
}

TEST_F(SimHostTest, CdromMediumOfEachKindOfDevice)
{
    constexpr uint64_t kCdromBytes = 1 << 20;
    struct Case {
        const char* name;
        SimDeviceKind kind;
        SimChipModel model;
        bool inFlash; // a window of flash.bin; otherwise cdrom.img of its own
    };
    // Bridges of each model serve their CD-ROM through a window of flash.bin; the card controller,
    // the foreign disk and the non-USB disk get a full-size cdrom.img of their own.
    const Case cases[] = {
        {"kv2206", SimDeviceKind::VendorChip, SimChipModel::KV2206, true},
        {"kv2208", SimDeviceKind::VendorChip, SimChipModel::KV2208, true},
        {"gen2", SimDeviceKind::VendorChip, SimChipModel::KV2208Gen2, true},
        {"kv2301", SimDeviceKind::VendorChip, SimChipModel::KV2301, false},
        {"foreign", SimDeviceKind::ForeignUsbDisk, SimChipModel::KV2208, false},
        {"sata", SimDeviceKind::NonUsbDisk, SimChipModel::KV2208, false},
    };
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 8});
    int port = 1;
    for (const Case& c : cases) {
        SimDeviceSpec device = UsbDevice(c.name, "root", port, c.name);
        device.kind = c.kind;
        device.model = c.model;
        device.cdromBytes = kCdromBytes;
        device.cdromFlashOffset = 0; // the window may start at the flash's first byte
        // Vendor ids 0x1001 upward, one per port; port advances for every case.
        device.vendorId = uint16_t(0x1000 + port++);
        // A non-USB device may not sit on a hub, so the sata case drops it.
        if (c.kind == SimDeviceKind::NonUsbDisk)
            device.hub.clear();
        farm.devices.push_back(device);
    }
    auto host = Make(farm);
    ASSERT_TRUE(host);
    for (const Case& c : cases) {
        const QString name = QLatin1String(c.name);
        const QString medium = host->CdromImagePath(name);
        EXPECT_EQ(host->ImagePathOf(host->CdromKey(name)), medium) << c.name;
        EXPECT_EQ(IsSimDiskWindowPath(medium), c.inFlash) << c.name;
        EXPECT_EQ(QFileInfo(medium).fileName(), QLatin1String(c.inFlash ? "cdrom.window" : "cdrom.img")) << c.name;
        if (!c.inFlash) {
            EXPECT_EQ(QFileInfo(medium).size(), qint64(kCdromBytes)) << c.name;
        }
        uint64_t bytes = 0;
        // Both kinds report exactly 1 MiB through the ready check.
        EXPECT_TRUE(IsDiskReady(SimDiskOpener(), medium, bytes)) << c.name;
        EXPECT_EQ(bytes, kCdromBytes) << c.name;

        // A write through the CD-ROM key reaches an image of its own and is refused on a window.
        StorageError error = StorageError::None;
        const std::unique_ptr<Disk> disk = OpenSimDisk(medium, &error);
        ASSERT_TRUE(disk) << c.name << ": " << ToString(error);
        const std::vector<uint8_t> sector(512, 0x5A);
        // A write at 512 goes through on an image of its own and is ReadOnly on a window.
        EXPECT_EQ(disk->Write(512, sector), c.inFlash ? StorageError::ReadOnly : StorageError::None) << c.name;
        if (c.inFlash) {
            std::vector<uint8_t> first(512);
            ASSERT_EQ(disk->Read(0, first), StorageError::None);
            // With cdromFlashOffset 0 the window starts at the flash's first byte, still erased to
            // 0xFF.
            EXPECT_EQ(first, std::vector<uint8_t>(512, 0xFF)) << c.name << ": its flash from byte 0, erased";
        }
    }
}

TEST_F(SimHostTest, CardControllerMediumIsTheCdromAreaThenTheDisk)
{
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 1});
    SimDeviceSpec card = UsbDevice("card", "root", 1, "QRT");
    card.model = SimChipModel::KV2301;
    // A 1 MiB CD-ROM area, then a 1 MiB disk: CD-ROM blocks 0–2047, disk from block 2048.
    card.cdromBytes = 1 << 20;
    card.diskBytes = 1 << 20;
    card.cardSlots[0] = {2, 1, 4096, 512}; // one card holding both
    card.faults.flipBitAtByte = 3;         // of the disk
    farm.devices.push_back(card);
    auto host = Make(farm);
    ASSERT_TRUE(host);
    auto device = OpenOrFail(*host, QStringLiteral("\\\\.\\PhysicalDrive0"));
    ASSERT_TRUE(device);

    std::vector<uint8_t> first(512, 0xC1), second(1024, 0xD2);
    // LBA 0 is CD-ROM byte 0.
    ASSERT_TRUE(LbaWrite(*device, 0, first).result.ok);
    ASSERT_TRUE(LbaWrite(*device, 2047, second).result.ok); // last CD-ROM block and the first disk block
    // Reads length bytes at offset from a file; empty on failure.
    auto fileBytes = [](const QString& path, qint64 offset, qint64 length) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) && file.seek(offset) ? file.read(length) : QByteArray();
    };
    const QString cdromImage = host->CdromImagePath(QStringLiteral("card"));
    // StoredDiskImagePath holds the bytes as written, while DiskImagePath is what readers are
    // served, faults such as the flipped bit included.
    const QString storedDisk = host->StoredDiskImagePath(QStringLiteral("card"));
    const QString servedDisk = host->DiskImagePath(QStringLiteral("card"));
    // Block 2047 is the CD-ROM area's last 512 bytes, at 1 MiB − 512; block 2048 is disk byte 0.
    EXPECT_EQ(fileBytes(cdromImage, 0, 512), QByteArray(512, char(0xC1)));
    EXPECT_EQ(fileBytes(cdromImage, (1 << 20) - 512, 512), QByteArray(512, char(0xD2)));
    EXPECT_EQ(fileBytes(storedDisk, 0, 512), QByteArray(512, char(0xD2)));

    const Reply read = LbaRead(*device, 2048, 2);
    ASSERT_TRUE(read.result.ok);
    EXPECT_EQ(read.data[3], 0xD3) << "the flipped bit at disk byte 3";
    EXPECT_EQ(read.data[2], 0xD2);
    EXPECT_EQ(fileBytes(storedDisk, 3, 1), QByteArray(1, char(0xD2))) << "what is stored is intact";
    EXPECT_EQ(fileBytes(servedDisk, 2, 2), QByteArray("\xD2\xD3")) << "the disk's file reads the flip too";
    // Block 4096 is past the card's 2048 + 2048 blocks.
    EXPECT_FALSE(LbaRead(*device, 4096, 1).result.ok) << "past the medium";
}

TEST_F(SimHostTest, CommandsRunInParallelWhileAnotherDeviceComesAndGoes)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    EventLog log;
    host->Subscribe(log.Callback());
    std::vector<std::thread> workers;
    // Each worker writes only its own element, and join makes the counts visible to the main
    // thread.
    std::vector<int> answered(3, 0);
    // a's disk, c10's disk and a's CD-ROM: none is v, so every identify must succeed while v comes
    // and goes.
    const char* keys[] = {"\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive3", "\\\\.\\CDROM0"};
    for (size_t i = 0; i < 3; ++i) {
        workers.emplace_back([&, i] {
            PassThroughError error;
            auto device = host->Open(QLatin1String(keys[i]), &error);
            // Listing disks in the loop runs tree walks alongside v's unplugs and plugs.
            for (int n = 0; device && n < 100; ++n) {
                answered[i] += Identify(*device).result.ok ? 1 : 0;
                host->ListInterfaces(InterfaceClass::Disk);
            }
        });
    }
    for (int n = 0; n < 50; ++n) {
        ASSERT_TRUE(host->Unplug(QStringLiteral("v")));
        ASSERT_TRUE(host->Plug(QStringLiteral("v")));
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(answered, (std::vector<int>{100, 100, 100}));
    // v has only a disk: 50 removals and 50 arrivals.
    EXPECT_EQ(log.Take().size(), 100u);
}

// ---- restarts, plugging, ejects ----------------------------------------------------

TEST_F(SimHostTest, RestartTakesTheDeviceOffAndBringsItBackAfterTheDelay)
{
    struct Case {
        bool newNumber;
        const char* expectedKey;
    };
    // With newNumberOnRestart, a comes back as PhysicalDrive6 rather than its old 1; without it,
    // as 1 again.
    for (const Case c : {Case{true, "\\\\.\\PhysicalDrive6"}, Case{false, "\\\\.\\PhysicalDrive1"}}) {
        SCOPED_TRACE(c.newNumber);
        // A run folder and host per case; clock_ carries over, but each case only advances it from
        // its own restart.
        QTemporaryDir run;
        SimFarmSpec farm = TestFarm();
        farm.devices[1].newNumberOnRestart = c.newNumber; // a, with its CD-ROM
        QString error;
        auto host = SimHost::Create(farm, run.path(), clock_, &error);
        ASSERT_TRUE(host) << error.toStdString();
        EventLog log;
        host->Subscribe(log.Callback());
        const QString diskPath = host->ListInterfaces(InterfaceClass::Disk).value()[1].path;
        const QString cdromPath = host->ListInterfaces(InterfaceClass::CdRom).value()[0].path;

        // Something of the device's own that must survive.
        {
            // A marker at byte 4096 of a's disk image, checked after the return to show that a
            // restart keeps the image.
            QFile disk(host->DiskImagePath(QStringLiteral("a")));
            ASSERT_TRUE(disk.open(QIODevice::ReadWrite) && disk.seek(4096) && disk.write("marker") == 6);
        }
        auto device = OpenOrFail(*host, QStringLiteral("\\\\.\\PhysicalDrive1"));
        ASSERT_TRUE(device);
        ASSERT_TRUE(Restart(*device).result.ok);

        // Disk and CD-ROM removals are raised during the restart command itself, disk first.
        EXPECT_EQ(log.Take(), (std::vector<QString>{QStringLiteral("-disk ") + diskPath, QStringLiteral("-cdrom ") + cdromPath}));
        EXPECT_FALSE(host->IsOnBus(QStringLiteral("a")));
        EXPECT_EQ(Paths(host->ListInterfaces(InterfaceClass::Disk)).size(), 5u);
        EXPECT_EQ(host->GetDeviceNumber(diskPath), std::nullopt);
        // Hub index 1 is top, where a sits on port 1.
        EXPECT_FALSE(host->HubPortInfo(host->ListInterfaces(InterfaceClass::UsbHub).value()[1].path, 1)->connected);
        PassThroughError openError = PassThroughError::None;
        EXPECT_EQ(host->Open(QStringLiteral("\\\\.\\PhysicalDrive1"), &openError), nullptr);
        EXPECT_EQ(openError, PassThroughError::NoDevice);
        // The handle used for the restart is dead from then on.
        EXPECT_EQ(Identify(*device).result.error, PassThroughError::NoDevice);

        // The return delay is 1500 ms: at 1499 ms nothing happens, and at 1500 ms the next tree
        // query raises the arrivals.
        clock_.Advance(1499ms);
        EXPECT_FALSE(host->IsOnBus(QStringLiteral("a")));
        EXPECT_TRUE(log.Take().empty());
        clock_.Advance(1ms);
        const std::vector<QString> disks = Paths(host->ListInterfaces(InterfaceClass::Disk)); // the look brings it back
        EXPECT_EQ(log.Take(), (std::vector<QString>{QStringLiteral("+disk ") + diskPath, QStringLiteral("+cdrom ") + cdromPath}));
        // The disk's interface path is the same as before the restart, and is listed once.
        EXPECT_EQ(std::count(disks.begin(), disks.end(), diskPath), 1) << "same interface path";
        EXPECT_EQ(host->DiskKey(QStringLiteral("a")), QLatin1String(c.expectedKey));
        EXPECT_EQ(host->GetDeviceNumber(diskPath), QString::fromLatin1(c.expectedKey).mid(17).toUInt());

        QFile disk(host->DiskImagePath(QStringLiteral("a")));
        ASSERT_TRUE(disk.open(QIODevice::ReadOnly) && disk.seek(4096));
        EXPECT_EQ(disk.read(6), QByteArray("marker"));
        auto back = OpenOrFail(*host, host->DiskKey(QStringLiteral("a")));
        ASSERT_TRUE(back);
        EXPECT_TRUE(Identify(*back).result.ok);

        // The state file in the run folder carries the key the device came back with and shows it
        // on the bus.
        const std::optional<std::vector<SimHostStateEntry>> state = ReadSimHostState(run.path(), &error);
        ASSERT_TRUE(state) << error.toStdString();
        EXPECT_EQ(state->at(1).diskKey, QLatin1String(c.expectedKey));
        EXPECT_TRUE(state->at(1).onBus);
    }
}

TEST_F(SimHostTest, UnplugAndPlugRaiseEventsInOrder)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    EventLog log;
    const DeviceTree::SubscriptionId id = host->Subscribe(log.Callback());
    const QString cPath = host->ListInterfaces(InterfaceClass::Disk).value()[3].path;
    const QString aDisk = host->ListInterfaces(InterfaceClass::Disk).value()[1].path;
    const QString aCdrom = host->ListInterfaces(InterfaceClass::CdRom).value()[0].path;

    // Unplug and Plug return false for a device already in that state or unknown, raising no
    // events.
    EXPECT_TRUE(host->Unplug(QStringLiteral("c10")));
    EXPECT_FALSE(host->Unplug(QStringLiteral("c10"))) << "already out";
    EXPECT_TRUE(host->Unplug(QStringLiteral("a")));
    // Cascade port 10 reads as disconnected once c10 is out.
    EXPECT_FALSE(host->HubPortInfo(host->ListInterfaces(InterfaceClass::UsbHub).value()[2].path, 10)->connected);
    EXPECT_TRUE(host->Plug(QStringLiteral("a")));
    EXPECT_FALSE(host->Plug(QStringLiteral("a"))) << "already in";
    EXPECT_FALSE(host->Plug(QStringLiteral("nobody")));
    EXPECT_FALSE(host->Unplug(QStringLiteral("nobody")));
    EXPECT_EQ(log.Take(), (std::vector<QString>{
                              QStringLiteral("-disk ") + cPath,
                              QStringLiteral("-disk ") + aDisk,
                              QStringLiteral("-cdrom ") + aCdrom,
                              QStringLiteral("+disk ") + aDisk,
                              QStringLiteral("+cdrom ") + aCdrom,
                          }));
    EXPECT_EQ(host->DiskKey(QStringLiteral("a")), QStringLiteral("\\\\.\\PhysicalDrive1")) << "lowest free number";
    EXPECT_EQ(host->CdromKey(QStringLiteral("a")), QStringLiteral("\\\\.\\CDROM0"));
    EXPECT_TRUE(host->DiskKey(QStringLiteral("c10")).isEmpty());
    EXPECT_TRUE(host->CdromKey(QStringLiteral("c10")).isEmpty()) << "has none";

    // Once unsubscribed the callback hears nothing; c10 takes 3 back as the lowest free number.
    host->Unsubscribe(id);
    EXPECT_TRUE(host->Plug(QStringLiteral("c10")));
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(host->DiskKey(QStringLiteral("c10")), QStringLiteral("\\\\.\\PhysicalDrive3"));
}

TEST_F(SimHostTest, EventCallbacksMayCallBackIntoTheHost)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    std::vector<size_t> disksSeen;
    // On each removal this callback lists disks, seeing 5 with c10 gone, and on the disk removal
    // it plugs c10 back while delivery is still running.
    host->Subscribe([&](const DeviceEvent& event) {
        if (event.kind == DeviceEvent::Kind::Removal)
            disksSeen.push_back(host->ListInterfaces(InterfaceClass::Disk)->size());
        if (event.kind == DeviceEvent::Kind::Removal && event.interfaceClass == InterfaceClass::Disk)
            host->Plug(QStringLiteral("c10")); // raises events while events are being delivered
    });
    EventLog log;
    host->Subscribe(log.Callback());
    ASSERT_TRUE(host->Unplug(QStringLiteral("c10")));
    // One removal only, as c10 has no CD-ROM.
    EXPECT_EQ(disksSeen, (std::vector<size_t>{5})) << "the callback saw the tree without c10";
    EXPECT_TRUE(host->IsOnBus(QStringLiteral("c10")));
    const std::vector<QString> events = log.Take();
    // The arrival raised inside the callback reaches the log after the removal being delivered,
    // not before it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].startsWith(u"-disk ")) << "delivered in the order raised";
    EXPECT_TRUE(events[1].startsWith(u"+disk "));
}

TEST_F(SimHostTest, EjectIsVetoedTwiceThenTheDeviceLeaves)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    EventLog log;
    host->Subscribe(log.Callback());
    const std::vector<DeviceInterface> disks = host->ListInterfaces(InterfaceClass::Disk).value();
    // The USB device node above v's disk; ejects are asked of that node.
    const DevNode vetoing = host->Parent(disks[5].node);

    QString reason;
    // vetoEject = 2: two requests refused with a reason, the device still on the bus, no events.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_FALSE(host->RequestEject(vetoing, &reason)) << attempt;
        EXPECT_FALSE(reason.isEmpty());
        EXPECT_TRUE(host->IsOnBus(QStringLiteral("v")));
    }
    EXPECT_TRUE(log.Take().empty());
    // The third succeeds, clears the reason and raises v's disk removal.
    EXPECT_TRUE(host->RequestEject(vetoing, &reason));
    EXPECT_TRUE(reason.isEmpty());
    EXPECT_FALSE(host->IsOnBus(QStringLiteral("v")));
    EXPECT_EQ(log.Take(), (std::vector<QString>{QStringLiteral("-disk ") + disks[5].path}));
    EXPECT_FALSE(host->RequestEject(vetoing, nullptr)) << "gone";

    // The disk node ejects its USB device too; hubs and the system disk refuse.
    EXPECT_TRUE(host->RequestEject(disks[4].node, nullptr));
    EXPECT_FALSE(host->IsOnBus(QStringLiteral("c3")));
    // Hub index 1 is top; a hub refuses with a reason, and the system disk refuses as well.
    EXPECT_FALSE(host->RequestEject(host->ListInterfaces(InterfaceClass::UsbHub).value()[1].node, &reason));
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(host->RequestEject(disks[0].node, nullptr));
    EXPECT_TRUE(host->IsOnBus(QStringLiteral("sys")));
}

TEST_F(SimHostTest, EveryWayOffTheBusReleasesTheVolumesWhileTheDeviceIsStillThere)
{
    struct Case {
        const char* way;
        int leaveBusAfter; // the fault, -1 off
        std::function<void(SimHost&, ScsiDevice&)> leave;
    };
    // Four ways off the bus for a: its restart command, an eject of its USB node, an unplug, and
    // the leave-bus fault at 0, which takes it off on the first command.
    const Case cases[] = {
        {"restart command", -1, [](SimHost&, ScsiDevice& device) { EXPECT_TRUE(Restart(device).result.ok); }},
        {"eject", -1,
         [](SimHost& host, ScsiDevice&) {
             const DeviceInterface disk = host.ListInterfaces(InterfaceClass::Disk).value()[1];
             EXPECT_TRUE(host.RequestEject(host.Parent(disk.node), nullptr));
         }},
        {"unplug", -1, [](SimHost& host, ScsiDevice&) { EXPECT_TRUE(host.Unplug(QStringLiteral("a"))); }},
        {"leave-bus fault", 0,
         [](SimHost&, ScsiDevice& device) { EXPECT_EQ(Identify(device).result.error, PassThroughError::NoDevice); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        QTemporaryDir run;
        SimFarmSpec farm = TestFarm();
        farm.devices[1].faults.leaveBusAfterCommands = c.leaveBusAfter; // a, with its CD-ROM
        // nullptr is accepted for the error text.
        auto host = SimHost::Create(farm, run.path(), clock_, nullptr);
        ASSERT_TRUE(host);
        EventLog log;
        host->Subscribe(log.Callback());
        struct Release {
            QString image;
            bool deviceOnBus;
            size_t eventsSoFar;
        };
        std::vector<Release> releases;
        // Records each image asked about, whether a is still on the bus then, and how many events
        // have arrived; Take() empties the log, so each entry counts only events since the last
        // one.
        host->SetVolumeReleaser([&](const QString& image) {
            releases.push_back({image, host->IsOnBus(QStringLiteral("a")), log.Take().size()});
            return true;
        });
        auto device = OpenOrFail(*host, host->DiskKey(QStringLiteral("a")));
        ASSERT_TRUE(device);
        c.leave(*host, *device);

        EXPECT_FALSE(host->IsOnBus(QStringLiteral("a")));
        // Disk image first, then CD-ROM image, both while a is still on the bus and before any
        // removal event.
        ASSERT_EQ(releases.size(), 2u);
        EXPECT_EQ(releases[0].image, host->DiskImagePath(QStringLiteral("a")));
        EXPECT_EQ(releases[1].image, host->CdromImagePath(QStringLiteral("a")));
        for (const Release& release : releases) {
            EXPECT_TRUE(release.deviceOnBus) << "released before it left";
            EXPECT_EQ(release.eventsSoFar, 0u) << "before any removal event";
        }
        EXPECT_EQ(log.Take().size(), 2u) << "then the removals of disk and CD-ROM";
    }
}

TEST_F(SimHostTest, EjectIsRefusedWhileAVolumeStaysInUse)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    bool inUse = true;
    std::vector<QString> asked;
    // While inUse is set the releaser answers false, and RequestEject then refuses with a reason
    // mentioning in use.
    host->SetVolumeReleaser([&](const QString& image) {
        asked.push_back(image);
        return !inUse;
    });
    const DevNode device = host->Parent(host->ListInterfaces(InterfaceClass::Disk).value()[3].node); // c10
    QString reason;
    EXPECT_FALSE(host->RequestEject(device, &reason));
    EXPECT_TRUE(reason.contains(u"in use")) << reason.toStdString();
    EXPECT_TRUE(host->IsOnBus(QStringLiteral("c10")));
    // c10 has only a disk image to release.
    EXPECT_EQ(asked, (std::vector<QString>{host->DiskImagePath(QStringLiteral("c10"))}));

    inUse = false;
    EXPECT_TRUE(host->RequestEject(device, &reason));
    EXPECT_FALSE(host->IsOnBus(QStringLiteral("c10")));

    // A pull is no request: the device goes even with a volume in use.
    inUse = true;
    // The unplug goes through although the releaser still says in use.
    EXPECT_TRUE(host->Unplug(QStringLiteral("v")));
    EXPECT_FALSE(host->IsOnBus(QStringLiteral("v")));

    // An empty function removes the releaser.
    host->SetVolumeReleaser({});
    asked.clear();
    EXPECT_TRUE(host->Unplug(QStringLiteral("c3")));
    EXPECT_TRUE(asked.empty()) << "a removed releaser is not called";
}

TEST_F(SimHostTest, ImagePathsByKeyOrInterfacePath)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    const QString diskPath = host->ListInterfaces(InterfaceClass::Disk).value()[1].path;
    const QString cdromPath = host->ListInterfaces(InterfaceClass::CdRom).value()[0].path;
    const QString volumePath = host->ListInterfaces(InterfaceClass::Volume).value()[0].path; // a's CD-ROM medium
    const QString disk = host->DiskImagePath(QStringLiteral("a"));
    const QString cdrom = host->CdromImagePath(QStringLiteral("a"));
    struct Case {
        QString keyOrPath;
        QString image; // empty: none
    };
    // Keys match without regard to case, interface paths also with leading blanks; a volume path,
    // an unknown key, a drive root and an empty string give an empty path.
    const Case cases[] = {
        {QStringLiteral("\\\\.\\PhysicalDrive1"), disk},
        {QStringLiteral("\\\\.\\physicaldrive1"), disk},
        {QStringLiteral("\\\\.\\CDROM0"), cdrom},
        {diskPath, disk},
        {QStringLiteral("  ") + cdromPath.toUpper(), cdrom},
        {volumePath, {}},
        {QStringLiteral("\\\\.\\PhysicalDrive9"), {}},
        {QStringLiteral("E:\\"), {}},
        {{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host->ImagePathOf(c.keyOrPath), c.image) << c.keyOrPath.toStdString();
    // Once a is unplugged, its old interface path maps to no image.
    ASSERT_TRUE(host->Unplug(QStringLiteral("a")));
    EXPECT_TRUE(host->ImagePathOf(diskPath).isEmpty()) << "off the bus";
}

TEST_F(SimHostTest, ReturnTimerBringsDevicesBackWithoutAnyoneLooking)
{
    EventLog log; // outlives the host and its timer thread
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    host->Subscribe(log.Callback());
    // The second call must not start another timer thread.
    host->StartReturnTimer();
    host->StartReturnTimer(); // a second call does nothing
    {
        // The handle sits in its own scope and is closed before the waits.
        auto device = OpenOrFail(*host, QStringLiteral("\\\\.\\PhysicalDrive3"));
        ASSERT_TRUE(device);
        ASSERT_TRUE(Restart(*device).result.ok);
    }
    // WaitFor blocks until the log holds that many events, here the removal.
    ASSERT_TRUE(log.WaitFor(1));
    // Only the clock moves, with no tree query, so the arrival can come only from the timer
    // thread.
    clock_.Advance(1500ms);
    ASSERT_TRUE(log.WaitFor(2)) << "the timer thread raised the arrival";
    const std::vector<QString> events = log.Take();
    EXPECT_TRUE(events[1].startsWith(u"+disk "));
}

// ---- the identity a chip's firmware presents ----------------------------------

// A chip on port 1 of a root hub, with a CD-ROM unit; the farm gives it VID 6E4B,
// PID 6C2F and the serial FARM1.
SimDeviceSpec IdentityChip(const char* name, SimChipModel model, int port = 1)
{
    // Port 1 keeps the serial FARM1, other ports get FARM plus the port, so two chips in one farm
    // never share a serial.
    SimDeviceSpec device = UsbDevice(name, "root", port, "FARM1");
    if (port != 1)
        device.serial = QStringLiteral("FARM%1").arg(port);
    device.model = model;
    // 1 MiB of flash and a 64 KiB CD-ROM; a KV2301 also gets a card in slot 0, its boot source.
    device.flash.sizeBytes = 1 << 20;
    device.cdromBytes = 64 << 10;
    if (model == SimChipModel::KV2301)
        device.cardSlots[0] = SimCardSlot{2, 0, 0x4000, 512};
    return device;
}

SimFarmSpec RootHubFarm(std::vector<SimDeviceSpec> devices)
{
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    farm.devices = std::move(devices);
    return farm;
}

struct Ids {
    QString usb;
    QString disk;
    QString cdrom;
};

// The instance ids of the device's USB node and storage nodes, as discovery reads them.
Ids IdsOf(SimHost& host, const QString& name)
{
    // For disk and CD-ROM in turn, finds the listed interface whose device number, turned into a
    // port key by StoragePortKey, equals the device's key, and stores that node's instance id
    // through the member pointer. The USB id is the parent's, from whichever matched last. A
    // device without a key leaves its field empty.
    Ids ids;
    for (const auto& [interfaceClass, id] : {std::pair{InterfaceClass::Disk, &Ids::disk}, std::pair{InterfaceClass::CdRom, &Ids::cdrom}}) {
        const QString key = interfaceClass == InterfaceClass::Disk ? host.DiskKey(name) : host.CdromKey(name);
        const std::vector<DeviceInterface> listed = host.ListInterfaces(interfaceClass).value_or(std::vector<DeviceInterface>{});
        for (const DeviceInterface& storage : listed) {
            if (key.isEmpty() || device_ids::StoragePortKey(interfaceClass, host.GetDeviceNumber(storage.path).value()) != key)
                continue;
            ids.*id = host.InstanceId(storage.node);
            ids.usb = host.InstanceId(host.Parent(storage.node));
        }
    }
    return ids;
}

bool Matches(const char* pattern, const QString& text)
{
    // Anchors the pattern to the whole text.
    return QRegularExpression(QStringLiteral("^%1$").arg(QLatin1String(pattern))).match(text).hasMatch();
}

TEST_F(SimHostTest, ChipEnumeratesWithTheIdentityOfTheFirmwareItRuns)
{
    const Presented acme = WithTexts("ACME", "FAST DISK");
    Presented twins;
    twins.vid = 0x1111;
    twins.pid = 0x2222;
    // Patterns for the farm's own ids (6E4B/6C2F, serial FARM1) and for the firmware's (1A2B/3C4D,
    // serial FW0001).
    const char* const farmUsb = R"(USB\\VID_6E4B&PID_6C2F\\FARM1)";
    const char* const farmDisk = R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\FARM1&0)";
    const char* const firmwareUsb = R"(USB\\VID_1A2B&PID_3C4D\\FW0001)";
    const char* const defaultTexts = R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\FW0001&0)";
    const char* const acmeTexts = R"(USBSTOR\\DISK&VEN_ACME&PROD_FAST_DISK&REV_1\.00\\FW0001&0)";
    struct Case {
        const char* what;
        SimChipModel model;
        Bytes image; // empty: the chip holds none
        std::function<void(SimDeviceSpec&)> adjust;
        const char* usbId; // patterns
        const char* diskId;
    };
    // The USB 2 and USB 3 cases share an image whose first descriptor says 1111/2222 and whose
    // twin keeps 1A2B/3C4D: a bcdUSB 0x0200 link takes the first, the default link the twin.
    // Gen2's descriptors sit 80 bytes further on and are still found.
    const Case cases[] = {
        {"KV2208: ids, serial and INQUIRY texts of its firmware", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, acme), {}, firmwareUsb, acmeTexts},
        {"custom INQUIRY texts off: the default ones", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, Presented{}), {}, firmwareUsb, defaultTexts},
        {"USB 2 link: the first device descriptor", SimChipModel::KV2208, FirmwareImage(SimChipModel::KV2208, twins),
         [](SimDeviceSpec& d) { d.bcdUsb = 0x0200; }, R"(USB\\VID_1111&PID_2222\\FW0001)", defaultTexts},
        {"USB 3 link: its SuperSpeed twin", SimChipModel::KV2208, FirmwareImage(SimChipModel::KV2208, twins), {},
         firmwareUsb, defaultTexts},
        {"second generation: the descriptors 80 elements on", SimChipModel::KV2208Gen2,
         FirmwareImage(SimChipModel::KV2208Gen2, acme), {}, firmwareUsb, acmeTexts},
        {"KV2206, an image without a tail", SimChipModel::KV2206, FirmwareImage(SimChipModel::KV2206, acme), {},
         firmwareUsb, acmeTexts},
        {"KV2301 from its card area", SimChipModel::KV2301, FirmwareImage(SimChipModel::KV2301, acme), {}, firmwareUsb,
         acmeTexts},
        {"blanks trimmed, other characters made safe", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, WithTexts("Z\xE9 ", "  A/B#C,D  ")),
         {}, firmwareUsb, R"(USBSTOR\\DISK&VEN_Z_&PROD_A_B_C_D&REV_1\.00\\FW0001&0)"},
        {"texts of blanks only: the default ones", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, WithTexts("        ", " ")), {},
         firmwareUsb, defaultTexts},
        {"texts there but switched off: the default ones", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, acme,
                       [](Words& w, Bytes&) {
                           // Clears bit 16 of KV2208's word 0x30075 + 36, leaving the texts in
                           // place but switched off.
                           for (auto& [key, value] : w)
                               if (key == 0x30075 + 36)
                                   value &= ~(1u << 16);
                       }),
         {}, firmwareUsb, defaultTexts},
        {"an INQUIRY word missing: the default texts", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, acme, [](Words& w, Bytes&) { w.pop_back(); }), {}, firmwareUsb,
         defaultTexts},
        {"a serial the system cannot take: an id made from the port", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, WithSerial(u"FW 1")), {},
         R"(USB\\VID_1A2B&PID_3C4D\\5&[0-9A-F]{8}&0&1)", R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\7&[0-9A-F]{8}&0&0)"},
        {"an empty serial: an id made from the port", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, WithSerial(u"")), {},
         R"(USB\\VID_1A2B&PID_3C4D\\5&[0-9A-F]{8}&0&1)", R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\7&[0-9A-F]{8}&0&0)"},
        {"a malformed device descriptor: the farm's ids, the firmware's texts", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, acme, [](Words&, Bytes& block) { block[88 + 1] = 2; }), {}, farmUsb,
         R"(USBSTOR\\DISK&VEN_ACME&PROD_FAST_DISK&REV_1\.00\\FARM1&0)"},
        {"a serial descriptor of another type: the farm's ids", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, Presented{}, [](Words&, Bytes& block) { block[344 + 1] = 2; }), {},
         farmUsb, farmDisk},
        {"a serial descriptor longer than the block: the farm's ids", SimChipModel::KV2208,
         FirmwareImage(SimChipModel::KV2208, Presented{}, [](Words&, Bytes& block) { block.resize(344 + 2 + 11); }),
         {}, farmUsb, farmDisk},
        {"the boot loader runs: the farm's ids", SimChipModel::KV2208, FirmwareImage(SimChipModel::KV2208, acme),
         [](SimDeviceSpec& d) { d.mode = 'B'; }, farmUsb, farmDisk},
        {"no image: the farm's ids", SimChipModel::KV2208, {}, {}, farmUsb, farmDisk},
    };
    // Worked cases: Z, 0xE9 and a blank trim to Z plus one byte made safe as '_'; '  A/B#C,D  '
    // trims to A/B#C,D, with / # and , each becoming '_'. Type 2 at byte 89 spoils the twin, so
    // the farm's ids return while the texts stay. A block cut to 357 bytes leaves 13 for a serial
    // descriptor claiming 14.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir run;
        SimDeviceSpec device = IdentityChip("d", c.model);
        if (c.adjust)
            c.adjust(device);
        // With no image nothing is stored, and the chip has nothing to boot.
        if (!c.image.empty()) {
            ASSERT_TRUE(StoreFirmware(run.path(), device, c.image));
        }
        QString error;
        // A new run folder and host per case, the image stored before Create.
        auto host = SimHost::Create(RootHubFarm({device}), run.path(), clock_, &error);
        ASSERT_TRUE(host) << error.toStdString();
        const Ids ids = IdsOf(*host, QStringLiteral("d"));
        EXPECT_TRUE(Matches(c.usbId, ids.usb)) << ids.usb.toStdString();
        EXPECT_TRUE(Matches(c.diskId, ids.disk)) << ids.disk.toStdString();
        // The CD-ROM unit answers with the same texts, or with its own default product text.
        QString cdromHardware = ids.disk.section(QLatin1Char('\\'), 1, 1).replace(0, 4, QStringLiteral("CDROM"));
        // From the disk's hardware part, e.g. DISK&VEN_KV&PROD_USB_DISK&REV_1.00, the first four
        // characters become CDROM and the default product USB_DISK becomes USB_CDROM; a custom
        // product stays as it is.
        cdromHardware.replace(QStringLiteral("&PROD_USB_DISK&"), QStringLiteral("&PROD_USB_CDROM&"));
        EXPECT_EQ(ids.cdrom.section(QLatin1Char('\\'), 1, 1), cdromHardware);
        // The location stays root port 1 whatever ids the firmware gives.
        EXPECT_EQ(LocationOf(*host, host->ListInterfaces(InterfaceClass::Disk).value().at(0).node),
                  host->InstanceId(host->ListInterfaces(InterfaceClass::UsbHub).value().at(0).node) + QStringLiteral("\\1"));
    }
}

TEST_F(SimHostTest, SampleImagesBootWithTheIdentityTheyHold)
{
    for (const auto& [file, model, serial] :
         {std::tuple{"kv2206-sample.img", SimChipModel::KV2206, "220600000001"},
          std::tuple{"kv2208-sample.img", SimChipModel::KV2208, "220800000001"},
          std::tuple{"kv2301-sample.img", SimChipModel::KV2301, "230100000001"}}) {
        SCOPED_TRACE(file);
        QFile text(QStringLiteral(ZELPRO_SOURCE_DIR "/data/images/") + QLatin1String(file));
        ASSERT_TRUE(text.open(QIODevice::ReadOnly));
        Bytes image;
        // The sample files hold hex byte values separated by white space; simplified() collapses
        // it to single blanks before the split.
        for (const QByteArray& digits : text.readAll().simplified().split(' '))
            image.push_back(uint8_t(digits.toUInt(nullptr, 16)));
        QTemporaryDir run;
        SimDeviceSpec device = IdentityChip("d", model);
        device.vendorId = 0x0001; // the farm's own ids differ from the image's
        device.productId = 0x0002;
        ASSERT_TRUE(StoreFirmware(run.path(), device, image));
        auto host = SimHost::Create(RootHubFarm({device}), run.path(), clock_, nullptr);
        ASSERT_TRUE(host);
        const Ids ids = IdsOf(*host, QStringLiteral("d"));
        // The image's ids and serial win over the farm's 0001/0002; the disk id ends &0 and the
        // CD-ROM id &1.
        EXPECT_EQ(ids.usb, QStringLiteral("USB\\VID_6E4B&PID_6C2F\\") + QLatin1String(serial));
        EXPECT_EQ(ids.disk, QStringLiteral("USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1.00\\%1&0").arg(QLatin1String(serial)));
        EXPECT_EQ(ids.cdrom, QStringLiteral("USBSTOR\\CDROM&VEN_KV&PROD_USB_CDROM&REV_1.00\\%1&1").arg(QLatin1String(serial)));
    }
}

TEST_F(SimHostTest, TwoChipsOnTheSameFirmwareNeverShareAnId)
{
    const Bytes image = FirmwareImage(SimChipModel::KV2208, Presented{});
    const std::vector<SimDeviceSpec> devices{IdentityChip("d1", SimChipModel::KV2208, 1),
                                             IdentityChip("d2", SimChipModel::KV2208, 2)};
    for (const SimDeviceSpec& device : devices)
        ASSERT_TRUE(StoreFirmware(RunFolder(), device, image));
    auto host = Make(RootHubFarm(devices));
    ASSERT_TRUE(host);
    const Ids first = IdsOf(*host, QStringLiteral("d1"));
    const Ids second = IdsOf(*host, QStringLiteral("d2"));
    EXPECT_EQ(first.usb, QStringLiteral("USB\\VID_1A2B&PID_3C4D\\FW0001"));
    // d2 boots the same serial FW0001 but d1 already holds it, so d2 gets an id made from its
    // port, ending &0&2.
    EXPECT_TRUE(Matches(R"(USB\\VID_1A2B&PID_3C4D\\5&[0-9A-F]{8}&0&2)", second.usb)) << second.usb.toStdString();
    EXPECT_NE(first.disk, second.disk);
    EXPECT_NE(first.cdrom, second.cdrom);
    const std::vector<QString> disks = Paths(host->ListInterfaces(InterfaceClass::Disk));
    ASSERT_EQ(disks.size(), 2u);
    // The two disks also get different numbers.
    EXPECT_NE(host->GetDeviceNumber(disks[0]), host->GetDeviceNumber(disks[1]));

    // Once the first is gone, the second takes the serial when it joins again.
    ASSERT_TRUE(host->Unplug(QStringLiteral("d1")) && host->Unplug(QStringLiteral("d2")));
    ASSERT_TRUE(host->Plug(QStringLiteral("d2")));
    EXPECT_EQ(IdsOf(*host, QStringLiteral("d2")).usb, QStringLiteral("USB\\VID_1A2B&PID_3C4D\\FW0001"));
}

TEST_F(SimHostTest, RestartIntoOtherFirmwareComesBackUnderItsIds)
{
    const SimDeviceSpec device = IdentityChip("a", SimChipModel::KV2208);
    ASSERT_TRUE(StoreFirmware(RunFolder(), device, FirmwareImage(SimChipModel::KV2208, WithTexts("ACME", "FAST DISK"))));
    auto host = Make(RootHubFarm({device}));
    ASSERT_TRUE(host);
    EventLog log;
    host->Subscribe(log.Callback());
    const QString name = QStringLiteral("a");
    const Ids before = IdsOf(*host, name);
    ASSERT_EQ(before.usb, QStringLiteral("USB\\VID_1A2B&PID_3C4D\\FW0001"));
    const DeviceInterface disk = host->ListInterfaces(InterfaceClass::Disk).value().at(0);
    const QString location = LocationOf(*host, disk.node);
    const QString cdromPath = host->ListInterfaces(InterfaceClass::CdRom).value().at(0).path;

    // The firmware write: the flash erased, the new image programmed page by page.
    Presented other = WithTexts("OTHER", "SLOW DISK");
    // Ids, serial and texts all differ from the running image, so the ids after the restart show
    // which firmware runs.
    other.vid = other.twinVid = 0x5E6F;
    other.pid = other.twinPid = 0x7A8B;
    other.serial = u"NEXT0002";
    const Bytes next = FirmwareImage(SimChipModel::KV2208, other);
    auto chip = OpenOrFail(*host, host->DiskKey(name));
    ASSERT_TRUE(chip);
    // Erase with opcode 0xC7 set, then switch to 0x02 for programming.
    ASSERT_TRUE(SetSpiOpcodes(*chip, 0xC7) && ChipErase(*chip).result.ok);
    ASSERT_TRUE(SetSpiOpcodes(*chip, 0x02));
    // 256-byte pages at addresses 0, 256, 512 and so on; the last page holds whatever remains and
    // may be shorter.
    for (size_t at = 0; at < next.size(); at += 256) {
        const Bytes page(next.begin() + ptrdiff_t(at), next.begin() + ptrdiff_t(std::min(next.size(), at + 256)));
        ASSERT_TRUE(PageProgram(*chip, uint32_t(at), page).result.ok);
    }
    EXPECT_EQ(IdsOf(*host, name).usb, before.usb) << "the running firmware is still the old one";
    ASSERT_TRUE(Restart(*chip).result.ok);
    EXPECT_EQ(log.Take(), (std::vector<QString>{QStringLiteral("-disk ") + disk.path, QStringLiteral("-cdrom ") + cdromPath}));

    // The restart delay; the ListInterfaces call right after it raises the arrivals.
    clock_.Advance(1500ms);
    const DeviceInterface back = host->ListInterfaces(InterfaceClass::Disk).value().at(0);
    const QString backCdrom = host->ListInterfaces(InterfaceClass::CdRom).value().at(0).path;
    EXPECT_EQ(log.Take(), (std::vector<QString>{QStringLiteral("+disk ") + back.path, QStringLiteral("+cdrom ") + backCdrom}));
    const Ids after = IdsOf(*host, name);
    EXPECT_EQ(after.usb, QStringLiteral("USB\\VID_5E6F&PID_7A8B\\NEXT0002"));
    EXPECT_EQ(after.disk, QStringLiteral("USBSTOR\\DISK&VEN_OTHER&PROD_SLOW_DISK&REV_1.00\\NEXT0002&0"));
    EXPECT_EQ(after.cdrom, QStringLiteral("USBSTOR\\CDROM&VEN_OTHER&PROD_SLOW_DISK&REV_1.00\\NEXT0002&1"));
    // New instance ids come with new interface paths, and the old disk path no longer has a
    // number, while the hub port stays the same.
    EXPECT_NE(back.path, disk.path);
    EXPECT_NE(backCdrom, cdromPath);
    EXPECT_EQ(host->GetDeviceNumber(disk.path), std::nullopt) << "the old path names nothing";
    EXPECT_EQ(LocationOf(*host, back.node), location) << "the same hub port";
    auto backChip = OpenOrFail(*host, host->DiskKey(name));
    ASSERT_TRUE(backChip);
    EXPECT_TRUE(Identify(*backChip).result.ok);

    // Unplugged and plugged in again it still runs the new firmware.
    ASSERT_TRUE(host->Unplug(name) && host->Plug(name));
    EXPECT_EQ(IdsOf(*host, name).usb, after.usb);

    // Restarted with an empty flash it comes back in its boot loader, under the farm's ids.
    backChip = OpenOrFail(*host, host->DiskKey(name));
    ASSERT_TRUE(backChip);
    // An erased flash holds no image, so after the restart the chip runs its boot loader with the
    // farm's ids and mode 'B'.
    ASSERT_TRUE(SetSpiOpcodes(*backChip, 0xC7) && ChipErase(*backChip).result.ok);
    ASSERT_TRUE(Restart(*backChip).result.ok);
    clock_.Advance(1500ms);
    const Ids loader = IdsOf(*host, name);
    EXPECT_EQ(loader.usb, QStringLiteral("USB\\VID_6E4B&PID_6C2F\\FARM1"));
    EXPECT_EQ(loader.disk, QStringLiteral("USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1.00\\FARM1&0"));
    auto inLoader = OpenOrFail(*host, host->DiskKey(name));
    ASSERT_TRUE(inLoader);
    const Reply identify = Identify(*inLoader);
    ASSERT_TRUE(identify.result.ok);
    EXPECT_EQ(identify.data.at(0), 'B');
}

// ---- storage sizes and volumes -----------------------------------------------

TEST_F(SimHostTest, MediumSizesFollowTheSpec)
{
    SimFarmSpec farm = TestFarm();
    farm.devices[3].diskBytes = 0;                        // c10: no medium
    farm.devices[4].faults.fakeCapacityBytes = 64ull << 30; // c3 claims 64 GiB
    auto host = Make(farm);
    ASSERT_TRUE(host);
    struct Case {
        const char* path;
        std::optional<uint64_t> bytes;
    };
    // Sizes in bytes: sys 8 MiB, a 4 MiB, a's CD-ROM 1 MiB, c10 0 with no medium, c3 the claimed
    // 64 GiB, and nullopt for a key with no device.
    const Case cases[] = {
        {"\\\\.\\PhysicalDrive0", 8 << 20},       {"\\\\.\\PhysicalDrive1", 4 << 20},
        {"\\\\.\\CDROM0", 1 << 20},               {"\\\\.\\PhysicalDrive3", 0},
        {"\\\\.\\PhysicalDrive4", 64ull << 30},   {"\\\\.\\PhysicalDrive9", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host->GetMediumSize(QLatin1String(c.path)), c.bytes) << c.path;

    // st_blocks counts 512-byte units, so fewer than 64 KiB allocated shows the 4 MiB stored image
    // is sparse.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(host->StoredDiskImagePath(QStringLiteral("c3"))).constData(), &info), 0);
    EXPECT_EQ(info.st_size, 4 << 20) << "the image holds only its own size";
    EXPECT_LT(info.st_blocks * 512, 64 * 1024) << "sparse";
    // The served image is 64 GiB long, as c3 claims, while the stored one stays 4 MiB.
    EXPECT_EQ(QFileInfo(host->DiskImagePath(QStringLiteral("c3"))).size(), 64ll << 30) << "its disk says 64 GiB";
    EXPECT_EQ(QFileInfo(host->DiskImagePath(QStringLiteral("c10"))).size(), 0);
    EXPECT_EQ(QFileInfo(host->StoredDiskImagePath(QStringLiteral("c10"))).size(), 0);
    EXPECT_TRUE(host->CdromImagePath(QStringLiteral("c3")).isEmpty());
    uint64_t cdromBytes = 0;
    EXPECT_TRUE(IsDiskReady(SimDiskOpener(), host->CdromImagePath(QStringLiteral("a")), cdromBytes));
    EXPECT_EQ(cdromBytes, 1u << 20) << "a's CD-ROM: a window of its flash";
}

TEST_F(SimHostTest, VolumesFollowThePartitionTable)
{
    auto host = Make(TestFarm());
    ASSERT_TRUE(host);
    // Only the CD-ROM's medium to begin with: no disk has a partition table yet.
    std::vector<QString> volumes = Paths(host->ListInterfaces(InterfaceClass::Volume));
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_TRUE(volumes[0].contains(u"cdrom"));
    // The CD-ROM's volume carries the CD-ROM's number 0.
    EXPECT_EQ(host->GetDeviceNumber(volumes[0]), 0u);

    // Partitions on c10's disk, written by the real tool: FAT32, NTFS, and a Linux
    // one, which the system makes no volume of.
    QString output;
    // Partitions at sectors 2048 and 4096 of 2048 sectors each, then one from 6144 to the end.
    // --no-reread and --no-tell-kernel keep sfdisk to the image file.
    ASSERT_EQ(zelpro::RunProcessCapture({QStringLiteral("sfdisk"), QStringLiteral("--no-reread"), QStringLiteral("--no-tell-kernel"),
                                         host->DiskImagePath(QStringLiteral("c10"))},
                                        QStringLiteral("label: dos\nstart=2048, size=2048, type=c\nstart=4096, size=2048, type=7\n"
                                                       "start=6144, type=83\n"),
                                        output),
              0)
        << output.toStdString();

    const std::vector<DeviceInterface> listed = host->ListInterfaces(InterfaceClass::Volume).value();
    ASSERT_EQ(listed.size(), 3u);
    const QString diskTail = host->ListInterfaces(InterfaceClass::Disk).value()[3].path.mid(4);
    struct Expected {
        const char* offset;
        uint64_t bytes;
    };
    // Offsets in bytes as 16 hex digits: sector 2048 × 512 = 0x100000, 4096 × 512 = 0x200000; each
    // volume is 2048 × 512 = 1 MiB.
    const Expected expected[] = {{"0000000000100000", 1 << 20}, {"0000000000200000", 1 << 20}};
    EXPECT_TRUE(listed[0].path.contains(u"cdrom")) << "a's CD-ROM comes first, in the farm's order";
    for (size_t i = 0; i < 2; ++i) {
        const QString& path = listed[i + 1].path;
        EXPECT_TRUE(path.startsWith(QStringLiteral("\\\\?\\storage#volume#_??_") + diskTail)) << path.toStdString();
        EXPECT_TRUE(path.endsWith(QStringLiteral("#%1#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}").arg(QLatin1String(expected[i].offset))))
            << path.toStdString();
        EXPECT_FALSE(path.contains(u"cdrom"));
        // Each volume reports its disk's number 3, c10's, and its bus.
        EXPECT_EQ(host->GetDeviceNumber(path), 3u);
        EXPECT_EQ(host->GetStorageBus(path), StorageBus::Usb);
        EXPECT_EQ(host->GetMediumSize(path), expected[i].bytes);
        EXPECT_NE(listed[i + 1].node, kNoDevNode);
    }
    // Listing again gives the same node for the same volume.
    EXPECT_EQ(host->ListInterfaces(InterfaceClass::Volume).value()[1].node, listed[1].node) << "stable while present";
    ASSERT_TRUE(host->Unplug(QStringLiteral("c10")));
    EXPECT_EQ(Paths(host->ListInterfaces(InterfaceClass::Volume)).size(), 1u);
    // Unplugging c10 drops its volumes, and their paths and nodes then answer nothing.
    EXPECT_EQ(host->GetDeviceNumber(listed[1].path), std::nullopt);
    EXPECT_TRUE(host->InstanceId(listed[1].node).isEmpty());
}

// ---- the run folder ------------------------------------------------------------

TEST_F(SimHostTest, RunFolderKeepsTheImagesAndTellsOtherProgramsTheKeys)
{
    {
        // The first host lives in its own scope and is destroyed before the second opens the same
        // folder.
        auto host = Make(TestFarm());
        ASSERT_TRUE(host);
        QFile disk(host->DiskImagePath(QStringLiteral("v")));
        ASSERT_TRUE(disk.open(QIODevice::ReadWrite) && disk.seek(1000) && disk.write("kept") == 4);
        // A device's folder is RunFolder()/name; an unknown name gives an empty path.
        EXPECT_EQ(host->DeviceFolder(QStringLiteral("v")), QDir(RunFolder()).filePath(QStringLiteral("v")));
        EXPECT_TRUE(host->DeviceFolder(QStringLiteral("nobody")).isEmpty());
    }
    auto host = Make(TestFarm()); // a new host on the same folder
    ASSERT_TRUE(host);
    QFile disk(host->DiskImagePath(QStringLiteral("v")));
    ASSERT_TRUE(disk.open(QIODevice::ReadOnly) && disk.seek(1000));
    EXPECT_EQ(disk.read(4), QByteArray("kept"));

    // A helper program in another language finds a disk image by its port key.
    QString output;
    // The state file is JSON with a devices array whose entries carry diskKey and diskImage; the
    // script prints the image of the entry with v's key, PhysicalDrive5.
    EXPECT_EQ(zelpro::RunProcessCapture(
                  {QStringLiteral("python3"), QStringLiteral("-c"),
                   QStringLiteral("import json,sys; s=json.load(open(sys.argv[1]));"
                                  "print([d['diskImage'] for d in s['devices'] if d['diskKey']==sys.argv[2]][0])"),
                   host->StateFilePath(), QStringLiteral("\\\\.\\PhysicalDrive5")},
                  {}, output),
              0)
        << output.toStdString();
    EXPECT_EQ(output.trimmed(), host->DiskImagePath(QStringLiteral("v")));

    QString error;
    const std::optional<std::vector<SimHostStateEntry>> state = ReadSimHostState(RunFolder(), &error);
    ASSERT_TRUE(state) << error.toStdString();
    // Six entries, in the farm's order.
    ASSERT_EQ(state->size(), 6u);
    EXPECT_EQ(state->at(1).cdromKey, QStringLiteral("\\\\.\\CDROM0"));
    EXPECT_EQ(state->at(1).cdromImage, host->CdromImagePath(QStringLiteral("a")));
    EXPECT_TRUE(state->at(0).location.isEmpty()) << "the system disk is on no hub";
    EXPECT_TRUE(state->at(3).location.endsWith(u"\\10"));

    // An entry whose name is a number and which lacks every other field is refused as incomplete;
    // a folder with no state file fails too.
    QFile broken(host->StateFilePath());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("{\"devices\": [{\"name\": 3}]}");
    broken.close();
    EXPECT_FALSE(ReadSimHostState(RunFolder(), &error));
    EXPECT_TRUE(error.contains(u"incomplete")) << error.toStdString();
    EXPECT_FALSE(ReadSimHostState(dir_.filePath(QStringLiteral("nowhere")), &error));
}

// The system's reason comes with the folder that cannot be made: a plain file
// where the run folder, a folder above it or a device's folder goes.
TEST_F(SimHostTest, FoldersThatCannotBeMadeAreNamedWithTheReason)
{
    // The run folder exists and a plain file stands where v's device folder goes, so only the
    // third case gets as far as device folders.
    ASSERT_TRUE(QDir().mkpath(RunFolder()));
    const QString plain = dir_.filePath(QStringLiteral("plain"));
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
    file.close();
    const QString taken = QDir(RunFolder()).filePath(QStringLiteral("v"));
    ASSERT_TRUE(QFile::copy(plain, taken));
    struct Case {
        QString runFolder;
        QString message;
    };
    // The message names the folder Create tried to make and adds the system's error text.
    const Case cases[] = {
        {plain, QStringLiteral("cannot create the run folder %1: Not a directory").arg(plain)},
        {plain + QStringLiteral("/run"), QStringLiteral("cannot create the run folder %1/run: Not a directory").arg(plain)},
        {RunFolder(), QStringLiteral("cannot create the device folder %1: Not a directory").arg(taken)},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_EQ(SimHost::Create(TestFarm(), c.runFolder, clock_, &error), nullptr) << c.runFolder.toStdString();
        EXPECT_EQ(error.toStdString(), c.message.toStdString());
    }
}

TEST_F(SimHostTest, BadFarmsAreRefused)
{
    struct Case {
        const char* what;
        std::function<void(SimFarmSpec&)> spoil;
        const char* message;
    };
    // Each case breaks one rule of TestFarm: c10 on port 3 where c3 is, port 13 on a 12-port hub,
    // the cascade on top's port 1 where a is, top below the cascade, v renamed a, a name with ../,
    // 1000 bytes not a multiple of 512, fake capacity 2^30 + 1, 512 not above f's 4 MiB, capacity
    // with no disk, card slots on a bridge, v with c10's serial and ids, and the system disk on a
    // hub.
    const Case cases[] = {
        {"port taken twice", [](SimFarmSpec& f) { f.devices[3].port = 3; }, "already taken"},
        {"hub missing", [](SimFarmSpec& f) { f.devices[1].hub = QStringLiteral("nowhere"); }, "not described"},
        {"port beyond the hub", [](SimFarmSpec& f) { f.devices[3].port = 13; }, "has no port 13"},
        {"hub on a taken port", [](SimFarmSpec& f) { f.hubs[2].parentPort = 1; }, "already taken"},
        {"hub loop", [](SimFarmSpec& f) { f.hubs[1].parent = QStringLiteral("cascade"); f.hubs[1].parentPort = 1; }, "below itself"},
        {"same device twice", [](SimFarmSpec& f) { f.devices[5].name = QStringLiteral("a"); }, "twice"},
        {"name not a folder", [](SimFarmSpec& f) { f.devices[2].name = QStringLiteral("../x"); }, "usable device name"},
        {"odd disk size", [](SimFarmSpec& f) { f.devices[2].diskBytes = 1000; }, "512-byte"},
        {"odd fake capacity", [](SimFarmSpec& f) { f.devices[2].faults.fakeCapacityBytes = (1 << 30) + 1; }, "fake capacity"},
        {"fake capacity below the disk", [](SimFarmSpec& f) { f.devices[2].faults.fakeCapacityBytes = 512; }, "above its disk size"},
        {"fake capacity without a disk",
         [](SimFarmSpec& f) { f.devices[2].diskBytes = 0; f.devices[2].faults.fakeCapacityBytes = 1 << 30; }, "needs a disk"},
        {"cards on a bridge", [](SimFarmSpec& f) { f.devices[1].cardSlots[0].type = 2; }, "card slots"},
        {"same USB id", [](SimFarmSpec& f) { f.devices[5].serial = QStringLiteral("C10"); }, "same vendor id"},
        {"non-USB on a hub", [](SimFarmSpec& f) { f.devices[0].hub = QStringLiteral("root"); }, "not a USB device"},
    };
    for (const Case& c : cases) {
        SimFarmSpec farm = TestFarm();
        c.spoil(farm);
        QString error;
        EXPECT_EQ(SimHost::Create(farm, RunFolder(), clock_, &error), nullptr) << c.what;
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << c.what << ": " << error.toStdString();
    }
    // Validation comes before anything is written: no run folder exists after all the refusals.
    EXPECT_FALSE(QFileInfo::exists(RunFolder())) << "nothing is created for a bad farm";
}

} // namespace

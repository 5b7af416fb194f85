// The production list: the row each port gets in the three port-table modes, a
// row's texts and colours, the list kept across a rebuild, reading who a device is
// (serial descriptor, reconnect tags, port indexes, the two halves of one device)
// and whole scans of a simulated farm with arrivals and removals.

#include "engine/device/port_table.h"

#include "engine/device/capacity.h"
#include "engine/device/device_channel.h"
#include "platform/byte_order.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/recording_reporter.h"
#include "util/usb_flags_switch.h"
#include "tests/support/qstring_printer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using testing_support::RecordingReporter;

namespace {

constexpr uint64_t kGB = 1000ull * 1000 * 1000;
constexpr uint32_t kSerialAddress = 0x30164;
constexpr uint32_t kSerialAddressGen2 = 0x301B4;
constexpr uint32_t kSerialAddressCard = 0x30664;
constexpr uint32_t kCardTagAddress = 0x30818;
constexpr CellStyle kDefaultStyle{};
constexpr CellStyle kPassStyle{0x00FF00, true, -4};
constexpr CellStyle kFailStyle{0x0000FF, true, -4};

QString DiskKey(int number)
{
    return QStringLiteral("\\\\.\\PhysicalDrive%1").arg(number);
}

QString CdKey(int number)
{
    return QStringLiteral("\\\\.\\CDROM%1").arg(number);
}

// A USB string descriptor: length, type 3, the text in UTF-16LE. `length` overrides byte 0.
std::vector<uint8_t> StringDescriptor(const QString& text, std::optional<uint8_t> length = std::nullopt)
{
    std::vector<uint8_t> block(2 + 2 * size_t(text.size()));
    block[0] = length.value_or(uint8_t(block.size()));
    block[1] = 3;
    for (qsizetype i = 0; i < text.size(); ++i) {
        block[2 + 2 * size_t(i)] = uint8_t(text[i].unicode() & 0xFF);
        block[3 + 2 * size_t(i)] = uint8_t(text[i].unicode() >> 8);
    }
    return block;
}

// Forwards to the simulated host and fails the device-memory reads of one address,
// recording every command block that went out.
class FailingReads final : public ScsiPassThrough {
public:
    explicit FailingReads(ScsiPassThrough& inner) : inner_(inner) {}

    void FailReadsAt(std::optional<uint32_t> address) { failAddress_ = address; }
    // Memory writes (sub-command 0x20) that went to `address`.
    int WritesAt(uint32_t address) const
    {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& [sub, at] : sent_)
            count += sub == 0x20 && at == address;
        return count;
    }

    std::unique_ptr<ScsiDevice> Open(const QString& devicePath, PassThroughError* error) override
    {
        std::unique_ptr<ScsiDevice> device = inner_.Open(devicePath, error);
        return device ? std::make_unique<Device>(*this, std::move(device)) : nullptr;
    }

private:
    class Device final : public ScsiDevice {
    public:
        Device(FailingReads& owner, std::unique_ptr<ScsiDevice> inner) : owner_(owner), inner_(std::move(inner)) {}
        PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
        {
            const uint8_t sub = buffer[pt::kCdb + 1];
            const uint32_t address = ReadBe32(buffer, pt::kCdb + 4);
            {
                std::lock_guard lock(owner_.mutex_);
                owner_.sent_.emplace_back(sub, address);
            }
            if (sub == 0x21 && owner_.failAddress_ == address)
                return PassThroughResult{false, 0, PassThroughError::GeneralFailure};
            return inner_->Execute(buffer, inputLength, outputLength);
        }

    private:
        FailingReads& owner_;
        std::unique_ptr<ScsiDevice> inner_;
    };

    ScsiPassThrough& inner_;
    std::optional<uint32_t> failAddress_;
    mutable std::mutex mutex_;
    std::vector<std::pair<uint8_t, uint32_t>> sent_;
};

// One simulated farm with the engine's list around it: the recording reporter, the
// report queue and a manager whose platform can route commands through FailingReads.
class Bench {
public:
    explicit Bench(const SimFarmSpec& farm)
    {
        EXPECT_TRUE(dir_.isValid());
        QString error;
        sim_ = MakeSimPlatform(farm, dir_.filePath(QStringLiteral("run")), clock_, &error);
        EXPECT_TRUE(sim_) << error.toStdString();
        if (!sim_)
            return;
        failing_ = std::make_unique<FailingReads>(sim_->View().passThrough);
        const Platform& view = sim_->View();
        platform_ = std::make_unique<Platform>(
            Platform{view.clock, view.devices, *failing_, view.openDisk, view.mounts, view.registry, view.commandHost});
        manager_ = std::make_unique<PortManager>(*platform_, report_);
        WriteFlashLists();
        subscription_ = sim_->Host().Subscribe([this](const DeviceEvent& event) {
            std::lock_guard lock(eventsMutex_);
            events_.push_back(event);
        });
    }
    ~Bench()
    {
        if (sim_)
            sim_->Host().Unsubscribe(subscription_);
        manager_.reset();
    }

    bool Ready() const { return manager_ != nullptr; }
    PortManager& Manager() { return *manager_; }
    ReportQueue& Report() { return report_; }
    RecordingReporter& Reporter() { return reporter_; }
    SimHost& Host() { return sim_->Host(); }
    FailingReads& Commands() { return *failing_; }
    RegistryStore& Registry() { return sim_->View().registry; }
    ManualClock& Clock() { return clock_; }
    DeviceInfoSettings& Settings() { return settings_; }
    std::set<UsbIdPair>& UsbFlagsPairs() { return usbFlagsPairs_; }

    void Refresh(ScanEvent event = ScanEvent::Full, const QString& path = {})
    {
        RefreshDevices(event, *manager_, path, settings_, usbFlagsPairs_);
    }

    // What OnDeviceChange does with the notifications that came since the last call.
    void HandleDeviceEvents()
    {
        std::vector<DeviceEvent> events;
        {
            std::lock_guard lock(eventsMutex_);
            events.swap(events_);
        }
        for (const DeviceEvent& event : events)
            Refresh(event.kind == DeviceEvent::Kind::Arrival ? ScanEvent::Arrival : ScanEvent::Removal, event.path);
    }

    // The disk or CD-ROM interface path of a device, as an arrival names it.
    QString InterfacePathOf(const QString& key)
    {
        const InterfaceClass kind = key.contains(QStringLiteral("CDROM")) ? InterfaceClass::CdRom : InterfaceClass::Disk;
        for (const DeviceInterface& interface : Host().ListInterfaces(kind).value_or(std::vector<DeviceInterface>{})) {
            if (Host().GetDeviceNumber(interface.path) == Host().GetDeviceNumber(key))
                return interface.path;
        }
        return {};
    }

    DeviceChannel ChannelOf(const QString& name)
    {
        return DeviceChannel(sim_->View().passThrough, clock_, Host().DiskKey(name));
    }

    void WriteMemory(const QString& name, uint32_t address, const std::vector<uint8_t>& bytes)
    {
        DeviceChannel channel = ChannelOf(name);
        ASSERT_TRUE(channel.WriteDeviceMemory(address, bytes)) << name.toStdString();
    }

    std::vector<uint8_t> ReadMemory(const QString& name, uint32_t address, size_t length)
    {
        std::vector<uint8_t> bytes(length);
        DeviceChannel channel = ChannelOf(name);
        EXPECT_TRUE(channel.ReadDeviceMemory(address, bytes)) << name.toStdString();
        return bytes;
    }

    // The index word the device keeps, as the chip answers it.
    int ChipIndex(const QString& name)
    {
        int16_t value = -1;
        DeviceChannel channel = ChannelOf(name);
        EXPECT_TRUE(channel.ReadWordValue(value)) << name.toStdString();
        return uint16_t(value);
    }

    // Port facts read under the port lock.
    struct PortView {
        QString key;
        int row = kNoRow;
        int portIndex = 0;
        uint64_t diskBytes = 0;
        QString flashPartName;
        int32_t spiChunk = 0;
    };
    std::map<QString, PortView> Ports()
    {
        PortLock lock;
        std::map<QString, PortView> ports;
        for (const auto& [key, port] : manager_->Ports(lock))
            ports[key] = PortView{key, port->row, port->portIndex, port->diskBytes, port->channel.flashPartName,
                                  port->channel.spiChunk};
        return ports;
    }

    DevicePort* AddHandPort(const QString& key, const QString& location, const QString& vid = {})
    {
        PortLock lock;
        std::unique_ptr<DevicePort> port = manager_->NewPort(key);
        port->locationText = location;
        port->vidText = vid;
        return manager_->AddPort(lock, std::move(port));
    }

    void AssignAndFill()
    {
        {
            PortLock lock;
            AssignPortRows(*manager_, lock);
            FillPortRows(*manager_, lock);
        }
        report_.Deliver();
    }

private:
    void WriteFlashLists()
    {
        const auto write = [](const QString& path, const QByteArray& text) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(text);
        };
        settings_.flashStatusListPath = dir_.filePath(QStringLiteral("status.csv"));
        settings_.flashFeatureListPath = dir_.filePath(QStringLiteral("feature.csv"));
        write(settings_.flashStatusListPath, "No,Part,ID1,ID2,ID3,Size,MID,DID\r\n"
                                             "1,W25Q64,EFh,40h,17h,8M,EFh,16h\r\n");
        write(settings_.flashFeatureListPath,
              "No,Part,Size,Chunk,BlockKB,JEDEC,SID,Read,Status,WREN,Program,Erase,ChipErase,Spare,WRSR\r\n"
              "1,W25Q64,8M,512,64,9Fh,90h,03h,05h,06h,02h,D8h,C7h,0,01h\r\n");
    }

    QTemporaryDir dir_;
    ManualClock clock_;
    std::unique_ptr<SimPlatform> sim_;
    std::unique_ptr<FailingReads> failing_;
    std::unique_ptr<Platform> platform_;
    RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
    DeviceInfoSettings settings_;
    std::set<UsbIdPair> usbFlagsPairs_;
    std::mutex eventsMutex_;
    std::vector<DeviceEvent> events_;
    DeviceTree::SubscriptionId subscription_ = 0;
};

SimHubSpec Hub(const char* name, const char* parent, int parentPort, int ports, uint16_t vid = 0x05E3,
               uint16_t pid = 0x0610)
{
    return SimHubSpec{QString::fromLatin1(name), QString::fromLatin1(parent), parentPort, ports, vid, pid};
}

SimDeviceSpec Chip(const char* name, SimChipModel model, const char* hub, int port, uint16_t pid)
{
    SimDeviceSpec device;
    device.name = QString::fromLatin1(name);
    device.model = model;
    device.hub = QString::fromLatin1(hub);
    device.port = port;
    device.productId = pid;
    device.serial = QString::fromLatin1(name).toUpper();
    device.diskBytes = 4ull << 20;
    return device;
}

// Every row of the list: column 0 numbers it, the rest is empty unless the row is listed.
void ExpectOnlyRows(const RecordingReporter& reporter, const std::set<int>& usedRows)
{
    for (int row = 0; row < reporter.RowCount(); ++row) {
        EXPECT_EQ(reporter.Text(row, kColumnPort), QString::number(row + 1));
        if (usedRows.count(row) != 0)
            continue;
        for (int column = 1; column < kListColumnCount; ++column)
            EXPECT_EQ(reporter.Text(row, column), QString()) << "row " << row << " column " << column;
    }
}

// ---- rows in the three modes -------------------------------------------------------

TEST(PortTableTest, NoDeviceShowsSixteenEmptyNumberedRows)
{
    Bench bench(SimFarmSpec{});
    ASSERT_TRUE(bench.Ready());
    bench.Refresh();
    const RecordingReporter& reporter = bench.Reporter();
    EXPECT_EQ(reporter.RowCount(), 16);
    ExpectOnlyRows(reporter, {});
    EXPECT_EQ(reporter.ThreadChoices(), 0);
    EXPECT_EQ(reporter.PassTotal(), QString());
    EXPECT_FALSE(reporter.ProgressVisible());
    EXPECT_EQ(reporter.ProgressSteps(), (std::vector<int>{0, 100}));
    const std::vector<QString> log = reporter.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), QStringLiteral("ShowScanProgress 1"));
    EXPECT_EQ(log.back(), QStringLiteral("ShowScanProgress 0"));
    EXPECT_FALSE(bench.Manager().scanInProgress);
}

// A table from an earlier scan: rows given in arrival order, not location order. The
// device at H\1 has left and one at H\4 has come.
TEST(PortTableTest, UnlockedClosesUpInTheOldOrderAndLockedKeepsRows)
{
    struct Row {
        const char* name;
        PortTableMode mode;
        std::map<QString, int32_t> table;
        std::map<QString, int> portRows;
    };
    const Row rows[] = {
        {"unlocked", PortTableMode::Unlocked,
         {{"H\\3", 0}, {"H\\2", 1}, {"H\\4", 2}},
         {{DiskKey(1), 0}, {DiskKey(2), 1}, {DiskKey(3), 2}}},
        {"locked", PortTableMode::Locked,
         {{"H\\3", 0}, {"H\\1", 1}, {"H\\2", 2}, {"H\\4", 3}},
         {{DiskKey(1), 0}, {DiskKey(2), 2}, {DiskKey(3), 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(SimFarmSpec{});
        ASSERT_TRUE(bench.Ready());
        PortManager& manager = bench.Manager();
        manager.portTableMode = row.mode;
        manager.portTable = {{"H\\3", 0}, {"H\\1", 1}, {"H\\2", 2}};
        bench.AddHandPort(DiskKey(1), QStringLiteral("H\\3"), QStringLiteral("AAAA"));
        bench.AddHandPort(DiskKey(2), QStringLiteral("H\\2"), QStringLiteral("BBBB"));
        bench.AddHandPort(DiskKey(3), QStringLiteral("H\\4"), QStringLiteral("CCCC"));
        bench.AssignAndFill();
        EXPECT_EQ(manager.portTable, row.table);
        std::set<int> used;
        for (const auto& [key, view] : bench.Ports()) {
            EXPECT_EQ(view.row, row.portRows.at(key)) << key.toStdString();
            used.insert(view.row);
        }
        const RecordingReporter& reporter = bench.Reporter();
        EXPECT_EQ(reporter.Text(row.portRows.at(DiskKey(1)), kColumnVid), QStringLiteral("AAAA"));
        EXPECT_EQ(reporter.Text(row.portRows.at(DiskKey(2)), kColumnVid), QStringLiteral("BBBB"));
        EXPECT_EQ(reporter.Text(row.portRows.at(DiskKey(3)), kColumnVid), QStringLiteral("CCCC"));
        ExpectOnlyRows(reporter, used);
    }
}

// A table saved by hand or by another version may give two locations one row, or
// rows outside the list; and a device whose two halves were not merged has two
// ports at one location. Every port still gets a row of its own, in every mode.
TEST(PortTableTest, NoTwoPortsShareARowInAnyMode)
{
    struct Row {
        const char* name;
        PortTableMode mode;
    };
    const Row rows[] = {
        {"unlocked", PortTableMode::Unlocked},
        {"locked", PortTableMode::Locked},
        {"auto lock, hubs that cannot be walked", PortTableMode::AutoLock},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(SimFarmSpec{});
        ASSERT_TRUE(bench.Ready());
        PortManager& manager = bench.Manager();
        manager.portTableMode = row.mode;
        manager.portTable = {{"A\\1", 0}, {"B\\1", 0}, {"C\\1", -3}, {"D\\1", 1000000}, {"E\\1", 0}};
        const std::map<QString, QString> vidOfKey{
            {DiskKey(1), "0001"}, {DiskKey(2), "0002"}, {DiskKey(3), "0003"},
            {DiskKey(4), "0004"}, {CdKey(0), "0005"},   {DiskKey(5), "0006"},
        };
        bench.AddHandPort(DiskKey(1), QStringLiteral("A\\1"), vidOfKey.at(DiskKey(1)));
        bench.AddHandPort(DiskKey(2), QStringLiteral("B\\1"), vidOfKey.at(DiskKey(2)));
        bench.AddHandPort(DiskKey(3), QStringLiteral("C\\1"), vidOfKey.at(DiskKey(3)));
        bench.AddHandPort(DiskKey(4), QStringLiteral("D\\1"), vidOfKey.at(DiskKey(4)));
        // Both halves of one foreign device.
        bench.AddHandPort(CdKey(0), QStringLiteral("F\\1"), vidOfKey.at(CdKey(0)));
        bench.AddHandPort(DiskKey(5), QStringLiteral("F\\1"), vidOfKey.at(DiskKey(5)));
        bench.AssignAndFill();

        const RecordingReporter& reporter = bench.Reporter();
        std::set<int> used;
        for (const auto& [key, view] : bench.Ports()) {
            EXPECT_GE(view.row, 0) << key.toStdString();
            EXPECT_LT(view.row, reporter.RowCount()) << key.toStdString();
            EXPECT_TRUE(used.insert(view.row).second) << key.toStdString() << " shares row " << view.row;
            EXPECT_EQ(reporter.Text(view.row, kColumnVid), vidOfKey.at(key)) << key.toStdString();
        }
        std::set<int> tableRows;
        for (const auto& [location, tableRow] : manager.portTable) {
            EXPECT_TRUE(tableRows.insert(tableRow).second) << location.toStdString() << " shares row " << tableRow;
            EXPECT_GE(tableRow, 0);
            EXPECT_LT(tableRow, reporter.RowCount());
        }
        EXPECT_EQ(reporter.RowCount(), 16);
    }
}

// Rows given by the table stay; a duplicate or a row outside the list moves to the
// lowest free row (in location order), and a new location takes the lowest free row,
// which is the next number while the rows are 0 ... n-1.
TEST(PortTableTest, LockedTableRepairsDuplicatesAndFillsGaps)
{
    struct Row {
        const char* name;
        std::map<QString, int32_t> saved;
        std::vector<QString> portLocations;
        std::map<QString, int32_t> table;
    };
    const Row rows[] = {
        {"duplicates and stray rows",
         {{"A\\1", 0}, {"B\\1", 0}, {"C\\1", -3}, {"D\\1", 1000000}, {"G\\1", 2}},
         {"E\\1"},
         {{"A\\1", 0}, {"B\\1", 1}, {"C\\1", 3}, {"D\\1", 4}, {"G\\1", 2}, {"E\\1", 5}}},
        {"a gap before a kept row",
         {{"A\\1", 0}, {"B\\1", 2}},
         {"A\\1", "B\\1", "C\\1", "D\\1"},
         {{"A\\1", 0}, {"B\\1", 2}, {"C\\1", 1}, {"D\\1", 3}}},
        {"dense rows: the next number",
         {{"A\\1", 0}, {"B\\1", 1}},
         {"C\\1", "D\\1"},
         {{"A\\1", 0}, {"B\\1", 1}, {"C\\1", 2}, {"D\\1", 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(SimFarmSpec{});
        ASSERT_TRUE(bench.Ready());
        PortManager& manager = bench.Manager();
        manager.portTableMode = PortTableMode::Locked;
        manager.portTable = row.saved;
        int number = 0;
        for (const QString& location : row.portLocations)
            bench.AddHandPort(DiskKey(number++), location);
        bench.AssignAndFill();
        EXPECT_EQ(manager.portTable, row.table);
        std::set<int> used;
        for (const auto& [key, view] : bench.Ports())
            EXPECT_TRUE(used.insert(view.row).second) << key.toStdString();
    }
}

// A 4-port hub below a root hub, one device on its port 3: the hub's four ports get
// rows 0-3 by location text and the device sits in row 2.
TEST(PortTableTest, AutoLockGivesEveryPortOfTheDevicesHubARow)
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 2), Hub("hub4", "root", 1, 4)};
    farm.devices = {Chip("dev", SimChipModel::KV2208, "hub4", 3, 0x2208)};
    Bench bench(farm);
    ASSERT_TRUE(bench.Ready());
    bench.Manager().portTableMode = PortTableMode::AutoLock;
    bench.Refresh();

    const std::map<QString, int32_t> table = bench.Manager().portTable;
    ASSERT_EQ(table.size(), 4u);
    const QString deviceLocation = [&] {
        PortLock lock;
        return bench.Manager().Ports(lock).begin()->second->locationText;
    }();
    ASSERT_TRUE(deviceLocation.endsWith(QStringLiteral("\\3")));
    const QString hubId = deviceLocation.chopped(2);
    for (int port = 1; port <= 4; ++port)
        EXPECT_EQ(table.at(hubId + QStringLiteral("\\%1").arg(port)), port - 1) << port;
    const auto ports = bench.Ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports.begin()->second.row, 2);
    EXPECT_EQ(bench.Reporter().Text(2, kColumnPid), QStringLiteral("2208"));
    ExpectOnlyRows(bench.Reporter(), {2});
    EXPECT_EQ(bench.Reporter().RowCount(), 16);
}

// ---- texts and colours ---------------------------------------------------------------

TEST(PortTableTest, RowsShowStatusAndCapacityColoursAndTexts)
{
    struct Row {
        const char* name;
        QString status;
        uint64_t diskBytes;
        QString cardText; // a card controller's text
        CellStyle statusStyle;
        CellStyle capacityStyle;
        QString capacityText;
    };
    const uint64_t gib = kGiB;
    const Row rows[] = {
        {"pass, 16 GiB", "Pass", 16 * gib, {}, kPassStyle, {0x13458B, false, 0}, "16.00 G"},
        {"fail, 15.9 GB", "Fail", 15900000256ull, {}, kFailStyle, {0x13458B, false, 0}, "14.81 G"},
        {"ready, 32 GiB", "Ready", 32 * gib, {}, kDefaultStyle, {0x00A5FF, false, 0}, "32.00 G"},
        {"64 GiB", "Ready", 64 * gib, {}, kDefaultStyle, {0xFF0000, false, 0}, "64.00 G"},
        {"128 GiB", "No Disk", 128 * gib, {}, kDefaultStyle, {0x00FF00, false, 0}, "128.00 G"},
        {"20 GB", "Ready", 20 * kGB, {}, kDefaultStyle, kDefaultStyle, "18.63 G"},
        {"just below 0.9 x 16 GiB", "Ready", 15461882265ull, {}, kDefaultStyle, kDefaultStyle, "14.40 G"},
        {"card text", "Ready", 32 * gib, "SD1 29.72G", kDefaultStyle, {0x00A5FF, false, 0}, "SD1 29.72G"},
    };
    Bench bench(SimFarmSpec{});
    ASSERT_TRUE(bench.Ready());
    int number = 0;
    for (const Row& row : rows) {
        DevicePort* port = bench.AddHandPort(DiskKey(number), QStringLiteral("H\\%1").arg(number));
        ++number;
        PortLock lock;
        port->statusText = row.status;
        port->diskBytes = row.diskBytes;
        port->vidText = QStringLiteral("6E4B");
        port->pidText = QStringLiteral("6C2F");
        port->serialText = QStringLiteral("SN%1").arg(number);
        port->firmwareText = QStringLiteral("2.1.0.0");
        port->usbText = QStringLiteral("USB 3.0");
        port->channel.modeText = QStringLiteral("Flash");
        if (!row.cardText.isEmpty()) {
            port->channel.family = ChipFamily::FlashCard;
            port->channel.cardText = row.cardText;
        }
    }
    bench.AssignAndFill();
    const RecordingReporter& reporter = bench.Reporter();
    const auto ports = bench.Ports();
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const int r = ports.at(DiskKey(int(i))).row;
        EXPECT_EQ(reporter.Text(r, kColumnStatus), row.status);
        EXPECT_EQ(reporter.Style(r, kColumnStatus), row.statusStyle);
        EXPECT_EQ(reporter.Style(r, kColumnCapacity), row.capacityStyle);
        EXPECT_EQ(reporter.Text(r, kColumnCapacity), row.capacityText);
        EXPECT_EQ(reporter.Text(r, kColumnVid), QStringLiteral("6E4B"));
        EXPECT_EQ(reporter.Text(r, kColumnPid), QStringLiteral("6C2F"));
        EXPECT_EQ(reporter.Text(r, kColumnSerial), QStringLiteral("SN%1").arg(i + 1));
        EXPECT_EQ(reporter.Text(r, kColumnFirmware), QStringLiteral("2.1.0.0"));
        EXPECT_EQ(reporter.Text(r, kColumnMode), QStringLiteral("Flash"));
        EXPECT_EQ(reporter.Text(r, kColumnUsb), QStringLiteral("USB 3.0"));
        EXPECT_EQ(reporter.Style(r, kColumnVid), kDefaultStyle);
    }
}

TEST(PortTableTest, IsCapacityInRangeHasStrictBounds)
{
    SimFarmSpec farm;
    Bench bench(farm);
    ASSERT_TRUE(bench.Ready());
    DevicePort* port = bench.AddHandPort(DiskKey(1), QStringLiteral("H\\1"));
    PortLock lock;
    const struct {
        uint64_t bytes;
        bool in16GiB;
    } rows[] = {
        // The bounds are 15461882265.6 and 18897856102.4 bytes.
        {uint64_t(14.9 * double(kGiB)), true},
        {15461882265ull, false},
        {15461882266ull, true},
        {18897856102ull, true},
        {18897856103ull, false},
        {0, false},
    };
    for (const auto& row : rows) {
        port->diskBytes = row.bytes;
        EXPECT_EQ(IsCapacityInRange(*port, 16 * kGiB), row.in16GiB) << row.bytes;
    }
}

// What a run wrote into a row survives the rebuild of an arrival scan: the status
// and the kept columns come back from the list; columns 2-7 stay as shown.
TEST(PortTableTest, ResetAndFillKeepWhatTheListShowed)
{
    Bench bench(SimFarmSpec{});
    ASSERT_TRUE(bench.Ready());
    DevicePort* port = bench.AddHandPort(DiskKey(1), QStringLiteral("H\\1"), QStringLiteral("6E4B"));
    {
        PortLock lock;
        port->statusText = QStringLiteral("Ready");
        port->serialText = QStringLiteral("OLD");
        port->diskBytes = 32 * kGiB;
    }
    bench.AssignAndFill();
    const int row = bench.Ports().at(DiskKey(1)).row;
    // What a run leaves in the row.
    ReportQueue& report = bench.Report();
    const std::map<int, QString> runTexts{
        {kColumnStatus, "Pass"},         {kColumnSerial, "NEW0001"},    {kColumnRecovery, "R"},
        {kColumnIso, "I"},               {kColumnUpdateFirmware, "Finished"}, {kColumnPartition, "P"},
        {kColumnFormat, "F"},            {kColumnRwTest, "T"},          {kColumnCopyFiles, "C15"},
        {kColumnCopyResult, "C16"},
    };
    for (const auto& [column, text] : runTexts)
        report.SetCellText(row, column, text);
    report.Deliver();

    {
        PortLock lock;
        ResetPortRows(bench.Manager(), lock);
        EXPECT_EQ(port->statusText, QStringLiteral("Pass"));
        const std::array<QString, kKeptColumnCount> kept{"6E4B", "", "NEW0001", "--", "32.00 G", "",
                                                         "Finished", "P", "F", "T", "I", "R", "C15", "C16"};
        EXPECT_EQ(port->keptColumnTexts, kept);
        port->serialText = QStringLiteral("CHANGED"); // the kept text wins until a full scan
    }
    bench.AssignAndFill();
    const RecordingReporter& reporter = bench.Reporter();
    for (const auto& [column, text] : runTexts)
        EXPECT_EQ(reporter.Text(row, column), text) << column;
    EXPECT_EQ(reporter.Style(row, kColumnStatus), kPassStyle);
    EXPECT_EQ(reporter.Style(row, kColumnCapacity), (CellStyle{0x00A5FF, false, 0}));
}

// ---- device information ----------------------------------------------------------------

SimFarmSpec OneDeviceFarm(SimChipModel model)
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 4)};
    SimDeviceSpec device = Chip("dev", model, "root", 1, 0x2208);
    if (model == SimChipModel::KV2208Gen2)
        device.versionWord = 0x03010203;
    if (model == SimChipModel::KV2301)
        device.cardSlots[0] = {2, 1, 1000000, 512};
    farm.devices = {device};
    return farm;
}

QString SerialShown(Bench& bench)
{
    const auto ports = bench.Ports();
    EXPECT_EQ(ports.size(), 1u);
    return ports.empty() ? QString() : bench.Reporter().Text(ports.begin()->second.row, kColumnSerial);
}

// The serial is a string descriptor in a 100-byte block: it ends at its length byte,
// never past the block and never inside a character.
TEST(PortTableTest, SerialEndsAtTheDescriptorLengthInsideTheBlock)
{
    const QString longText = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    struct Row {
        const char* name;
        QString text;
        std::optional<uint8_t> length;
        QString shown;
    };
    const Row rows[] = {
        {"whole descriptor", "SER1234", std::nullopt, "SER1234"},
        {"odd length ends on a whole character", "SER1234", 15, "SER123"},
        {"length beyond the block", longText, 0xFE, longText.left(49)},
        {"length 1", "SER1234", 1, ""},
        {"zero inside", QStringLiteral("AB") + QChar(0) + QStringLiteral("CD"), std::nullopt, "AB"},
    };
    Bench bench(OneDeviceFarm(SimChipModel::KV2208));
    ASSERT_TRUE(bench.Ready());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bench.WriteMemory(QStringLiteral("dev"), kSerialAddress, StringDescriptor(row.text, row.length));
        bench.Refresh();
        EXPECT_EQ(SerialShown(bench), row.shown);
    }
}

// The reconnect tag in bytes 2-3 of a word is cleared by writing the word back; when
// the read fails there is nothing to write back, and nothing is written.
TEST(PortTableTest, TagWordsAreWrittenBackOnlyAfterTheyWereRead)
{
    struct Row {
        const char* name;
        SimChipModel model;
        bool reconnecting;
        uint32_t tagAddress;
        bool readFails;
        std::vector<uint8_t> after;
    };
    const uint32_t gen2Word2 = ParameterWordAddress(2, true, ChipFamily::Bridge2208, true);
    const uint32_t word2 = ParameterWordAddress(2, true, ChipFamily::Bridge2208, false);
    const std::vector<uint8_t> tagged{0x11, 0x22, 0x33, 0x44};
    const std::vector<uint8_t> cleared{0x11, 0x22, 0x00, 0x00};
    const Row rows[] = {
        {"2208, reconnecting", SimChipModel::KV2208, true, word2, false, cleared},
        {"2208 gen2, reconnecting", SimChipModel::KV2208Gen2, true, gen2Word2, false, cleared},
        {"2208 gen2, reconnecting, read fails", SimChipModel::KV2208Gen2, true, gen2Word2, true, tagged},
        {"2208, not reconnecting", SimChipModel::KV2208, false, word2, false, tagged},
        {"card controller", SimChipModel::KV2301, false, kCardTagAddress, false, cleared},
        {"card controller, read fails", SimChipModel::KV2301, false, kCardTagAddress, true, tagged},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(OneDeviceFarm(row.model));
        ASSERT_TRUE(bench.Ready());
        bench.Settings().reconnecting = row.reconnecting;
        bench.WriteMemory(QStringLiteral("dev"), row.tagAddress, tagged);
        if (row.readFails)
            bench.Commands().FailReadsAt(row.tagAddress);
        bench.Refresh();
        bench.Commands().FailReadsAt(std::nullopt);
        EXPECT_EQ(bench.ReadMemory(QStringLiteral("dev"), row.tagAddress, 4), row.after);
        if (row.readFails) {
            EXPECT_EQ(bench.Commands().WritesAt(row.tagAddress), 0);
        }
    }
}

// The index counter hands out 1 ... 0xFFFE: after 0xFFFE comes 1, never 0xFFFF (which
// reads as "no index") or 0 (which the device takes as "none given").
TEST(PortTableTest, PortIndexCounterSkipsZeroAndFFFF)
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 4)};
    farm.devices = {Chip("first", SimChipModel::KV2208, "root", 1, 0x2208),
                    Chip("second", SimChipModel::KV2208, "root", 2, 0x2209)};
    Bench bench(farm);
    ASSERT_TRUE(bench.Ready());
    bench.Manager().portIndexCounter = 0xFFFE;
    bench.Refresh();
    EXPECT_EQ(bench.ChipIndex(QStringLiteral("first")), 1);
    EXPECT_EQ(bench.ChipIndex(QStringLiteral("second")), 2);
    const auto ports = bench.Ports();
    EXPECT_EQ(ports.at(bench.Host().DiskKey(QStringLiteral("first"))).portIndex, 1);
    EXPECT_EQ(ports.at(bench.Host().DiskKey(QStringLiteral("second"))).portIndex, 2);
    EXPECT_EQ(bench.Manager().portIndexCounter, 2);
}

// A device answering 0xFFFF holds no index: it gets a new one instead of being
// merged away into a port that never read one (a foreign disk's -1).
TEST(PortTableTest, DeviceAnsweringFFFFGetsANewIndexInsteadOfMerging)
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 4)};
    SimDeviceSpec foreign = Chip("foreign", SimChipModel::KV2208, "root", 1, 0x5581);
    foreign.kind = SimDeviceKind::ForeignUsbDisk;
    foreign.vendorId = 0x0781;
    farm.devices = {foreign, Chip("dev", SimChipModel::KV2208, "root", 2, 0x2208)};
    Bench bench(farm);
    ASSERT_TRUE(bench.Ready());
    {
        DeviceChannel channel = bench.ChannelOf(QStringLiteral("dev"));
        ASSERT_TRUE(channel.WriteWordValue(-1));
    }
    SimHost& host = bench.Host();
    // As arrivals: no index is cleared first.
    bench.Refresh(ScanEvent::Arrival, bench.InterfacePathOf(host.DiskKey(QStringLiteral("foreign"))));
    bench.Refresh(ScanEvent::Arrival, bench.InterfacePathOf(host.DiskKey(QStringLiteral("dev"))));

    const auto ports = bench.Ports();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports.at(host.DiskKey(QStringLiteral("foreign"))).portIndex, kNoPortIndex);
    EXPECT_EQ(ports.at(host.DiskKey(QStringLiteral("dev"))).portIndex, 1);
    EXPECT_EQ(bench.ChipIndex(QStringLiteral("dev")), 1);
}

// Two CD-ROM units whose devices kept the same index: reading the first one merges it
// with the second, which comes after it in the pass and is gone when the pass gets there.
TEST(PortTableTest, InfoPassSkipsPortsThatAMergeDeleted)
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 4)};
    SimDeviceSpec x = Chip("x", SimChipModel::KV2208, "root", 1, 0x2208);
    x.cdromBytes = 1 << 20;
    SimDeviceSpec y = Chip("y", SimChipModel::KV2208, "root", 2, 0x2209);
    y.cdromBytes = 1 << 20;
    farm.devices = {x, y};
    Bench bench(farm);
    ASSERT_TRUE(bench.Ready());
    SimHost& host = bench.Host();
    for (const char* name : {"x", "y"}) {
        DeviceChannel channel = bench.ChannelOf(QString::fromLatin1(name));
        ASSERT_TRUE(channel.WriteWordValue(7));
    }
    const QString xCdrom = host.CdromKey(QStringLiteral("x"));
    const QString yCdrom = host.CdromKey(QStringLiteral("y"));
    ASSERT_LT(xCdrom, yCdrom);
    bench.Refresh(ScanEvent::Arrival, bench.InterfacePathOf(yCdrom));
    ASSERT_EQ(bench.Ports().count(yCdrom), 1u);
    bench.Reporter().ClearLog();
    bench.Refresh(ScanEvent::Arrival, bench.InterfacePathOf(xCdrom));

    const auto ports = bench.Ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports.begin()->first, xCdrom);
    EXPECT_EQ(ports.begin()->second.portIndex, 7);
    EXPECT_EQ(bench.Reporter().ProgressSteps(), (std::vector<int>{0, 0, 50, 100}));
}

// The disk half of a device takes its CD-ROM half's row, index and flash facts, keeps
// its own capacity, and the CD-ROM port goes.
TEST(PortTableTest, MergedBridgeDeviceKeepsItsDiskCapacity)
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 4)};
    SimDeviceSpec device = Chip("dev", SimChipModel::KV2208, "root", 1, 0x2208);
    device.diskBytes = 32 * kGiB;
    device.cdromBytes = 1 << 20;
    farm.devices = {device};
    Bench bench(farm);
    ASSERT_TRUE(bench.Ready());
    bench.Refresh();
    const auto ports = bench.Ports();
    ASSERT_EQ(ports.size(), 1u);
    const Bench::PortView& port = ports.begin()->second;
    EXPECT_EQ(port.key, bench.Host().DiskKey(QStringLiteral("dev")));
    EXPECT_EQ(port.diskBytes, 32 * kGiB);
    EXPECT_EQ(port.portIndex, 1);
    EXPECT_EQ(port.flashPartName, QStringLiteral("W25Q64"));
    EXPECT_EQ(port.spiChunk, 512);
    EXPECT_EQ(bench.ChipIndex(QStringLiteral("dev")), 1);
    EXPECT_EQ(bench.Reporter().Text(port.row, kColumnCapacity), QStringLiteral("32.00 G"));
    EXPECT_EQ(bench.Reporter().Style(port.row, kColumnCapacity), (CellStyle{0x00A5FF, false, 0}));
    EXPECT_EQ(bench.Reporter().ThreadChoices(), 1);
}

// A worker's rescan reads a device with no lock held: it never merges with or deletes
// another port, and takes a new index from the same counter.
TEST(PortTableTest, WorkerRescanNeverMergesAndTakesNewIndexesFromTheCounter)
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 4)};
    farm.devices = {Chip("dev", SimChipModel::KV2208, "root", 1, 0x2208),
                    Chip("other", SimChipModel::KV2208, "root", 2, 0x2209)};
    Bench bench(farm);
    ASSERT_TRUE(bench.Ready());
    bench.Refresh();
    PortManager& manager = bench.Manager();
    ASSERT_EQ(manager.portIndexCounter, 2);
    const auto before = bench.Ports();

    // The same device read again under a temporary port: its index is that of its own port.
    auto again = manager.NewPort(bench.Host().DiskKey(QStringLiteral("dev")));
    EXPECT_TRUE(ReadDeviceInfo(manager, *again, bench.Settings(), nullptr));
    EXPECT_EQ(again->portIndex, 1);
    EXPECT_TRUE(again->identified);
    EXPECT_EQ(bench.Ports().size(), before.size());

    // A device that lost its index after a restart gets the next one.
    {
        DeviceChannel channel = bench.ChannelOf(QStringLiteral("other"));
        ASSERT_TRUE(channel.WriteWordValue(0));
    }
    auto restarted = manager.NewPort(bench.Host().DiskKey(QStringLiteral("other")));
    EXPECT_TRUE(ReadDeviceInfo(manager, *restarted, bench.Settings(), nullptr));
    EXPECT_EQ(restarted->portIndex, 3);
    EXPECT_EQ(bench.ChipIndex(QStringLiteral("other")), 3);
    EXPECT_EQ(manager.portIndexCounter, 3);
    const auto after = bench.Ports();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, view] : before)
        EXPECT_EQ(after.at(key).portIndex, view.portIndex) << key.toStdString();
}

// ---- a farm of every kind ----------------------------------------------------------------

// Two external hubs of different kinds below one root hub; bridge chips of both
// generations (one with a CD-ROM unit, one in its boot loader), a base-family chip
// known only by the firmware in its flash, a card controller with a CD-ROM unit, a
// foreign USB disk and a SATA disk.
SimFarmSpec MixedFarm()
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 4), Hub("hubA", "root", 1, 4, 0x05E3, 0x0610),
                 Hub("hubB", "root", 2, 4, 0x2109, 0x2817)};

    SimDeviceSpec sata;
    sata.name = QStringLiteral("sata");
    sata.kind = SimDeviceKind::NonUsbDisk;
    sata.hub.clear();
    sata.diskBytes = 1 << 30;

    SimDeviceSpec k2208 = Chip("k2208", SimChipModel::KV2208, "hubA", 1, 0x2208);
    k2208.bcdUsb = 0x0200;
    k2208.versionWord = 0x02010000;
    k2208.diskBytes = 32 * kGiB;
    k2208.cdromBytes = 1 << 20;

    SimDeviceSpec gen2 = Chip("gen2", SimChipModel::KV2208Gen2, "hubA", 2, 0x2209);
    gen2.versionWord = 0x03010203;
    gen2.diskBytes = 20 * kGB;

    SimDeviceSpec boot = Chip("boot", SimChipModel::KV2208, "hubA", 3, 0x2210);
    boot.mode = 'B';
    boot.speed = 1;
    boot.versionWord = 0x01000002;
    boot.diskBytes = 0;

    SimDeviceSpec k2206 = Chip("k2206", SimChipModel::KV2206, "hubB", 1, 0x2206);
    k2206.bcdUsb = 0x0200;
    k2206.versionWord = 0x01000000;
    k2206.diskBytes = 15900000256ull;

    SimDeviceSpec card = Chip("card", SimChipModel::KV2301, "hubB", 2, 0x2301);
    card.versionWord = 0x01020304;
    card.cardSlots[0] = {2, 1, 1000000, 512};
    card.cardSlots[1] = {1, 2, 2000000, 512};
    card.cdromBytes = 1 << 20;

    SimDeviceSpec foreign = Chip("foreign", SimChipModel::KV2208, "hubB", 3, 0x5581);
    foreign.kind = SimDeviceKind::ForeignUsbDisk;
    foreign.vendorId = 0x0781;
    foreign.diskBytes = 128 * kGiB;

    farm.devices = {sata, k2208, gen2, boot, k2206, card, foreign};
    return farm;
}

constexpr uint32_t kFirmwareId = 0x1234;

// An image in the old layout (no tail): version 1.2.3 with opcode 0x17, VID 0x1D2C,
// PID 0x4B3A and the serial in its descriptor block.
std::vector<uint8_t> OldLayoutFirmware(const QString& serial)
{
    FirmwareImage image;
    image.parameters = {{0x30076, 0x01020317}, {0x30077, kFirmwareId << 8}};
    image.dataBlock.assign(16, 0x5A);
    image.descriptor.assign(384, 0xEE);
    const std::vector<uint8_t> ids{0x2C, 0x1D, 0x3A, 0x4B};
    std::copy(ids.begin(), ids.end(), image.descriptor.begin() + 8);
    const std::vector<uint8_t> serialDescriptor = StringDescriptor(serial);
    std::copy(serialDescriptor.begin(), serialDescriptor.end(), image.descriptor.begin() + 344);
    QString error;
    const auto stream = BuildImageStream(image, &error);
    EXPECT_TRUE(stream) << error.toStdString();
    return stream.value_or(std::vector<uint8_t>{});
}

struct ExpectedRow {
    QString device;
    QString status;
    QString vid;
    QString pid;
    QString serial;
    QString firmware;
    QString capacity;
    QString mode;
    QString usb;
    CellStyle capacityStyle;
};

const std::vector<ExpectedRow>& MixedFarmRows()
{
    static const std::vector<ExpectedRow> rows{
        {"k2208", "Ready", "6E4B", "2208", "K2208-SN", "2.1.0.0", "32.00 G", "Flash", "USB 2.0", {0x00A5FF, false, 0}},
        {"gen2", "Ready", "6E4B", "2209", "GEN2-SN", "3.1.2.3", "18.63 G", "Flash", "USB 3.0", kDefaultStyle},
        {"boot", "No Disk", "6E4B", "2210", "BOOT", "1.0.0.2", "0.00 G", "BootLoader", "USB 1.1", kDefaultStyle},
        // Known by the firmware in its flash: the ids and serial come from the image.
        {"k2206", "Ready", "1D2C", "4B3A", "K2206-FW", "1.2.3", "14.81 G", "Flash", "USB 2.0", {0x13458B, false, 0}},
        {"card", "Ready", "6E4B", "2301", "CARD-SN", "1.2.3.4", "SD1 0.48G + MMC2 0.95G", "Card", "USB 3.0",
         kDefaultStyle},
        {"foreign", "Ready", "0781", "5581", "FOREIGN", "--", "128.00 G", "--", "", {0x00FF00, false, 0}},
    };
    return rows;
}

void ExpectDeviceRow(const RecordingReporter& reporter, int row, const ExpectedRow& expected)
{
    SCOPED_TRACE(expected.device.toStdString() + " in row " + std::to_string(row));
    const std::pair<int, QString> texts[] = {
        {kColumnStatus, expected.status},     {kColumnVid, expected.vid},
        {kColumnPid, expected.pid},           {kColumnSerial, expected.serial},
        {kColumnFirmware, expected.firmware}, {kColumnCapacity, expected.capacity},
        {kColumnMode, expected.mode},         {kColumnUsb, expected.usb},
    };
    for (const auto& [column, text] : texts)
        EXPECT_EQ(reporter.Text(row, column), text) << "column " << column;
    EXPECT_EQ(reporter.Style(row, kColumnCapacity), expected.capacityStyle);
}

struct ModeCase {
    const char* name;
    PortTableMode mode;
    // Rows after the first full scan, by device; after the card controller (a disk
    // and a CD-ROM) has left; after it came back.
    std::map<QString, int> rows;
    std::map<QString, int> rowsWithoutCard;
    std::map<QString, int> rowsAfterReturn;
};

TEST(PortTableFarmTest, ScansArrivalsAndRemovalsGiveTheRowsOfEachMode)
{
    const std::map<QString, int> keyOrder{{"k2208", 0}, {"gen2", 1}, {"boot", 2},
                                          {"k2206", 3}, {"card", 4}, {"foreign", 5}};
    const ModeCase cases[] = {
        {"unlocked", PortTableMode::Unlocked, keyOrder,
         {{"k2208", 0}, {"gen2", 1}, {"boot", 2}, {"k2206", 3}, {"foreign", 4}},
         {{"k2208", 0}, {"gen2", 1}, {"boot", 2}, {"k2206", 3}, {"foreign", 4}, {"card", 5}}},
        // A saved table: the foreign disk's port in row 0, a port no device is on in
        // row 1, the first bridge's port in row 2; the others are appended.
        {"locked", PortTableMode::Locked,
         {{"foreign", 0}, {"k2208", 2}, {"gen2", 3}, {"boot", 4}, {"k2206", 5}, {"card", 6}},
         {{"foreign", 0}, {"k2208", 2}, {"gen2", 3}, {"boot", 4}, {"k2206", 5}},
         {{"foreign", 0}, {"k2208", 2}, {"gen2", 3}, {"boot", 4}, {"k2206", 5}, {"card", 6}}},
        // Every port of both hubs by location text: hubA's id (VID_05E3) sorts first.
        {"auto lock", PortTableMode::AutoLock,
         {{"k2208", 0}, {"gen2", 1}, {"boot", 2}, {"k2206", 4}, {"card", 5}, {"foreign", 6}},
         {{"k2208", 0}, {"gen2", 1}, {"boot", 2}, {"k2206", 4}, {"foreign", 6}},
         {{"k2208", 0}, {"gen2", 1}, {"boot", 2}, {"k2206", 4}, {"card", 5}, {"foreign", 6}}},
    };
    std::map<QString, ExpectedRow> expected;
    for (const ExpectedRow& row : MixedFarmRows())
        expected[row.device] = row;

    for (const ModeCase& mode : cases) {
        SCOPED_TRACE(mode.name);
        Bench bench(MixedFarm());
        ASSERT_TRUE(bench.Ready());
        SimHost& host = bench.Host();
        PortManager& manager = bench.Manager();
        const RecordingReporter& reporter = bench.Reporter();

        // Firmware in memory keeps the serial string descriptors.
        bench.WriteMemory(QStringLiteral("k2208"), kSerialAddress, StringDescriptor(QStringLiteral("K2208-SN")));
        bench.WriteMemory(QStringLiteral("gen2"), kSerialAddressGen2, StringDescriptor(QStringLiteral("GEN2-SN")));
        bench.WriteMemory(QStringLiteral("card"), kSerialAddressCard, StringDescriptor(QStringLiteral("CARD-SN")));
        {
            DeviceChannel channel = bench.ChannelOf(QStringLiteral("k2206"));
            ASSERT_TRUE(channel.WriteSpiFlash(OldLayoutFirmware(QStringLiteral("K2206-FW")), -1));
        }
        bench.Settings().fwVersions = {{int32_t(kFirmwareId), 1, 0}};
        // The keys the device numbers give, in farm order (the SATA disk is disk 0).
        ASSERT_EQ(host.DiskKey(QStringLiteral("k2208")), DiskKey(1));
        ASSERT_EQ(host.DiskKey(QStringLiteral("foreign")), DiskKey(6));
        ASSERT_EQ(host.CdromKey(QStringLiteral("k2208")), CdKey(0));
        ASSERT_EQ(host.CdromKey(QStringLiteral("card")), CdKey(1));

        const auto locationOf = [&](const char* device) {
            const std::vector<SimHostStateEntry> state =
                ReadSimHostState(host.RunFolder(), nullptr).value_or(std::vector<SimHostStateEntry>{});
            for (const SimHostStateEntry& entry : state) {
                if (entry.name == QLatin1String(device))
                    return entry.location;
            }
            return QString();
        };
        manager.portTableMode = mode.mode;
        if (mode.mode == PortTableMode::Locked)
            manager.portTable = {{locationOf("foreign"), 0}, {QStringLiteral("USB\\GONE\\1"), 1}, {locationOf("k2208"), 2}};

        const auto expectRows = [&](const std::map<QString, int>& rows) {
            const auto ports = bench.Ports();
            ASSERT_EQ(ports.size(), rows.size());
            std::set<int> used;
            for (const auto& [device, row] : rows) {
                const QString key = host.DiskKey(device);
                ASSERT_EQ(ports.count(key), 1u) << device.toStdString();
                EXPECT_EQ(ports.at(key).row, row) << device.toStdString();
                used.insert(row);
            }
            ExpectOnlyRows(reporter, used);
            EXPECT_EQ(reporter.ThreadChoices(), int(rows.size()));
            EXPECT_EQ(reporter.PassTotal(), QString());
            EXPECT_FALSE(reporter.ProgressVisible());
        };

        // Start-up: one row per device, the two halves of a device merged into one.
        bench.Refresh();
        expectRows(mode.rows);
        EXPECT_EQ(reporter.RowCount(), 16);
        for (const auto& [device, row] : mode.rows) {
            ExpectDeviceRow(reporter, row, expected.at(device));
            EXPECT_EQ(reporter.Style(row, kColumnStatus), kDefaultStyle);
        }
        // The CD-ROMs went first: 1 and 2; then the bridges in key order. The base
        // family and the foreign disk get none.
        const std::map<QString, int> indexes{{"k2208", 1}, {"card", 2}, {"gen2", 3}, {"boot", 4}, {"k2206", 0}};
        const auto ports = bench.Ports();
        for (const auto& [device, index] : indexes) {
            EXPECT_EQ(bench.ChipIndex(device), index) << device.toStdString();
            EXPECT_EQ(ports.at(host.DiskKey(device)).portIndex, index == 0 ? kNoPortIndex : index)
                << device.toStdString();
        }
        // Identified devices are known to the system by VID and PID alone.
        const std::set<UsbIdPair> identified{
            {0x6E4B, 0x2208}, {0x6E4B, 0x2209}, {0x6E4B, 0x2210}, {0x6E4B, 0x2301}, {0x1D2C, 0x4B3A}};
        EXPECT_EQ(bench.UsbFlagsPairs(), identified);
        for (const UsbIdPair& pair : {UsbIdPair{0x6E4B, 0x2208}, UsbIdPair{0x6E4B, 0x2209}, UsbIdPair{0x6E4B, 0x2210},
                                     UsbIdPair{0x6E4B, 0x2301}, UsbIdPair{0x1D2C, 0x4B3A}, UsbIdPair{0x6E4B, 0x2206},
                                      UsbIdPair{0x0781, 0x5581}})
            EXPECT_EQ(bench.Registry().HasValue(kUsbFlagsKey, IgnoreHwSerNumValueName(pair.first, pair.second)),
                      identified.count(pair) != 0)
                << std::hex << pair.first << ":" << pair.second;

        // A second start-up scan gives the same rows.
        bench.Refresh();
        expectRows(mode.rows);

        // The card controller leaves: its disk and its CD-ROM go.
        const int cardRow = mode.rows.at("card");
        ASSERT_TRUE(host.Unplug(QStringLiteral("card")));
        bench.HandleDeviceEvents();
        expectRows(mode.rowsWithoutCard);
        for (const auto& [device, row] : mode.rowsWithoutCard)
            ExpectDeviceRow(reporter, row, expected.at(device));
        if (mode.mode != PortTableMode::Unlocked) {
            EXPECT_EQ(reporter.Text(cardRow, kColumnVid), QString());
        }

        // A run passes k2208 and leaves its steps' texts.
        const int k2208Row = mode.rowsWithoutCard.at("k2208");
        bench.Report().SetCellText(k2208Row, kColumnStatus, QStringLiteral("Pass"));
        bench.Report().SetCellText(k2208Row, kColumnUpdateFirmware, QStringLiteral("Finished"));
        bench.Report().SetCellText(k2208Row, kColumnSerial, QStringLiteral("BUILT0001"));
        bench.Report().Deliver();

        // The card controller comes back, its two halves as two arrivals that end in
        // one row; the arrivals keep what the run left.
        ASSERT_TRUE(host.Plug(QStringLiteral("card")));
        bench.HandleDeviceEvents();
        expectRows(mode.rowsAfterReturn);
        const int k2208After = mode.rowsAfterReturn.at("k2208");
        EXPECT_EQ(reporter.Text(k2208After, kColumnStatus), QStringLiteral("Pass"));
        EXPECT_EQ(reporter.Style(k2208After, kColumnStatus), kPassStyle);
        EXPECT_EQ(reporter.Text(k2208After, kColumnUpdateFirmware), QStringLiteral("Finished"));
        EXPECT_EQ(reporter.Text(k2208After, kColumnSerial), QStringLiteral("BUILT0001"));
        ExpectDeviceRow(reporter, mode.rowsAfterReturn.at("card"), expected.at("card"));
        EXPECT_EQ(bench.Ports().at(host.DiskKey(QStringLiteral("card"))).portIndex,
                  bench.ChipIndex(QStringLiteral("card")));

        // Refresh: every port shows its own fields again.
        bench.Refresh();
        expectRows(mode.rowsAfterReturn);
        for (const auto& [device, row] : mode.rowsAfterReturn) {
            ExpectDeviceRow(reporter, row, expected.at(device));
            EXPECT_EQ(reporter.Style(row, kColumnStatus), kDefaultStyle);
            EXPECT_EQ(reporter.Text(row, kColumnUpdateFirmware), QString());
        }
    }
}

} // namespace

// A device leaves while its port is still listed, and another device arrives under
// its number, so under the port's key: the port's commands must not reach the newcomer.
TEST(PortTableTest, APortWhoseDeviceLeftDoesNotTalkToTheDeviceNowUnderItsKey)
{
    SimFarmSpec farm;
    farm.hubs = {Hub("root", "", 0, 4)};
    farm.devices = {Chip("gone", SimChipModel::KV2208, "root", 1, 0x2208),
                    Chip("newcomer", SimChipModel::KV2208, "root", 2, 0x2209)};
    Bench bench(farm);
    ASSERT_TRUE(bench.Ready());
    SimHost& host = bench.Host();
    bench.Refresh();
    const QString key = host.DiskKey(QStringLiteral("gone"));
    ASSERT_LT(key, host.DiskKey(QStringLiteral("newcomer")));
    ASSERT_TRUE(host.Unplug(QStringLiteral("gone")));
    ASSERT_TRUE(host.Unplug(QStringLiteral("newcomer")));
    ASSERT_TRUE(host.Plug(QStringLiteral("newcomer")));
    ASSERT_EQ(host.DiskKey(QStringLiteral("newcomer")), key) << "the lowest free number";
    const int newcomerIndex = bench.ChipIndex(QStringLiteral("newcomer"));

    ChipIdentity identity;
    {
        PortLock lock;
        DevicePort* port = bench.Manager().FindPort(lock, key);
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->identified);
        EXPECT_FALSE(port->channel.IdentifyChip(identity));
        EXPECT_FALSE(port->channel.WriteWordValue(int16_t(newcomerIndex + 1)));
    }
    EXPECT_EQ(bench.ChipIndex(QStringLiteral("newcomer")), newcomerIndex) << "the newcomer was not touched";

    // The newcomer's own port, from a scan, talks to it.
    bench.Refresh();
    PortLock lock;
    DevicePort* fresh = bench.Manager().FindPort(lock, key);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->identified);
    EXPECT_TRUE(fresh->channel.IdentifyChip(identity));
}

#include "engine/device/port_table.h"

#include "engine/device/capacity.h"
#include "engine/device/device_image_reader.h"
#include "engine/device/discovery.h"
#include "util/text.h"
#include "util/usb_flags_switch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace zelpro {

namespace {

const QString kModeBootLoader = QStringLiteral("BootLoader");
const QString kModeCard = QStringLiteral("Card");
const QString kModeFlash = QStringLiteral("Flash");
const QString kModeUnknown = QStringLiteral("--");
const QString kCdromKeyMark = QStringLiteral("CDROM");

// ---- device information ---------------------------------------------------------

// The serial string descriptor the firmware keeps in device memory, by the chip's
// identify text (firmware answering only), and the word whose bytes 2-3 hold the
// reconnect tag of the last image write.
enum class TagWord { ParameterWord2IfReconnecting, CardMemoryWord };
struct SerialBlockSource {
    QString identityText;
    TagWord tag;
    uint32_t firstGenerationAddress;
    uint32_t secondGenerationAddress;
    bool cardMode; // the card controller's firmware shows mode "Card"
};
const SerialBlockSource kSerialBlockSources[] = {
    {QStringLiteral("2208"), TagWord::ParameterWord2IfReconnecting, 0x30164, 0x301B4, false},
    {QStringLiteral("QL1"), TagWord::ParameterWord2IfReconnecting, 0x30164, 0x301B4, false},
    {QStringLiteral("QRT1"), TagWord::CardMemoryWord, 0x30664, 0x30664, true},
};
constexpr size_t kSerialBlockBytes = 100;

// A USB string descriptor: byte 0 its length, UTF-16 from byte 2. The text ends at
// that length (never past the block, and on a whole character) or at a zero unit.
QString StringDescriptorText(std::span<const uint8_t> block)
{
    if (block.empty())
        return {};
    const size_t end = std::min<size_t>(block[0], block.size()) & ~size_t(1);
    QString text;
    for (size_t at = 2; at + 2 <= end; at += 2) {
        const char16_t unit = char16_t(block[at] | (block[at + 1] << 8));
        if (unit == 0)
            break;
        text.append(QChar(unit));
    }
    return text;
}

// Clears bytes 2-3 of a tag word, writing it back only when it was read: a failed
// read leaves nothing sensible to write.
template <typename Read, typename Write>
void ClearTagBytes(Read read, Write write)
{
    std::array<uint8_t, 4> word{};
    if (!read(word))
        return;
    word[2] = 0;
    word[3] = 0;
    write(word);
}

// Steps for a firmware that keeps its serial in memory: clears the tag, reads the
// serial. True when the serial block was read.
bool ReadSerialBlock(DevicePort& port, const QString& identityText, const DeviceInfoSettings& settings)
{
    DeviceChannel& channel = port.channel;
    const auto source = std::find_if(std::begin(kSerialBlockSources), std::end(kSerialBlockSources),
                                     [&](const SerialBlockSource& s) { return s.identityText == identityText; });
    if (source == std::end(kSerialBlockSources))
        return false;
    if (source->cardMode)
        channel.modeText = kModeCard;
    switch (source->tag) {
    case TagWord::ParameterWord2IfReconnecting:
        if (settings.reconnecting) {
            ClearTagBytes([&](std::array<uint8_t, 4>& w) { return channel.ReadParameterWord(kTagParameterWord, w, true); },
                          [&](const std::array<uint8_t, 4>& w) {
                              channel.WriteParameterWords(kTagParameterWord, w, true);
                          });
        }
        break;
    case TagWord::CardMemoryWord:
        ClearTagBytes([&](std::array<uint8_t, 4>& w) { return channel.ReadDeviceMemory(kCardTagAddress, w); },
                      [&](const std::array<uint8_t, 4>& w) { channel.WriteDeviceMemory(kCardTagAddress, w); });
        break;
    }
    std::array<uint8_t, kSerialBlockBytes> block{};
    const uint32_t address =
        channel.secondGeneration ? source->secondGenerationAddress : source->firstGenerationAddress;
    if (!channel.ReadDeviceMemory(address, block))
        return false;
    port.serialText = StringDescriptorText(block);
    return true;
}

// The hub's view of the link; when the hub does not know the device, the chip's own.
QString ReadUsbText(PortManager& manager, DevicePort& port)
{
    const QString hubText = UsbSpeedText(GetDeviceUsbSpeed(port, manager.Platform().devices));
    if (hubText != UsbSpeedText(kUsbSpeedNotFound))
        return hubText;
    QString link;
    QString speed;
    return port.channel.ReadUsbLinkStatus(link, speed) ? speed : QString();
}

uint16_t NewPortIndex(PortManager& manager, const PortLock&)
{
    uint16_t next = uint16_t(manager.portIndexCounter + 1);
    if (next < kFirstPortIndex || next > kLastPortIndex)
        next = kFirstPortIndex;
    manager.portIndexCounter = next;
    return next;
}

// The disk half of a device takes over what its CD-ROM half learned (row, index,
// flash and card facts, mode, link). The capacity stays the disk's own, except on
// the card controller, whose capacity is the sum of its cards read by that half.
void TakeOverCdromHalf(DevicePort& port, const DevicePort& cdrom)
{
    DeviceChannel& channel = port.channel;
    const DeviceChannel& from = cdrom.channel;
    port.row = cdrom.row;
    channel.row = cdrom.row;
    port.portIndex = cdrom.portIndex;
    channel.jedecId = from.jedecId;
    channel.shortId = from.shortId;
    channel.flashPartName = from.flashPartName;
    channel.spiOpcodes = from.spiOpcodes;
    channel.spiChunk = from.spiChunk;
    channel.blockSize = from.blockSize;
    channel.isoFlashOffset = from.isoFlashOffset;
    channel.flashPresent = from.flashPresent;
    channel.modeText = from.modeText;
    channel.cardText = from.cardText;
    channel.slotBlocks = from.slotBlocks;
    if (channel.family == ChipFamily::FlashCard)
        port.diskBytes = cdrom.diskBytes;
    port.usbText = cdrom.usbText;
    port.parentInstanceId = cdrom.parentInstanceId;
}

enum class IndexOutcome { Kept, Merged, Deleted };

// Reads the index the device keeps, or gives it a new one. During a scan a known
// index means the port is the second half of a device already seen: the two merge.
IndexOutcome TakePortIndex(PortManager& manager, DevicePort& port, const PortLock* scanLock)
{
    int16_t index = 0;
    if (!port.channel.ReadWordValue(index))
        return IndexOutcome::Kept;
    if (!IsValidPortIndex(index)) {
        uint16_t fresh = 0;
        if (scanLock) {
            fresh = NewPortIndex(manager, *scanLock);
        } else {
            PortLock lock;
            fresh = NewPortIndex(manager, lock);
        }
        port.portIndex = int16_t(fresh);
        port.channel.WriteWordValue(port.portIndex);
        return IndexOutcome::Kept;
    }
    port.portIndex = index;
    if (!scanLock)
        return IndexOutcome::Kept;
    DevicePort* other = FindOtherPortWithSameIndex(manager, *scanLock, port);
    if (!other)
        return IndexOutcome::Kept;
    if (other->Key().contains(kCdromKeyMark)) {
        TakeOverCdromHalf(port, *other);
        manager.DeletePort(*scanLock, QString(other->Key()));
        return IndexOutcome::Merged;
    }
    manager.DeletePort(*scanLock, QString(port.Key()));
    return IndexOutcome::Deleted;
}

std::optional<uint16_t> UsbIdOf(const QString& text)
{
    if (text.isEmpty() || !IsHexString(text, 4))
        return std::nullopt;
    return uint16_t(HexStringToInt(text));
}

// ---- list rows ------------------------------------------------------------------

// keptColumnTexts holds these columns, in this order.
constexpr std::array<int, kKeptColumnCount> kKeptColumns{
    kColumnVid,      kColumnPid,    kColumnSerial,     kColumnFirmware, kColumnCapacity,
    kColumnMode,     kColumnUpdateFirmware, kColumnPartition, kColumnFormat, kColumnRwTest,
    kColumnIso,      kColumnRecovery, kColumnCopyFiles, kColumnCopyResult,
};
// The kept texts of columns 2-7 are the first six; the step columns are written in this order.
constexpr size_t kKeptDeviceColumns = 6;
constexpr std::array<int, 8> kStepColumnOrder{kColumnUpdateFirmware, kColumnPartition, kColumnFormat,
                                              kColumnRwTest,         kColumnRecovery,  kColumnIso,
                                              kColumnCopyFiles,      kColumnCopyResult};

size_t KeptIndexOf(int column)
{
    return size_t(std::find(kKeptColumns.begin(), kKeptColumns.end(), column) - kKeptColumns.begin());
}

struct StatusStyle {
    QString status;
    CellStyle style;
};
const StatusStyle kStatusStyles[] = {
    {kPassText, kPassStyle},
    {kFailText, kFailStyle},
};

struct CapacityColour {
    uint64_t nominalBytes;
    uint32_t colour;
};
constexpr CapacityColour kCapacityColours[] = {
    {16 * kGiB, 0x13458B},
    {32 * kGiB, 0x00A5FF},
    {64 * kGiB, 0xFF0000},
    {128 * kGiB, 0x00FF00},
};

QString CapacityText(const DevicePort& port)
{
    if (port.channel.family == ChipFamily::FlashCard && !port.channel.cardText.isEmpty())
        return port.channel.cardText;
    return QString::asprintf("%.2f G", double(port.diskBytes) / double(kGiB));
}

void ColourCapacityCell(ReportQueue& report, const DevicePort& port)
{
    for (const CapacityColour& entry : kCapacityColours) {
        if (IsCapacityInRange(port, entry.nominalBytes)) {
            report.SetCellStyle(port.row, kColumnCapacity, CellStyle{entry.colour, false, 0});
            break;
        }
    }
}

// Columns 2-7: who the device is, as read from it.
void ShowDeviceColumns(ReportQueue& report, const DevicePort& port)
{
    const int row = port.row;
    report.SetCellText(row, kColumnVid, port.vidText);
    report.SetCellText(row, kColumnPid, port.pidText);
    report.SetCellText(row, kColumnSerial, port.serialText);
    report.SetCellText(row, kColumnFirmware, port.firmwareText);
    report.SetCellText(row, kColumnCapacity, CapacityText(port));
    report.SetCellText(row, kColumnMode, port.channel.modeText);
}

void ShowPort(ReportQueue& report, const DevicePort& port)
{
    const int row = port.row;
    for (const StatusStyle& entry : kStatusStyles) {
        if (port.statusText == entry.status)
            report.SetCellStyle(row, kColumnStatus, entry.style);
    }
    ColourCapacityCell(report, port);

    report.SetCellText(row, kColumnStatus, port.statusText);
    const auto& kept = port.keptColumnTexts;
    if (!kept[KeptIndexOf(kColumnVid)].isEmpty()) {
        for (size_t i = 0; i < kKeptDeviceColumns; ++i)
            report.SetCellText(row, kKeptColumns[i], kept[i]);
    } else {
        ShowDeviceColumns(report, port);
    }
    report.SetCellText(row, kColumnUsb, port.usbText);
    for (int column : kStepColumnOrder)
        report.SetCellText(row, column, kept[KeptIndexOf(column)]);
}

// The list has a row for every table entry and at least the minimum.
int TableListRows(const std::map<QString, int32_t>& table)
{
    return std::max<int>(kMinimumListRows, int(std::min<size_t>(table.size(), size_t(INT32_MAX))));
}

int LowestFreeRow(const std::set<int>& used)
{
    int row = 0;
    for (int taken : used) {
        if (taken > row)
            break;
        if (taken == row)
            ++row;
    }
    return row;
}

// A saved or locked table may give two locations one row, or a row outside the
// list: the first location (in location order) keeps a row, the others move to
// the lowest free rows.
void MakeRowsUnique(std::map<QString, int32_t>& table)
{
    const int listRows = TableListRows(table);
    std::set<int> used;
    std::vector<int32_t*> misplaced;
    for (auto& [location, row] : table) {
        if (row >= 0 && row < listRows && used.insert(row).second)
            continue;
        misplaced.push_back(&row);
    }
    for (int32_t* row : misplaced) {
        *row = LowestFreeRow(used);
        used.insert(*row);
    }
}

// Locations of ports that the table does not hold yet get the lowest free row,
// which is the next number while the rows are 0 ... n-1.
void AppendNewLocations(PortManager& manager, const PortLock& lock)
{
    auto& table = manager.portTable;
    std::set<int> used;
    for (const auto& [location, row] : table)
        used.insert(row);
    for (const auto& [key, port] : manager.Ports(lock)) {
        if (table.count(port->locationText) != 0)
            continue;
        const int row = LowestFreeRow(used);
        table.emplace(port->locationText, row);
        used.insert(row);
    }
}

// The first port in key order whose interface path is `interfacePath` (compared
// as device paths); null when none.
DevicePort* PortOfInterface(PortManager& manager, const PortLock& lock, const QString& interfacePath)
{
    const QString wanted = platform::device_ids::NormalizeDevicePath(interfacePath);
    if (wanted.isEmpty())
        return nullptr;
    for (const auto& [key, port] : manager.Ports(lock)) {
        if (platform::device_ids::NormalizeDevicePath(port->interfacePath) == wanted)
            return port.get();
    }
    return nullptr;
}

void RemovePortOfInterface(PortManager& manager, const PortLock& lock, const QString& interfacePath)
{
    if (DevicePort* port = PortOfInterface(manager, lock, interfacePath))
        manager.DeletePort(lock, QString(port->Key()));
}

} // namespace

QString UsbSpeedText(int speedCode)
{
    static const std::array<QString, 5> kTexts{
        QStringLiteral("Not Connected"), QStringLiteral("USB 1.0"), QStringLiteral("USB 1.1"),
        QStringLiteral("USB 2.0"),       QStringLiteral("USB 3.0"),
    };
    const int index = speedCode + 1;
    return index >= 0 && size_t(index) < kTexts.size() ? kTexts[size_t(index)] : kTexts[0];
}

bool IsValidPortIndex(int16_t index)
{
    const uint16_t value = uint16_t(index);
    return value >= kFirstPortIndex && value <= kLastPortIndex;
}

void RefreshDevices(ScanEvent event, PortManager& manager, const QString& interfacePath,
                    const DeviceInfoSettings& settings, std::set<UsbIdPair>& usbFlagsPairs)
{
    ReportQueue& report = manager.Report();
    manager.scanInProgress = true;
    report.ShowScanProgress(true);
    report.SetScanProgress(0);
    report.Deliver(); // the bar shows while the devices are asked
    {
        PortLock lock;
        ResetPortRows(manager, lock);
        if (event == ScanEvent::Removal) {
            RemovePortOfInterface(manager, lock, interfacePath);
        } else {
            if (event != ScanEvent::Arrival)
                manager.DeletePorts(lock);
            EnumerateStorageDevices(manager, lock, interfacePath, platform::InterfaceClass::Disk);
            EnumerateStorageDevices(manager, lock, interfacePath, platform::InterfaceClass::CdRom);
            if (event == ScanEvent::Full)
                SendPortCommandToAll(manager, lock);
            ReadAllDeviceInfo(manager, lock, settings, usbFlagsPairs);
        }
        // A scan cut short by the program's end knows too little to renumber the
        // rows or offer fewer threads: what the close stores stays as it was.
        if (!manager.closing) {
            AssignPortRows(manager, lock);
            FillPortRows(manager, lock);
            report.SetThreadCountChoices(int(manager.Ports(lock).size()));
            // The count of the last run goes with the results it counts: a full
            // scan shows the devices' own fields again, a device change keeps them.
            if (event == ScanEvent::Full)
                report.SetPassTotalText(QString());
        }
        manager.scanInProgress = false;
        report.SetScanProgress(100);
        report.ShowScanProgress(false);
    }
    report.Deliver();
}

bool IsInterfaceOfPortOutsideRun(PortManager& manager, const PortLock& lock, const QString& interfacePath)
{
    const QString wanted = platform::device_ids::NormalizeDevicePath(interfacePath);
    for (const auto& [key, port] : manager.Ports(lock)) {
        if (port->claimed)
            continue; // its worker's, and it may be changing it
        if (!wanted.isEmpty() && platform::device_ids::NormalizeDevicePath(port->interfacePath) == wanted)
            return !port->identified || manager.Runs(lock).count(key) == 0;
    }
    return false;
}

bool HeldChangeStillApplies(PortManager& manager, const PortLock& lock, ScanEvent event, const QString& interfacePath)
{
    platform::DeviceTree& tree = manager.Platform().devices;
    if (event == ScanEvent::Removal) {
        // A device the run restarted is back under its port's key and number.
        const DevicePort* port = PortOfInterface(manager, lock, interfacePath);
        if (!port)
            return false;
        const std::optional<uint32_t> number = tree.GetDeviceNumber(port->interfacePath);
        return !number || int64_t(*number) != port->diskNumber;
    }
    if (event == ScanEvent::Arrival) {
        const std::optional<uint32_t> number = tree.GetDeviceNumber(interfacePath);
        return number && !manager.FindPort(lock, PortKeyOfInterfacePath(interfacePath, *number));
    }
    return true;
}

void SendPortCommandToAll(PortManager& manager, const PortLock& lock)
{
    for (const auto& [key, port] : manager.Ports(lock))
        port->channel.WriteWordValue(0);
}

void ReadAllDeviceInfo(PortManager& manager, const PortLock& lock, const DeviceInfoSettings& settings,
                       std::set<UsbIdPair>& usbFlagsPairs)
{
    std::vector<QString> keys;
    for (const auto& [key, port] : manager.Ports(lock))
        keys.push_back(key);
    const int count = int(keys.size());
    for (int i = 0; i < count && !manager.closing; ++i) {
        manager.Report().SetScanProgress(100 * i / count);
        DevicePort* port = manager.FindPort(lock, keys[size_t(i)]);
        if (!port || !ReadDeviceInfo(manager, *port, settings, &lock) || !port->identified)
            continue;
        const std::optional<uint16_t> vendorId = UsbIdOf(port->vidText);
        const std::optional<uint16_t> productId = UsbIdOf(port->pidText);
        if (vendorId && productId)
            SetIgnoreHwSerNum(true, *vendorId, *productId, usbFlagsPairs, manager.Platform().registry);
    }
}

bool ReadDeviceInfo(PortManager& manager, DevicePort& port, const DeviceInfoSettings& settings,
                    const PortLock* scanLock)
{
    if (port.identified)
        return true;
    DeviceChannel& channel = port.channel;
    channel.modeText = kModeBootLoader;

    ChipIdentity identity;
    bool serialBlockRead = false;
    if (channel.IdentifyChip(identity)) {
        port.identified = true;
        channel.imageTailed = true;
        channel.maxTransfer = identity.bootLoader ? 1024 : 512;
        port.firmwareText = FirmwareVersionText(identity.versionWord, 4);
        port.usbText = ReadUsbText(manager, port);
        if (!identity.bootLoader)
            serialBlockRead = ReadSerialBlock(port, identity.text, settings);
    }

    if (channel.family == ChipFamily::FlashCard || channel.family == ChipFamily::Bridge2208) {
        switch (TakePortIndex(manager, port, scanLock)) {
        case IndexOutcome::Deleted:
            return false;
        case IndexOutcome::Merged:
            return true;
        case IndexOutcome::Kept:
            break;
        }
        channel.flashPresent = channel.QueryDeviceFlag();
        if (channel.flashPresent) {
            channel.IdentifySpiFlash(settings.flashStatusListPath, settings.flashFeatureListPath);
            if (!identity.bootLoader)
                channel.modeText = kModeFlash;
        }
        if (channel.family == ChipFamily::FlashCard)
            channel.ReadCardCapacities(port.diskBytes, settings.displayTotalCapacity);
    }

    // Without a serial from memory the facts come from the firmware stored in flash.
    if (channel.family == ChipFamily::Base
        || (channel.family == ChipFamily::Bridge2208 && channel.modeText == kModeFlash && !serialBlockRead)) {
        std::vector<uint8_t> image;
        if (channel.ReadSpiFlashImage(image) && image.size() >= kDeviceImageReadBytes
            && UpdateFirmwareInfo(port, std::span<const uint8_t>(image).first(kDeviceImageReadBytes),
                                  settings.fwVersions))
            channel.modeText = kModeFlash;
    }

    if (!port.identified)
        channel.modeText = kModeUnknown;
    return true;
}

DevicePort* FindOtherPortWithSameIndex(PortManager& manager, const PortLock& lock, const DevicePort& port)
{
    if (!IsValidPortIndex(port.portIndex))
        return nullptr;
    for (const auto& [key, other] : manager.Ports(lock)) {
        if (other.get() != &port && other->portIndex == port.portIndex)
            return other.get();
    }
    return nullptr;
}

bool FindPortByLocation(PortManager& manager, const PortLock& lock, const QString& locationText)
{
    const auto& ports = manager.Ports(lock);
    return std::any_of(ports.begin(), ports.end(),
                       [&](const auto& entry) { return entry.second->locationText == locationText; });
}

void AssignPortRows(PortManager& manager, const PortLock& lock)
{
    auto& table = manager.portTable;
    switch (manager.portTableMode.load()) {
    case PortTableMode::AutoLock: {
        table.clear();
        for (const auto& [key, port] : manager.Ports(lock)) {
            if (table.count(port->locationText) == 0)
                GetDevicePortLocation(*port, manager, lock);
        }
        int row = 0;
        for (auto& [location, entryRow] : table)
            entryRow = row++;
        break;
    }
    case PortTableMode::Unlocked: {
        std::erase_if(table, [&](const auto& entry) { return !FindPortByLocation(manager, lock, entry.first); });
        std::vector<std::pair<int32_t, QString>> byRow;
        for (const auto& [location, row] : table)
            byRow.emplace_back(row, location);
        std::stable_sort(byRow.begin(), byRow.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        int row = 0;
        for (const auto& [oldRow, location] : byRow)
            table[location] = row++;
        break;
    }
    case PortTableMode::Locked:
        break;
    }
    MakeRowsUnique(table);
    // Also in auto lock: a port whose hub could not be walked still needs a row.
    AppendNewLocations(manager, lock);
}

void ResetPortRows(PortManager& manager, const PortLock& lock)
{
    const ReportQueue& report = manager.Report();
    const int rowCount = report.RowCount();
    for (const auto& [key, port] : manager.Ports(lock)) {
        if (port->row < 0 || port->row >= rowCount)
            continue;
        port->statusText = report.CellText(port->row, kColumnStatus);
        for (size_t i = 0; i < kKeptColumns.size(); ++i)
            port->keptColumnTexts[i] = report.CellText(port->row, kKeptColumns[i]);
    }
}

void FillPortRows(PortManager& manager, const PortLock& lock)
{
    const auto& table = manager.portTable;
    const int tableRows = TableListRows(table);
    std::set<int> taken;
    for (const auto& [location, row] : table) {
        if (row >= 0 && row < tableRows)
            taken.insert(row);
    }
    std::set<int> given;
    int rowCount = tableRows;
    for (const auto& [key, port] : manager.Ports(lock)) {
        const auto entry = table.find(port->locationText);
        int row = kNoRow;
        if (entry != table.end() && entry->second >= 0 && entry->second < tableRows && given.count(entry->second) == 0) {
            row = entry->second;
        } else {
            row = LowestFreeRow(taken);
            taken.insert(row);
        }
        given.insert(row);
        port->row = row;
        port->channel.row = row;
        rowCount = std::max(rowCount, row + 1);
    }

    ReportQueue& report = manager.Report();
    report.ResetRows(rowCount);
    for (const auto& [key, port] : manager.Ports(lock))
        ShowPort(report, *port);
}

void UpdatePortRow(ReportQueue& report, const DevicePort& port)
{
    if (!port.identified)
        return;
    report.SetCellText(port.row, kColumnStatus, port.statusText);
    ShowDeviceColumns(report, port);
    report.SetCellText(port.row, kColumnUsb, port.usbText);
    ColourCapacityCell(report, port);
}

} // namespace zelpro

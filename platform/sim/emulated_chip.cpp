#include "platform/sim/emulated_chip.h"

#include "platform/byte_order.h"
#include "platform/sim/emulated_boot_image.h"
#include "platform/sim/emulated_spi_flash.h"
#include "platform/sim/emulated_state_file.h"

#include <QDir>

#include <algorithm>
#include <mutex>
#include <vector>

namespace zelpro::platform::sim {
namespace {

constexpr uint8_t kBaseOpcode = 0x17; // every chip takes it, whatever runs
constexpr std::array<uint8_t, 4> kCdbSignature{'v', 'x', 'o', 'p'};
constexpr size_t kCdbSignatureAt = 12;
constexpr size_t kCdbBytes = 16;
constexpr uint32_t kShortReturnBytes = 40; // what a status reply cut short by the fault brings back

constexpr uint32_t kMemoryBase = 0x30000;
constexpr uint32_t kParameterBlockAddress = 0x3081C;
constexpr size_t kParameterBlockBytes = 20;
// The firmware puts its USB descriptors right below its parameter words, so that the
// serial string descriptor (element 344, 424 for the second generation) lands at
// 0x30164 / 0x301B4, and for the card controller at 0x30664.
constexpr uint32_t kDescriptorAddress = 0x3000C;
constexpr uint32_t kDescriptorAddressQrt1 = 0x3050C;

constexpr uint32_t kFirmwareWindow = 0x20000; // the firmware sits below the flash's ISO area
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kAreaSectors = 256;
constexpr std::array<uint32_t, 2> kAreaCopySectors{0, 128};
constexpr uint32_t kAreaCopySectorCount = 128;
constexpr int kCardSlots = 4;
constexpr int kBootSlots = 2; // the firmware write puts its copies into slots 0 and 1
constexpr size_t kCardRecordBytes = 10;
constexpr size_t kMediumChunk = 64 * 1024;

constexpr uint8_t kAreaArg2 = 0x02;
constexpr uint8_t kLbaWriteArg = 0x2A;
constexpr uint8_t kLbaReadArg = 0x28;

enum class Direction { None, Out, In };

struct ModelFacts {
    SimChipModel model;
    std::array<uint8_t, 4> bootText;     // identify bytes 1-4 of the boot loader
    std::array<uint8_t, 6> firmwareText; // identify bytes 1-6 of the firmware
    bool cardController;                 // card slots instead of an SPI flash
};

constexpr ModelFacts kModels[] = {
    {SimChipModel::KV2206, {'2', '2', '0', '6'}, {'2', '2', '0', '6', 0, 0}, false},
    {SimChipModel::KV2208, {'Q', 'L', '1', 0}, {'2', '2', '0', '8', 0, 0}, false},
    // The second generation's boot loader gives its number in binary: "2208".
    {SimChipModel::KV2208Gen2, {0, 0, 0x08, 0x22}, {'2', '2', '0', '8', 0, 0}, false},
    {SimChipModel::KV2301, {'Q', 'R', 'T', '1'}, {'Q', 'R', 'T', '1', 0, 0}, true},
};

const ModelFacts& FactsOf(SimChipModel model)
{
    for (const ModelFacts& facts : kModels) {
        if (facts.model == model)
            return facts;
    }
    return kModels[0];
}

// Opcode a read of sub-command 0x01 sends while slot 1 is not set, and whether the
// mode clocks the 24-bit address out after it (mode 1, the id read, does not).
struct SpiReadMode {
    uint8_t defaultOpcode;
    bool sendsAddress;
};
constexpr SpiReadMode kSpiReadModes[] = {
    {spi::kRead, true},
    {spi::kReadJedecId, false},
    {spi::kReadShortId, true},
};

// Speed byte of the link status: "Not Connected", "USB 1.0", "USB 1.1", "USB 2.0", "USB 3.0".
constexpr uint8_t kLinkNotConnected = 0;
constexpr uint8_t kLinkUsb3 = 4;
constexpr uint8_t kLinkBySpeed[] = {1, 2, 3}; // low, full, high
constexpr uint8_t kLinkStateU0 = 0;

// The bytes clocked out to the flash: the opcode, the 24-bit address when there is
// one, then `dataLength` bytes (zero until the caller puts data there).
std::vector<uint8_t> SpiFrame(uint8_t opcode, std::optional<uint32_t> address, size_t dataLength)
{
    const size_t header = address ? 4 : 1;
    std::vector<uint8_t> frame(header + dataLength, 0);
    frame[0] = opcode;
    if (address)
        WriteBe24(frame, 1, *address);
    return frame;
}

uint32_t ParameterAddress(uint32_t key)
{
    return (key & 0xFFFF0000) | ((key & 0xFFFF) * 4);
}

bool HoldsCard(const SimCardSlot& slot)
{
    return slot.type == 1 || slot.type == 2;
}

const QString kFlashFile = QStringLiteral("flash.bin");
const QString kMemoryFile = QStringLiteral("memory.bin");

QString AreaFile(int slot)
{
    return QStringLiteral("area%1.bin").arg(slot);
}

PassThroughResult Failure(PassThroughError error)
{
    return PassThroughResult{false, 0, error};
}

} // namespace

struct EmulatedChip::State {
    enum class Restart { None, Full, KeepingParameters };

    // One request as it reaches the chip.
    struct Command {
        std::span<const uint8_t> cdb;
        std::span<uint8_t> data; // DataTransferLength bytes at offset 68
    };
    struct Reply {
        uint32_t dataIn = 0; // bytes returned at offset 68
        Restart restart = Restart::None;
    };
    using Handler = bool (State::*)(const Command&, Reply&);

    // What each sub-command takes. A request whose direction or length does not fit
    // is refused like an unknown command.
    struct Rule {
        uint8_t sub = 0;
        Direction direction = Direction::None;
        uint32_t length = 0;       // exact data length; 0 with a direction: 1 to 65536
        bool statusReply = false;  // the caller checks that the header came back
        bool cardOnly = false;     // the card controller alone knows it
        bool firmwareOnly = false; // the boot loader does not present the medium
        Handler handler = nullptr;
    };
    static const Rule kRules[];

    State(const SimDeviceSpec& deviceSpec, const QString& folder, ChipHost& chipHost, Clock& chipClock);

    PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength,
                              Restart& restart);
    std::optional<Command> Decode(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) const;
    const Rule* Accepts(const Command& command, uint8_t dataIn) const;

    // Boot: what runs, what it answers to, what the memory holds.
    void PowerOn();
    void Reboot(Restart kind);
    std::optional<BootImage> FindBootImage() const;
    void Run(const std::optional<BootImage>& image);
    void LoadIntoMemory(const BootImage& image);

    bool HasFlash() const { return flash != nullptr; }
    bool HoldsCardIn(uint32_t slot) const { return slot < kCardSlots && HoldsCard(spec.cardSlots[slot]); }
    uint8_t Slot(size_t index, uint8_t unset) const { return spiSlots[index].value_or(unset); }
    bool SpiTransact(std::span<const uint8_t> mosi, std::span<uint8_t> miso);
    bool SpiWriteEnable();
    bool MemoryRange(uint32_t address, size_t length) const;
    bool WriteMemoryClipped(uint32_t address, std::span<const uint8_t> bytes);
    uint64_t SlotMediumOffset(uint32_t slot) const;
    bool ZeroMedium(uint64_t offset, uint64_t length);

    bool SpiWrite(const Command&, Reply&);
    bool SpiRead(const Command&, Reply&);
    bool SpiChipErase(const Command&, Reply&);
    bool SetSpiOpcode(const Command&, Reply&);
    bool DeviceFlag(const Command&, Reply&);
    bool MemoryWrite(const Command&, Reply&);
    bool MemoryRead(const Command&, Reply&);
    bool RestartChip(const Command&, Reply&);
    bool LinkStatus(const Command&, Reply&);
    bool RestartAfterParameters(const Command&, Reply&);
    bool Identify(const Command&, Reply&);
    bool ReadWord(const Command&, Reply&);
    bool WriteWord(const Command&, Reply&);
    bool BootLoaderStep(const Command&, Reply&);
    bool AreaWrite(const Command&, Reply&);
    bool AreaRead(const Command&, Reply&);
    bool SlotState(const Command&, Reply&);
    bool CardCapacities(const Command&, Reply&);
    bool LbaWrite(const Command&, Reply&);
    bool LbaRead(const Command&, Reply&);
    bool EraseSlot(const Command&, Reply&);
    std::optional<uint32_t> AreaSector(const Command& command) const;
    struct LbaRange {
        uint64_t offset = 0; // bytes into the medium
        uint64_t bytes = 0;  // the whole blocks the count names
    };
    std::optional<LbaRange> LbaBlocks(const Command& command, uint8_t arg2) const;

    mutable std::mutex mutex;
    const SimDeviceSpec spec;
    const ModelFacts& facts;
    const QString folder;
    ChipHost& host;
    Clock& clock;
    std::unique_ptr<EmulatedSpiFlash> flash;
    StateFile memory;
    std::array<StateFile, kCardSlots> areas;
    QString stateError;

    char mode = 'B';
    std::optional<uint8_t> firmwareOpcode;
    std::optional<BootImage> booted; // the image of the last boot, also while the boot loader runs
    uint32_t versionWord = 0;
    uint16_t portIndex = 0;
    std::array<std::optional<uint8_t>, kSpiOpcodeSlots> spiSlots{};
    SimFaults faults; // counters run down as the faults fire
    bool leftBus = false;
};

const EmulatedChip::State::Rule EmulatedChip::State::kRules[] = {
    // Page programs are judged by the call alone, but the write-status write of the
    // protection clearing goes through 0x00 too and is judged by its status.
    {.sub = 0x00, .direction = Direction::Out, .statusReply = true, .handler = &State::SpiWrite},
    {.sub = 0x01, .direction = Direction::In, .handler = &State::SpiRead},
    {.sub = 0x02, .handler = &State::SpiChipErase},
    {.sub = 0x05, .statusReply = true, .handler = &State::SetSpiOpcode},
    {.sub = 0x06, .direction = Direction::In, .length = 1, .statusReply = true, .handler = &State::DeviceFlag},
    {.sub = 0x20, .direction = Direction::Out, .handler = &State::MemoryWrite},
    {.sub = 0x21, .direction = Direction::In, .handler = &State::MemoryRead},
    {.sub = 0x30, .statusReply = true, .handler = &State::RestartChip},
    {.sub = 0x31, .direction = Direction::In, .length = 2, .statusReply = true, .handler = &State::LinkStatus},
    {.sub = 0x33, .statusReply = true, .handler = &State::RestartAfterParameters},
    {.sub = 0x34, .direction = Direction::In, .length = 13, .statusReply = true, .handler = &State::Identify},
    {.sub = 0x36, .direction = Direction::In, .length = 2, .statusReply = true, .handler = &State::ReadWord},
    {.sub = 0x37, .direction = Direction::In, .length = 1, .statusReply = true, .handler = &State::WriteWord},
    {.sub = 0x40, .direction = Direction::In, .length = 1, .statusReply = true, .cardOnly = true,
      .handler = &State::BootLoaderStep},
    {.sub = 0x41, .direction = Direction::In, .length = 1, .statusReply = true, .cardOnly = true,
      .handler = &State::BootLoaderStep},
    {.sub = 0x42, .direction = Direction::Out, .length = kSectorBytes, .cardOnly = true, .handler = &State::AreaWrite},
    {.sub = 0x43, .direction = Direction::In, .length = kSectorBytes, .cardOnly = true, .handler = &State::AreaRead},
    {.sub = 0x44, .direction = Direction::In, .length = 1, .statusReply = true, .cardOnly = true,
      .handler = &State::SlotState},
    {.sub = 0x46, .direction = Direction::In, .length = 1, .statusReply = true, .cardOnly = true,
      .handler = &State::SlotState},
    {.sub = 0x47, .direction = Direction::In, .length = kCardSlots * kCardRecordBytes, .statusReply = true,
     .cardOnly = true,
      .handler = &State::CardCapacities},
    {.sub = 0x48, .direction = Direction::Out, .cardOnly = true, .firmwareOnly = true, .handler = &State::LbaWrite},
    {.sub = 0x49, .direction = Direction::In, .cardOnly = true, .firmwareOnly = true, .handler = &State::LbaRead},
    {.sub = 0x4A, .cardOnly = true, .firmwareOnly = true, .handler = &State::EraseSlot},
};

EmulatedChip::State::State(const SimDeviceSpec& deviceSpec, const QString& stateFolder, ChipHost& chipHost,
                           Clock& chipClock)
    : spec(deviceSpec), facts(FactsOf(deviceSpec.model)), folder(stateFolder), host(chipHost), clock(chipClock),
      faults(deviceSpec.faults)
{
    if (spec.kind != SimDeviceKind::VendorChip)
        return; // refuses every vendor command; keeps no state
    if (!QDir().mkpath(folder)) {
        stateError = QStringLiteral("cannot create %1").arg(folder);
        return;
    }
    const QDir dir(folder);
    if (!facts.cardController && spec.flash.sizeBytes > 0) {
        flash = std::make_unique<EmulatedSpiFlash>(spec.flash, clock);
        if (!flash->Open(dir.filePath(kFlashFile), &stateError))
            return;
    }
    const QString memoryFile = dir.filePath(kMemoryFile);
    if (!memory.Open(memoryFile, &stateError))
        return;
    if (memory.Size() != spec.memoryBytes && !memory.Resize(spec.memoryBytes)) {
        stateError = QStringLiteral("cannot size %1").arg(memoryFile);
        return;
    }
    if (facts.cardController) {
        for (int slot = 0; slot < kCardSlots; ++slot) {
            if (!areas[size_t(slot)].Open(dir.filePath(AreaFile(slot)), &stateError))
                return;
        }
    }
    PowerOn();
}

// ---- Frame ---------------------------------------------------------------------

PassThroughResult EmulatedChip::State::Execute(PassThroughBuffer buffer, uint32_t inputLength,
                                               uint32_t outputLength, Restart& restart)
{
    restart = Restart::None;
    if (leftBus || !stateError.isEmpty())
        return Failure(PassThroughError::NoDevice);
    const std::optional<Command> command = Decode(buffer, inputLength, outputLength);
    if (!command)
        return Failure(PassThroughError::Rejected);

    if (faults.leaveBusAfterCommands == 0) {
        leftBus = true;
        return Failure(PassThroughError::NoDevice);
    }
    if (faults.leaveBusAfterCommands > 0)
        --faults.leaveBusAfterCommands;
    if (spec.commandLatency.count() > 0)
        clock.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(spec.commandLatency));
    const bool faultsDue = faults.faultsAfterCommands == 0;
    if (!faultsDue)
        --faults.faultsAfterCommands;
    if (faultsDue && faults.failCommands > 0) {
        --faults.failCommands;
        return Failure(PassThroughError::GeneralFailure);
    }
    if (faultsDue && faults.timeoutCommands > 0) {
        --faults.timeoutCommands;
        clock.SleepFor(std::chrono::seconds(ReadLe32(buffer, pt::kTimeOutValue)));
        return Failure(PassThroughError::Timeout);
    }

    const uint8_t dataIn = buffer[pt::kDataIn];
    const Rule* rule = Accepts(*command, dataIn);
    Reply reply;
    if (rule == nullptr || !(this->*rule->handler)(*command, reply))
        return Failure(PassThroughError::GeneralFailure);

    // The reply is on its way; a restart reboots the chip behind it.
    if (reply.restart != Restart::None)
        Reboot(reply.restart);
    restart = reply.restart;
    buffer[pt::kScsiStatus] = 0;
    uint32_t returned = std::min<uint32_t>(outputLength, uint32_t(kPassThroughDataOffset) + reply.dataIn);
    if (faultsDue && rule->statusReply && faults.shortReturns > 0) {
        --faults.shortReturns;
        returned = std::min(returned, kShortReturnBytes);
    }
    return PassThroughResult{true, returned, PassThroughError::None};
}

// The request structure as a driver checks it before anything reaches the device;
// the chip's vendor blocks are all 16 bytes long.
std::optional<EmulatedChip::State::Command> EmulatedChip::State::Decode(PassThroughBuffer buffer,
                                                                        uint32_t inputLength,
                                                                        uint32_t outputLength) const
{
    const std::optional<PassThroughRequest> request = DecodePassThroughRequest(buffer, inputLength, outputLength);
    if (!request || request->cdbLength != kCdbBytes)
        return std::nullopt;
    return Command{buffer.subspan(pt::kCdb, kCdbBytes), buffer.subspan(kPassThroughDataOffset, request->dataLength)};
}

// The rule that takes this command, or nothing when the chip refuses it.
const EmulatedChip::State::Rule* EmulatedChip::State::Accepts(const Command& command, uint8_t dataIn) const
{
    if (spec.kind != SimDeviceKind::VendorChip)
        return nullptr;
    const std::span<const uint8_t> cdb = command.cdb;
    if (!std::equal(kCdbSignature.begin(), kCdbSignature.end(), cdb.begin() + kCdbSignatureAt))
        return nullptr;
    if (cdb[0] != kBaseOpcode && cdb[0] != firmwareOpcode)
        return nullptr;
    const auto rule =
        std::find_if(std::begin(kRules), std::end(kRules), [&](const Rule& r) { return r.sub == cdb[1]; });
    if (rule == std::end(kRules) || (rule->cardOnly && !facts.cardController) || (rule->firmwareOnly && mode != 'F'))
        return nullptr;
    const size_t length = command.data.size();
    const bool lengthFits = rule->length != 0 ? length == rule->length : length > 0;
    const bool fits = rule->direction == Direction::None ? length == 0 && dataIn == 0
                      : rule->direction == Direction::In ? dataIn == 1 && lengthFits
                                                         : dataIn == 0 && lengthFits;
    return fits ? &*rule : nullptr;
}

// ---- Boot ----------------------------------------------------------------------

// Power-on: the farm description says whether the firmware runs; when it runs
// the image in store, that image's descriptors and words are loaded, as at every
// boot, so the device presents the serial its flash holds. The rest of the
// memory is as the last host left it, and the port index starts at 0.
void EmulatedChip::State::PowerOn()
{
    const std::optional<BootImage> image = FindBootImage();
    mode = spec.mode == 'F' ? 'F' : 'B';
    portIndex = 0;
    Run(image);
    if (mode == 'F' && image)
        LoadIntoMemory(*image);
}

// A restart runs the image in store when there is one, else the boot loader. RAM
// starts over; a restart after the parameter block keeps that block and the port
// index word, which the host finds the device by afterwards.
void EmulatedChip::State::Reboot(Restart kind)
{
    std::array<uint8_t, kParameterBlockBytes> block{};
    const bool keepBlock = kind == Restart::KeepingParameters && MemoryRange(kParameterBlockAddress, block.size())
                           && memory.Read(kParameterBlockAddress - kMemoryBase, block);
    if (kind == Restart::Full)
        portIndex = 0;
    const std::optional<BootImage> image = FindBootImage();
    mode = image ? 'F' : 'B';
    Run(image);
    if (!memory.Resize(0) || !memory.Resize(spec.memoryBytes)) {
        stateError = QStringLiteral("cannot clear the memory of %1").arg(folder);
        return;
    }
    if (image)
        LoadIntoMemory(*image);
    if (keepBlock)
        WriteMemoryClipped(kParameterBlockAddress, block);
}

void EmulatedChip::State::Run(const std::optional<BootImage>& image)
{
    spiSlots.fill(std::nullopt);
    booted = image;
    firmwareOpcode = image ? std::optional<uint8_t>(image->opcode) : std::nullopt;
    versionWord = mode == 'F' && image ? image->versionWord : spec.versionWord;
}

// The bridge boots from the start of its SPI flash; the card controller from the
// first copy in the area of slot 0, then slot 1, that holds a runnable image.
std::optional<BootImage> EmulatedChip::State::FindBootImage() const
{
    if (flash) {
        std::vector<uint8_t> bytes(std::min(flash->size(), kFirmwareWindow));
        return flash->ReadArray(0, bytes) ? ReadBootImage(bytes) : std::nullopt;
    }
    if (!facts.cardController)
        return std::nullopt;
    std::vector<uint8_t> bytes(kAreaCopySectorCount * kSectorBytes);
    for (uint32_t slot = 0; slot < kBootSlots; ++slot) {
        if (!HoldsCardIn(slot))
            continue;
        for (const uint32_t sector : kAreaCopySectors) {
            if (!areas[slot].Read(uint64_t(sector) * kSectorBytes, bytes))
                continue;
            if (std::optional<BootImage> image = ReadBootImage(bytes))
                return image;
        }
    }
    return std::nullopt;
}

// The firmware's descriptors and parameter words, where the protocol reads them.
void EmulatedChip::State::LoadIntoMemory(const BootImage& image)
{
    WriteMemoryClipped(image.baseKey == kBaseKeyQrt1 ? kDescriptorAddressQrt1 : kDescriptorAddress, image.descriptor);
    for (const auto& [key, value] : image.parameters) {
        std::array<uint8_t, 4> word{};
        WriteLe32(word, 0, value);
        WriteMemoryClipped(ParameterAddress(key), word);
    }
}

// ---- Helpers -------------------------------------------------------------------

bool EmulatedChip::State::SpiTransact(std::span<const uint8_t> mosi, std::span<uint8_t> miso)
{
    if (!flash) { // nothing on the bus: the line floats
        std::fill(miso.begin(), miso.end(), spi::kIdle);
        return true;
    }
    return flash->Transact(mosi, miso);
}

// Slot 4 says whether the opcode of slot 3 goes out before a write or an erase.
bool EmulatedChip::State::SpiWriteEnable()
{
    if (Slot(4, 1) == 0)
        return true;
    const std::array<uint8_t, 1> mosi{Slot(3, spi::kWriteEnable)};
    std::array<uint8_t, 1> miso{};
    return SpiTransact(mosi, miso);
}

bool EmulatedChip::State::MemoryRange(uint32_t address, size_t length) const
{
    return address >= kMemoryBase && uint64_t(address - kMemoryBase) + length <= spec.memoryBytes;
}

bool EmulatedChip::State::WriteMemoryClipped(uint32_t address, std::span<const uint8_t> bytes)
{
    if (address < kMemoryBase || address - kMemoryBase >= spec.memoryBytes)
        return false;
    const uint64_t room = spec.memoryBytes - (address - kMemoryBase);
    return memory.Write(address - kMemoryBase, bytes.first(size_t(std::min<uint64_t>(room, bytes.size()))));
}

uint64_t EmulatedChip::State::SlotMediumOffset(uint32_t slot) const
{
    uint64_t offset = 0;
    for (uint32_t before = 0; before < slot; ++before) {
        const SimCardSlot& card = spec.cardSlots[before];
        if (HoldsCard(card))
            offset += uint64_t(card.blockCount) * card.blockLength;
    }
    return offset;
}

// Zeroes a range of the medium, leaving pieces that already read zero alone so that
// sparse images stay sparse.
bool EmulatedChip::State::ZeroMedium(uint64_t offset, uint64_t length)
{
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(kMediumChunk, length)));
    const std::vector<uint8_t> zeros(piece.size(), 0);
    for (uint64_t done = 0; done < length; done += piece.size()) {
        const size_t size = size_t(std::min<uint64_t>(piece.size(), length - done));
        if (!host.ReadMedium(offset + done, piece.data(), size))
            return false;
        if (std::any_of(piece.begin(), piece.begin() + ptrdiff_t(size), [](uint8_t b) { return b != 0; })
            && !host.WriteMedium(offset + done, zeros.data(), size))
            return false;
    }
    return true;
}

// ---- SPI flash -----------------------------------------------------------------

// CDB 2-3 length - 1, 4-6 flash address. The transfer ends with the host's data,
// which may be shorter than announced (the last piece of an ISO).
bool EmulatedChip::State::SpiWrite(const Command& command, Reply&)
{
    const uint32_t announced = ReadBe16(command.cdb, 2) + 1;
    const uint32_t address = ReadBe24(command.cdb, 4);
    if (command.data.size() > announced || (flash && flash->Busy()) || !SpiWriteEnable())
        return false;
    std::vector<uint8_t> mosi = SpiFrame(Slot(0, spi::kPageProgram), address, command.data.size());
    std::copy(command.data.begin(), command.data.end(), mosi.end() - ptrdiff_t(command.data.size()));
    std::vector<uint8_t> miso(mosi.size());
    return SpiTransact(mosi, miso);
}

// CDB 2-3 length - 1 (every read carries exactly that), 4-6 address, 7 mode. While an
// erase runs only the status can be read.
bool EmulatedChip::State::SpiRead(const Command& command, Reply& reply)
{
    const uint32_t announced = ReadBe16(command.cdb, 2) + 1;
    const uint32_t address = ReadBe24(command.cdb, 4);
    const uint8_t modeIndex = command.cdb[7];
    if (command.data.size() != announced || modeIndex >= std::size(kSpiReadModes))
        return false;
    const SpiReadMode& readMode = kSpiReadModes[modeIndex];
    const uint8_t opcode = Slot(1, readMode.defaultOpcode);
    if (flash && flash->Busy() && opcode != spi::kReadStatus)
        return false;
    const std::vector<uint8_t> mosi =
        SpiFrame(opcode, readMode.sendsAddress ? std::optional(address) : std::nullopt, command.data.size());
    std::vector<uint8_t> miso(mosi.size());
    if (!SpiTransact(mosi, miso))
        return false;
    std::copy(miso.end() - ptrdiff_t(command.data.size()), miso.end(), command.data.begin());
    reply.dataIn = uint32_t(command.data.size());
    return true;
}

bool EmulatedChip::State::SpiChipErase(const Command&, Reply&)
{
    if ((flash && flash->Busy()) || !SpiWriteEnable())
        return false;
    const std::array<uint8_t, 1> mosi{Slot(0, spi::kChipErase)};
    std::array<uint8_t, 1> miso{};
    return SpiTransact(mosi, miso);
}

// CDB 2 slot, 3 opcode.
bool EmulatedChip::State::SetSpiOpcode(const Command& command, Reply&)
{
    const uint8_t slot = command.cdb[2];
    if (slot >= kSpiOpcodeSlots)
        return false;
    spiSlots[slot] = command.cdb[3];
    return true;
}

bool EmulatedChip::State::DeviceFlag(const Command& command, Reply& reply)
{
    command.data[0] = HasFlash() ? 1 : 0;
    reply.dataIn = 1;
    return true;
}

// ---- Device memory -------------------------------------------------------------

// CDB 2-3 length, 4-7 device address.
bool EmulatedChip::State::MemoryWrite(const Command& command, Reply&)
{
    const uint32_t address = ReadBe32(command.cdb, 4);
    return ReadBe16(command.cdb, 2) == command.data.size() && MemoryRange(address, command.data.size())
           && memory.Write(address - kMemoryBase, command.data);
}

bool EmulatedChip::State::MemoryRead(const Command& command, Reply& reply)
{
    const uint32_t address = ReadBe32(command.cdb, 4);
    if (ReadBe16(command.cdb, 2) != command.data.size() || !MemoryRange(address, command.data.size())
        || !memory.Read(address - kMemoryBase, command.data))
        return false;
    reply.dataIn = uint32_t(command.data.size());
    return true;
}

// ---- Restarts, status, identity ------------------------------------------------

bool EmulatedChip::State::RestartChip(const Command& command, Reply& reply)
{
    if (command.cdb[2] != 0x00 || command.cdb[3] != 0x01)
        return false;
    reply.restart = Restart::Full;
    return true;
}

bool EmulatedChip::State::RestartAfterParameters(const Command& command, Reply& reply)
{
    if (command.cdb[2] != 0x01)
        return false;
    reply.restart = Restart::KeepingParameters;
    return true;
}

bool EmulatedChip::State::LinkStatus(const Command& command, Reply& reply)
{
    uint8_t speed = kLinkNotConnected;
    if (spec.speed >= 0 && size_t(spec.speed) < std::size(kLinkBySpeed))
        speed = kLinkBySpeed[spec.speed];
    if (LinksAtSuperSpeed(spec))
        speed = kLinkUsb3;
    command.data[0] = speed;
    command.data[1] = kLinkStateU0;
    reply.dataIn = 2;
    return true;
}

// 'F': text in bytes 1-6, 16-bit id in 7-8; 'B': text in 1-4, 32-bit id in 5-8;
// the version word in 9-12. Numbers little-endian.
bool EmulatedChip::State::Identify(const Command& command, Reply& reply)
{
    const std::span<uint8_t> d = command.data;
    std::fill(d.begin(), d.end(), uint8_t(0));
    d[0] = uint8_t(mode);
    if (mode == 'F') {
        std::copy(facts.firmwareText.begin(), facts.firmwareText.end(), d.begin() + 1);
        WriteLe16(d, 7, uint16_t(spec.chipId));
    } else {
        std::copy(facts.bootText.begin(), facts.bootText.end(), d.begin() + 1);
        WriteLe32(d, 5, spec.chipId);
    }
    WriteLe32(d, 9, versionWord);
    reply.dataIn = 13;
    return true;
}

bool EmulatedChip::State::ReadWord(const Command& command, Reply& reply)
{
    WriteLe16(command.data, 0, portIndex);
    reply.dataIn = 2;
    return true;
}

// CDB 2-3 the value; the reply byte 0 says it was taken.
bool EmulatedChip::State::WriteWord(const Command& command, Reply& reply)
{
    portIndex = ReadBe16(command.cdb, 2);
    command.data[0] = 0;
    reply.dataIn = 1;
    return true;
}

// Only the boot loader has these steps; the firmware answers 1.
bool EmulatedChip::State::BootLoaderStep(const Command& command, Reply& reply)
{
    command.data[0] = mode == 'B' ? 0 : 1;
    reply.dataIn = 1;
    return true;
}

// ---- Card controller -----------------------------------------------------------

// CDB 2 = 0x02, 3 = 0, 4-6 sector, 7 slot (holding a card).
std::optional<uint32_t> EmulatedChip::State::AreaSector(const Command& command) const
{
    const uint32_t sector = ReadBe24(command.cdb, 4);
    if (command.cdb[2] != kAreaArg2 || command.cdb[3] != 0 || sector >= kAreaSectors || !HoldsCardIn(command.cdb[7]))
        return std::nullopt;
    return sector;
}

bool EmulatedChip::State::AreaWrite(const Command& command, Reply&)
{
    const std::optional<uint32_t> sector = AreaSector(command);
    return sector && areas[command.cdb[7]].Write(uint64_t(*sector) * kSectorBytes, command.data);
}

bool EmulatedChip::State::AreaRead(const Command& command, Reply& reply)
{
    const std::optional<uint32_t> sector = AreaSector(command);
    if (!sector || !areas[command.cdb[7]].Read(uint64_t(*sector) * kSectorBytes, command.data))
        return false;
    reply.dataIn = kSectorBytes;
    return true;
}

// Slot state (0x44) and slot operation (0x46) both answer 1 for a slot holding a card.
bool EmulatedChip::State::SlotState(const Command& command, Reply& reply)
{
    if (command.cdb[2] >= kCardSlots)
        return false;
    command.data[0] = HoldsCardIn(command.cdb[2]) ? 1 : 0;
    reply.dataIn = 1;
    return true;
}

// Four records: type, number, block count and block length (big-endian).
bool EmulatedChip::State::CardCapacities(const Command& command, Reply& reply)
{
    for (size_t slot = 0; slot < kCardSlots; ++slot) {
        const SimCardSlot& card = spec.cardSlots[slot];
        const std::span<uint8_t> record = command.data.subspan(slot * kCardRecordBytes, kCardRecordBytes);
        record[0] = card.type;
        record[1] = card.number;
        WriteBe32(record, 2, card.blockCount);
        WriteBe32(record, 6, card.blockLength);
    }
    reply.dataIn = uint32_t(command.data.size());
    return true;
}

// CDB 2 = 0x2A (write) / 0x28 (read), 3 = 0, 4-7 block address, 8 = 0, 9-10 block
// count: where on the medium the transfer goes, or nothing when the block is malformed.
std::optional<EmulatedChip::State::LbaRange> EmulatedChip::State::LbaBlocks(const Command& command,
                                                                             uint8_t arg2) const
{
    if (command.cdb[2] != arg2 || command.cdb[3] != 0 || command.cdb[8] != 0)
        return std::nullopt;
    return LbaRange{uint64_t(ReadBe32(command.cdb, 4)) * kSectorBytes,
                    uint64_t(ReadBe16(command.cdb, 9)) * kSectorBytes};
}

// The count is the data's whole blocks: the bytes past the last one (the tail of an
// ISO) are dropped.
bool EmulatedChip::State::LbaWrite(const Command& command, Reply&)
{
    const std::optional<LbaRange> range = LbaBlocks(command, kLbaWriteArg);
    return range && command.data.size() / kSectorBytes * kSectorBytes == range->bytes
           && (range->bytes == 0 || host.WriteMedium(range->offset, command.data.data(), range->bytes));
}

bool EmulatedChip::State::LbaRead(const Command& command, Reply& reply)
{
    const std::optional<LbaRange> range = LbaBlocks(command, kLbaReadArg);
    if (!range || command.data.size() != range->bytes
        || !host.ReadMedium(range->offset, command.data.data(), range->bytes))
        return false;
    reply.dataIn = uint32_t(range->bytes);
    return true;
}

// CDB 2 slot, 3-6 zero, 7-10 last block: the card's blocks 0 to last read zero afterwards.
bool EmulatedChip::State::EraseSlot(const Command& command, Reply&)
{
    const uint8_t slot = command.cdb[2];
    const uint32_t lastBlock = ReadBe32(command.cdb, 7);
    if (!HoldsCardIn(slot) || ReadBe32(command.cdb, 3) != 0 || lastBlock >= spec.cardSlots[slot].blockCount)
        return false;
    const SimCardSlot& card = spec.cardSlots[slot];
    return ZeroMedium(SlotMediumOffset(slot), (uint64_t(lastBlock) + 1) * card.blockLength);
}

// ---- EmulatedChip --------------------------------------------------------------

EmulatedChip::EmulatedChip(const SimDeviceSpec& spec, const QString& stateFolder, ChipHost& host, Clock& clock)
    : state_(std::make_unique<State>(spec, stateFolder, host, clock))
{
}

EmulatedChip::~EmulatedChip() = default;

void EmulatedChip::PowerOn()
{
    std::lock_guard lock(state_->mutex);
    if (state_->spec.kind == SimDeviceKind::VendorChip && state_->stateError.isEmpty())
        state_->PowerOn();
}

PassThroughResult EmulatedChip::Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength)
{
    State::Restart restart = State::Restart::None;
    PassThroughResult result;
    {
        std::lock_guard lock(state_->mutex);
        result = state_->Execute(buffer, inputLength, outputLength, restart);
    }
    if (restart != State::Restart::None)
        state_->host.LeaveBusAndReturn(state_->spec.restartDelay);
    return result;
}

QString EmulatedChip::flashPath() const
{
    return QDir(state_->folder).filePath(kFlashFile);
}

QString EmulatedChip::memoryPath() const
{
    return QDir(state_->folder).filePath(kMemoryFile);
}

QString EmulatedChip::areaPath(int slot) const
{
    return QDir(state_->folder).filePath(AreaFile(slot));
}

ChipSnapshot EmulatedChip::Snapshot() const
{
    std::lock_guard lock(state_->mutex);
    ChipSnapshot snapshot;
    snapshot.mode = state_->mode;
    snapshot.firmwareOpcode = state_->firmwareOpcode;
    if (state_->mode == 'F')
        snapshot.runningImage = state_->booted;
    snapshot.versionWord = state_->versionWord;
    snapshot.portIndex = state_->portIndex;
    snapshot.spiSlots = state_->spiSlots;
    snapshot.flashStatus = state_->flash ? state_->flash->StatusRegister() : 0;
    snapshot.leftBus = state_->leftBus;
    snapshot.stateError = state_->stateError;
    return snapshot;
}

} // namespace zelpro::platform::sim

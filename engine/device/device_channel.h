#pragma once
// The vendor-command state of one port and the commands it sends. Every operation
// returns success or a value; none writes a list cell except the progress of the
// chunked transfers, and none shows a message. A channel is used by one thread at
// a time and takes no lock.

#include "engine/device/flash_list.h"
#include "engine/device/vendor_command.h"
#include "platform/device_tree.h"
#include "util/settings.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace zelpro {

class DevicePort;

enum class ChipFamily : uint32_t {
    Base = 0,
    Bridge2208 = 0x22080000,
    FlashCard = 0x31545251,
};

// The decoded identify reply.
struct ChipIdentity {
    bool bootLoader = false;
    QString text;
    uint32_t id = 0;
    uint32_t versionWord = 0; // most significant byte first: the firmware version's four parts
};

struct DecodedIdentify {
    ChipIdentity identity;
    ChipFamily family = ChipFamily::Base;
    bool secondGeneration = false;
};
inline constexpr size_t kIdentifyReplyBytes = 13;
// Nothing when byte 0 is neither 'B' nor 'F'.
std::optional<DecodedIdentify> DecodeIdentify(std::span<const uint8_t, kIdentifyReplyBytes> reply);

struct UsbLinkTexts {
    QString link;
    QString speed;
};
UsbLinkTexts DecodeUsbLinkStatus(uint8_t speedCode, uint8_t linkCode);

struct CardCapacities {
    QString text;
    uint64_t totalBytes = 0;
    std::array<uint32_t, 4> slotBlocks{}; // 0 for a slot without a card
};
inline constexpr size_t kCardCapacityReplyBytes = 40;
CardCapacities DecodeCardCapacities(std::span<const uint8_t, kCardCapacityReplyBytes> reply, bool displayTotal);

// Device address of parameter word `index`, raised by the family's base first when byFamily is set.
uint32_t ParameterWordAddress(uint32_t index, bool byFamily, ChipFamily family, bool secondGeneration);

// Where a device keeps the reconnect tag of its last image write, in bytes 2 and
// 3 of one word: parameter word 2 (by family) for the bridge firmware, the
// device-memory word at kCardTagAddress for the card controller.
inline constexpr uint32_t kTagParameterWord = 2;
inline constexpr uint32_t kCardTagAddress = 0x30818;

class DeviceChannel {
public:
    // The channel keeps references to the pass-through, the clock, the sink and the
    // flags; they must outlive it. The sink may be null (no progress shown).
    DeviceChannel(platform::ScsiPassThrough& passThrough, platform::Clock& clock, QString path,
                  ProgressSink* progress = nullptr, AbortFlags aborts = {});

    // Opens `path` only while `node` (read at every open; kNoDevNode: not known
    // yet) is present in `tree`. A key is a device number, and the system gives a
    // gone device's number to the next device that arrives: without the check a
    // port whose device left would send its commands to that other device. Both
    // must outlive the channel.
    void OpenOnlyWhilePresent(platform::DeviceTree& tree, const platform::DevNode& node)
    {
        presenceTree_ = &tree;
        presenceNode_ = &node;
    }

    // True once that node has left (never while it is not known, nor without
    // OpenOnlyWhilePresent). Whatever the key names then is another device, for
    // the disk steps as much as for the channel.
    bool DeviceLeft() const;

    // ---- SPI flash --------------------------------------------------------------
    // Programs the data from flash address 0 in SPI chunks, the last one padded with
    // zeros, showing progress in `column` (negative: none). An abort stops it after
    // the current chunk: true only when that was the last one.
    bool WriteSpiFlash(std::span<const uint8_t> data, int column);
    // Reads the image area (40960 bytes rounded up to whole SPI chunks) into `image`,
    // which it sizes itself. `image` is untouched on failure.
    bool ReadSpiFlashImage(std::vector<uint8_t>& image);
    // Reads `out.size()` bytes from flash offset 0 with the opcode in slot 1.
    bool ReadSpiData(uint8_t mode, std::span<uint8_t> out);
    bool ReadSpiStatus();
    bool ClearSpiProtection();
    bool EraseSpiChip();
    bool SetSpiOpcode(uint8_t slot, uint8_t value);
    bool QueryDeviceFlag();
    bool ReadSpiShortId();
    // Reads the JEDEC id (0x9F, then 0x15 when nothing answers) and the short id, then
    // takes the part's opcodes, chunk, block size and ISO offset from the two flash
    // lists, read anew; a part the lists do not hold keeps the defaults. False only
    // when an id read fails.
    bool IdentifySpiFlash(const QString& statusListPath, const QString& featureListPath);

    // ---- device memory and parameter words --------------------------------------
    bool WriteDeviceMemory(uint32_t address, std::span<const uint8_t> data);
    bool ReadDeviceMemory(uint32_t address, std::span<uint8_t> out);
    bool WriteParameterWords(uint32_t index, std::span<const uint8_t> data, bool byFamily);
    bool ReadParameterWord(uint32_t index, std::array<uint8_t, 4>& out, bool byFamily);

    // ---- chip state -------------------------------------------------------------
    bool SendRestart();
    bool SendRestartAfterParams();
    // Both texts are emptied first; they stay as they were when the command fails.
    bool ReadUsbLinkStatus(QString& linkText, QString& speedText);
    // Sets family and secondGeneration; family stays Base on failure.
    bool IdentifyChip(ChipIdentity& identity);
    bool ReadWordValue(int16_t& value);
    bool WriteWordValue(int16_t value);
    bool BootloaderStep1();
    bool BootloaderStep2();

    // ---- card controller --------------------------------------------------------
    inline static constexpr uint32_t kSectorBytes = 512;
    inline static constexpr uint32_t kAreaReadSectors = 80;
    // Writes the data (the last sector padded with zeros) from `firstSector` of the
    // slot's area, progress from startPercent to endPercent in `column`. Abort as in WriteSpiFlash.
    bool WriteAreaSectors(std::span<const uint8_t> data, uint8_t slot, int column, double startPercent,
                          double endPercent, uint32_t firstSector);
    // Reads sectors 0-79 of the slot's area into `area`, which it sizes itself.
    bool ReadAreaSectors(std::vector<uint8_t>& area, uint8_t slot);
    uint8_t QuerySlotState(uint8_t slot);
    uint8_t RunSlotOperation(uint8_t slot);
    // Fills cardText and slotBlocks and sets portBytes to the sum of the cards;
    // all untouched when the command fails.
    bool ReadCardCapacities(uint64_t& portBytes, bool displayTotal);
    // One LBA command of the card family: whole 512-byte blocks, at most 65536 bytes.
    bool WriteLbaBlocks(uint32_t lba, std::span<const uint8_t> data);
    bool ReadLbaBlocks(uint32_t lba, std::span<uint8_t> out);
    // Flash-card family only; sends nothing and fails on the others.
    bool EraseSlot(uint8_t slot, uint32_t lastSector);

    // ---- long flows with their own list texts (transfer_flows.cpp) ---------------
    // Writes the ISO file into the CD-ROM area the firmware emulates: LBA blocks
    // from 0 on the card family, SPI pages from isoFlashOffset on the others, the
    // last piece padded with zeros. Texts and progress in the ISO column. True with
    // "--" when the file does not exist or the device's family is not the run
    // image's (`imageFamily`, as the image holds it); true otherwise only when every
    // byte of the file was sent. A file that does not open, a device that does not
    // open, a read error, an ISO that does not fit the flash (checked before
    // anything is written), a failed command or an abort make it false.
    bool WriteIsoImage(const QString& isoPath, ChipFamilyTag imageFamily);
    // The card recovery: writes zeros over the whole card (`port.diskBytes`), reads
    // every piece back (a piece that is not zero is written with 0xFF and must read
    // back so), erases the slots that hold a card, then rewrites the firmware with
    // `writeImage` (the port's image write, its texts in the column it is given)
    // and reads the written image's facts into the port (UpdateFirmwareInfo with
    // `fwVersions`); `updatePortRow` (may be empty) then shows the port's row again.
    // The channel holds no reference to its port: `port` must be the one that
    // embeds this channel. Texts in the recovery column. True only when the card
    // passed, its slots were erased and the firmware was rewritten; an abort
    // between two transfers ends it at once with false.
    bool RecoverAndUpdateFirmware(DevicePort& port, const std::vector<FwVersionEntry>& fwVersions,
                                  const std::function<bool(int column)>& writeImage,
                                  const std::function<void(DevicePort&)>& updatePortRow);

    // ---- fields (the port record and the later steps use them directly) ---
    int row = 0;
    QString path;
    int32_t opcode = kDefaultVendorOpcode; // low byte is byte 0 of every command block
    uint32_t jedecId = 0;
    uint32_t shortId = 0;
    QString flashPartName;
    SpiOpcodeSet spiOpcodes = kDefaultSpiOpcodes;
    bool imageTailed = false;
    int32_t maxTransfer = 512; // 1024 in boot-loader mode
    ChipFamily family = ChipFamily::Base;
    bool secondGeneration = false;
    bool flashPresent = false;
    QString modeText;
    QString cardText;
    int32_t spiChunk = kDefaultSpiChunk;
    int32_t blockSize = kDefaultSpiBlockSize;
    int32_t isoFlashOffset = kDefaultIsoFlashOffset; // where this port's ISO write starts in flash
    std::array<uint32_t, 4> slotBlocks{};

private:
    uint8_t Opcode(SpiOpcodeSlot slot) const { return spiOpcodes[size_t(slot)]; }
    bool HasSpiPreSteps() const;
    bool SendSpiPreSteps(std::span<const std::pair<uint8_t, uint8_t>> steps);
    VendorCdb Cdb(uint8_t subCommand) const;
    std::unique_ptr<VendorSession> OpenSession();
    // One command on a session of its own.
    bool SendSingle(const VendorCommand& command, std::span<const uint8_t> dataOut = {},
                    std::span<uint8_t> dataIn = {});
    std::optional<uint8_t> ReadStatusByte(const VendorCommand& command);
    // Valid chunk lengths, or nothing when the field is outside what a command block can carry.
    std::optional<uint32_t> SpiChunkLength() const;
    std::optional<uint32_t> MemoryPieceLength() const;
    void ShowProgress(int column, double percent);
    void ShowText(int column, const QString& text);
    // SetSpiOpcode (0, page program), (3, write enable), (4, 1) on the families that take them.
    bool SendSpiProgramPreSteps();
    // One SPI page program of `chunk` bytes at `address`.
    VendorCommand SpiProgramCommand(uint32_t chunk, uint32_t address) const;
    // One LBA write (Out) or read (In) of `bytes`, whole 512-byte blocks, at `lba`.
    VendorCommand LbaCommand(DataDirection direction, uint32_t lba, uint32_t bytes) const;
    bool MemoryTransfer(uint8_t subCommand, uint32_t address, std::span<const uint8_t> out, std::span<uint8_t> in);

    platform::ScsiPassThrough& passThrough_;
    platform::Clock& clock_;
    ProgressSink* progress_;
    AbortFlags aborts_;
    platform::DeviceTree* presenceTree_ = nullptr;
    const platform::DevNode* presenceNode_ = nullptr;
};

} // namespace zelpro

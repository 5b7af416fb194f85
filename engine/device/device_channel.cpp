/*
 * Builds vendor command blocks for one port and sends them through the SCSI pass-through, each
 * time on a VendorSession that opens only while the device is still present. Most blocks start
 * with the low byte of the channel's opcode field and a sub-command, followed by big-endian length
 * and address fields. SPI operations on the bridge and flash-card families first load opcode slots
 * with SetSpiOpcode, each on a short session of its own, and then send the read, write or erase
 * that uses those slots. Chunked transfers keep one session for all their pieces and report
 * progress after each piece. Free functions decode the identify, link-status and card-capacity
 * replies into plain values, which the channel methods then copy into its public fields.
 */
#include "engine/device/device_channel.h"

#include "platform/byte_order.h"

#include <algorithm>
#include <utility>

namespace zelpro {

using namespace platform;

namespace {

// Sub-commands.
constexpr uint8_t kSpiWrite = 0x00;
constexpr uint8_t kSpiRead = 0x01;
constexpr uint8_t kSpiChipErase = 0x02;
constexpr uint8_t kSetSpiOpcode = 0x05;
constexpr uint8_t kDeviceFlag = 0x06;
constexpr uint8_t kMemoryWrite = 0x20;
constexpr uint8_t kMemoryRead = 0x21;
constexpr uint8_t kRestart = 0x30;
constexpr uint8_t kLinkStatus = 0x31;
constexpr uint8_t kRestartAfterParams = 0x33;
constexpr uint8_t kIdentify = 0x34;
constexpr uint8_t kReadWord = 0x36;
constexpr uint8_t kWriteWord = 0x37;
constexpr uint8_t kBootloaderStep2 = 0x40;
constexpr uint8_t kBootloaderStep1 = 0x41;
constexpr uint8_t kAreaWrite = 0x42;
constexpr uint8_t kAreaRead = 0x43;
constexpr uint8_t kSlotState = 0x44;
constexpr uint8_t kSlotOperation = 0x46;
constexpr uint8_t kCardCapacities = 0x47;
constexpr uint8_t kLbaWrite = 0x48;
constexpr uint8_t kLbaRead = 0x49;
constexpr uint8_t kEraseSlot = 0x4A;

// Timeouts, set as timeoutSeconds on the card-capacity read and on the slot operation.
constexpr uint32_t kCardCapacityTimeout = 10;
constexpr uint32_t kSlotOperationTimeout = 50;

// SetSpiOpcode slots.
constexpr uint8_t kSlotFlashOpcode = 0;   // sent by sub-commands 0x00 and 0x02
constexpr uint8_t kSlotReadOpcode = 1;    // sent by sub-command 0x01
constexpr uint8_t kSlotBeforeOpcode = 3;  // sent before it (write enable)
constexpr uint8_t kSlotWriteFlag = 4;     // 1 before every write or erase

// Values for byte 7 of an SPI read command; ReadSpiData passes them through unchanged as `mode`.
constexpr uint8_t kReadModeNone = 0;
constexpr uint8_t kReadModeId = 1;
constexpr uint8_t kReadModeShortId = 2;
// Second short-id opcode, loaded into slot 1 when the first short-id read gives 0 or 0xFFFF.
constexpr uint8_t kFallbackShortIdOpcode = 0xAB;

// Size of the image area that ReadSpiFlashImage reads, before it is rounded up to whole chunks.
constexpr uint32_t kSpiImageBytes = 40960;
// The Be24 address and sector fields cover this range; totals past it would wrap back to the
// start.
constexpr uint32_t kSpiAddressLimit = 1u << 24;
// Largest data phase the pass-through takes; it caps SPI chunks, SPI read pieces and LBA
// transfers.
constexpr uint32_t kMaxChunk = uint32_t(kPassThroughMaxData);

// LBA commands count their length in 512-byte blocks, and the division in LbaCommand drops any
// remainder.
constexpr uint32_t kLbaBlockBytes = 512;
// SCSI WRITE(10) and READ(10) operation codes, carried in byte 2 of the LBA vendor commands.
constexpr uint8_t kScsiWrite10 = 0x2A;
constexpr uint8_t kScsiRead10 = 0x28;
constexpr uint8_t kAreaCommandByte = 0x02;

// Indices 0-4 are speed texts indexed by the speed code; index 5 onward are USB 3 link-state texts
// indexed by the link code plus 5.
const char* const kUsbTexts[] = {
    "Not Connected", "USB 1.0", "USB 1.1", "USB 2.0", "USB 3.0", "U0", "U1", "U2", "U3", "Disable", "RxDetect",
    "Inactive", "Polling", "Recovery", "Hot reset", "Compliance", "Loopback",
};
// Codes at or past these counts leave the text empty. Example: speed 4 with link 0 gives "USB 3.0"
// and "U0"; link 11 gives "Loopback", the last entry.
constexpr uint8_t kSpeedCount = 5;
constexpr uint8_t kUsb3Speed = 4;
constexpr uint8_t kLinkCount = 12;
constexpr uint8_t kFirstLinkText = 5;

struct FamilyByIdentity {
    const char* text;
    ChipFamily family;
};
// Exact text matches, first match wins; a text not listed keeps the family at Base.
constexpr FamilyByIdentity kFamilies[] = {
    {"2208", ChipFamily::Bridge2208},
    {"QL1", ChipFamily::Bridge2208},
    {"QRT1", ChipFamily::FlashCard},
};

struct ParameterBase {
    ChipFamily family;
    uint32_t base;
    uint32_t secondGenerationBase;
};
// The second column is used for second-generation chips; a family not listed gets no base added to
// the index.
constexpr ParameterBase kParameterBases[] = {
    {ChipFamily::FlashCard, 0x301B5, 0x301B5},
    {ChipFamily::Base, 0x30072, 0x30072},
    {ChipFamily::Bridge2208, 0x30075, 0x30089},
};

// Each of the four slot records in the 40-byte reply: byte 0 is the card type, byte 1 a number
// printed after the type, bytes 2-5 the block count and bytes 6-9 the block length, both
// big-endian.
constexpr size_t kCardRecordBytes = 10;
struct CardType {
    uint8_t type;
    const char* format;
};
// Only types 1 and 2 count as cards; any other type byte marks the slot as empty.
constexpr CardType kCardTypes[] = {{1, "MMC%d "}, {2, "SD%d "}};

// Rounds up: 40960 bytes in 4096-byte chunks gives 10, and 40961 gives 11. The quotient is cut to
// 32 bits.
uint32_t CeilDiv(uint64_t value, uint32_t divisor)
{
    return uint32_t((value + divisor - 1) / divisor);
}

// A command whose reply of `length` bytes counts only when the whole header came back.
VendorCommand StatusRead(const VendorCdb& cdb, uint32_t length)
{
    VendorCommand command{cdb};
    command.direction = DataDirection::In;
    command.dataLength = length;
    command.test = ReplyTest::Status;
    return command;
}

} // namespace

// ---- decoding -------------------------------------------------------------------

std::optional<DecodedIdentify> DecodeIdentify(std::span<const uint8_t, kIdentifyReplyBytes> d)
{
    // Byte 0 picks the layout: 'B' for a boot-loader reply, 'F' for a firmware reply.
    if (d[0] != 'B' && d[0] != 'F')
        return std::nullopt;
    DecodedIdentify decoded;
    ChipIdentity& identity = decoded.identity;
    identity.bootLoader = d[0] == 'B';
    // Bytes 9-12, little-endian; DecodeIdentify compares its top byte with 2 to decide the second
    // generation.
    identity.versionWord = ReadLe32(d, 9);

    // The text is taken as a zero-terminated string from a 7-byte buffer.
    std::array<char, 7> text{};
    if (identity.bootLoader) {
        identity.id = ReadLe32(d, 5);
        // When bytes 4 and 3 are 0x22 and 0x08, the text is their hex digits followed by bytes 2
        // and 1 as characters. A zero byte 2 leaves just "2208", which kFamilies maps to
        // Bridge2208.
        if (d[4] == 0x22 && d[3] == 0x08) {
            const QByteArray hex = QString::asprintf("%02x%02x", d[4], d[3]).toLatin1();
            std::copy_n(hex.constData(), 4, text.begin());
            text[4] = char(d[2]);
            text[5] = char(d[1]);
        } else {
            std::copy_n(d.begin() + 1, 4, text.begin());
        }
    } else {
        // Firmware reply: 16-bit id from bytes 7-8, text from bytes 1-6.
        identity.id = ReadLe16(d, 7);
        std::copy_n(d.begin() + 1, 6, text.begin());
    }
    // text[6] is never written, so the string ends at the first zero byte or after six characters.
    identity.text = QString::fromLatin1(text.data());

    for (const FamilyByIdentity& entry : kFamilies) {
        if (identity.text == QLatin1String(entry.text)) {
            decoded.family = entry.family;
            break;
        }
    }
    // Example: versionWord 0x03010000 on a Bridge2208 has top byte 3, which is above 2, so the
    // chip is second generation; a top byte of 2 is not.
    decoded.secondGeneration = decoded.family == ChipFamily::Bridge2208 && (identity.versionWord >> 24) > 2;
    return decoded;
}

UsbLinkTexts DecodeUsbLinkStatus(uint8_t speedCode, uint8_t linkCode)
{
    UsbLinkTexts texts;
    if (speedCode < kSpeedCount)
        texts.speed = QString::fromLatin1(kUsbTexts[speedCode]);
    if (speedCode == kUsb3Speed && linkCode < kLinkCount)
        texts.link = QString::fromLatin1(kUsbTexts[kFirstLinkText + linkCode]);
    return texts;
}

CardCapacities DecodeCardCapacities(std::span<const uint8_t, kCardCapacityReplyBytes> reply, bool displayTotal)
{
    CardCapacities result;
    bool anyCard = false;
    // Slot k reads bytes 10k to 10k+9, so the four slots cover the full 40 bytes.
    for (size_t slot = 0; slot < result.slotBlocks.size(); ++slot) {
        const auto record = reply.subspan(slot * kCardRecordBytes, kCardRecordBytes);
        const auto type = std::find_if(std::begin(kCardTypes), std::end(kCardTypes),
                                       [&](const CardType& entry) { return entry.type == record[0]; });
        if (type == std::end(kCardTypes))
            continue;
        anyCard = true;
        // Unsigned: a card of 2^31 blocks or more must not turn negative.
        const uint32_t blocks = ReadBe32(record, 2);
        const uint32_t blockLength = ReadBe32(record, 6);
        // Multiplied in 64 bits: 0x01000000 blocks of 512 bytes is 8 GiB, which is past 32 bits.
        const uint64_t bytes = uint64_t(blocks) * blockLength;
        result.totalBytes += bytes;
        result.slotBlocks[slot] = blocks;
        // Appends the type text with byte 1 filled in, then the size in GiB to two decimals,
        // followed by " + ".
        result.text += QString::asprintf(type->format, int(record[1]));
        // The GiB value goes through float before formatting, so it carries only float precision.
        result.text += QString::asprintf("%.2fG + ", double(float(double(bytes) / double(1u << 30))));
    }
    // No card gives a fixed "0.00 G", and displayTotal gives only the sum. Otherwise the per-card
    // texts remain with the last " + " (three characters) chopped, e.g. "SD2 8.00G".
    if (!anyCard)
        result.text = QStringLiteral("0.00 G");
    else if (displayTotal)
        result.text = QString::asprintf("%.2f G", double(result.totalBytes) / double(1u << 30));
    else
        result.text.chop(3);
    return result;
}

uint32_t ParameterWordAddress(uint32_t index, bool byFamily, ChipFamily family, bool secondGeneration)
{
    uint32_t key = index;
    if (byFamily) {
        for (const ParameterBase& entry : kParameterBases) {
            if (entry.family == family) {
                key += secondGeneration ? entry.secondGenerationBase : entry.base;
                break;
            }
        }
    }
    // The low 16 bits are a word number scaled to bytes, and the high bits pass through. Example:
    // index 2 on a first-generation Bridge2208 gives key 0x30077 and address 0x30000 | 0x77*4 =
    // 0x301DC.
    return (key & 0xFFFF0000u) | ((key & 0xFFFFu) * 4u);
}

// ---- channel --------------------------------------------------------------------

DeviceChannel::DeviceChannel(ScsiPassThrough& passThrough, Clock& clock, QString devicePath, ProgressSink* progress,
                             AbortFlags aborts)
    : path(std::move(devicePath)), passThrough_(passThrough), clock_(clock), progress_(progress), aborts_(aborts)
{
}

VendorCdb DeviceChannel::Cdb(uint8_t subCommand) const
{
    // Only the low byte of opcode reaches the block; higher bits are ignored.
    return VendorCdb(uint8_t(opcode & 0xFF), subCommand);
}

bool DeviceChannel::DeviceLeft() const
{
    // False when no tree was given or the node is not known yet. True only when the tree no longer
    // has an instance id for the node.
    return presenceTree_ && *presenceNode_ != platform::kNoDevNode && presenceTree_->InstanceId(*presenceNode_).isEmpty();
}

std::unique_ptr<VendorSession> DeviceChannel::OpenSession()
{
    if (DeviceLeft())
        return nullptr; // whatever holds its key now is another device
    return VendorSession::Open(passThrough_, path, clock_, aborts_);
}

bool DeviceChannel::SendSingle(const VendorCommand& command, std::span<const uint8_t> dataOut,
                               std::span<uint8_t> dataIn)
{
    const std::unique_ptr<VendorSession> session = OpenSession();
    // A null session (device gone or open failed) counts as failure; the session is destroyed when
    // this returns.
    return session && session->Send(command, dataOut, dataIn);
}

std::optional<uint8_t> DeviceChannel::ReadStatusByte(const VendorCommand& command)
{
    uint8_t byte = 0;
    // Reads exactly one byte; a failed send gives nothing, so a failure differs from a zero byte.
    if (!SendSingle(command, {}, std::span<uint8_t>(&byte, 1)))
        return std::nullopt;
    return byte;
}

bool DeviceChannel::HasSpiPreSteps() const
{
    // Only these two families take SetSpiOpcode steps; on Base the pre-step helpers send nothing
    // and report success.
    return family == ChipFamily::Bridge2208 || family == ChipFamily::FlashCard;
}

bool DeviceChannel::SendSpiPreSteps(std::span<const std::pair<uint8_t, uint8_t>> steps)
{
    if (!HasSpiPreSteps())
        return true;
    // all_of stops at the first failing step, so later slots are left as they were.
    return std::all_of(steps.begin(), steps.end(),
                       [&](const std::pair<uint8_t, uint8_t>& step) { return SetSpiOpcode(step.first, step.second); });
}

std::optional<uint32_t> DeviceChannel::SpiChunkLength() const
{
    // spiChunk is signed and is replaced by IdentifySpiFlash from the flash lists. Zero, negatives
    // and values above the pass-through limit are rejected before any command is sent.
    if (spiChunk < 1 || uint32_t(spiChunk) > kMaxChunk)
        return std::nullopt;
    return uint32_t(spiChunk);
}

std::optional<uint32_t> DeviceChannel::MemoryPieceLength() const
{
    // Memory commands carry the plain length in 16 bits.
    if (maxTransfer < 1 || maxTransfer > 0xFFFF)
        return std::nullopt;
    return uint32_t(maxTransfer);
}

void DeviceChannel::ShowProgress(int column, double percent)
{
    ShowText(column, ProgressText(percent));
}

void DeviceChannel::ShowText(int column, const QString& text)
{
    // A null sink or a negative column shows nothing; the channel's row field picks the list row.
    if (progress_ != nullptr && column >= 0)
        progress_->ShowProgress(row, column, text);
}

// ---- SPI --------------------------------------------------------------------------

bool DeviceChannel::SetSpiOpcode(uint8_t slot, uint8_t value)
{
    // Byte 2 names the slot and byte 3 the value; the reply is judged by its status only.
    VendorCommand command{Cdb(kSetSpiOpcode).Byte(2, slot).Byte(3, value)};
    command.test = ReplyTest::Status;
    return SendSingle(command);
}

bool DeviceChannel::SendSpiProgramPreSteps()
{
    const std::pair<uint8_t, uint8_t> steps[] = {
        {kSlotFlashOpcode, Opcode(SpiOpcodeSlot::PageProgram)},
        {kSlotBeforeOpcode, Opcode(SpiOpcodeSlot::WriteEnable)},
        {kSlotWriteFlag, 1},
    };
    return SendSpiPreSteps(steps);
}

VendorCommand DeviceChannel::SpiProgramCommand(uint32_t chunk, uint32_t address) const
{
    // The length field holds chunk minus one, so the largest 16-bit value stands for 65536 bytes;
    // the address takes 24 bits.
    VendorCommand command{Cdb(kSpiWrite).Be16(2, uint16_t(chunk - 1)).Be24(4, address)};
    command.direction = DataDirection::Out;
    command.dataLength = chunk;
    return command;
}

bool DeviceChannel::WriteSpiFlash(std::span<const uint8_t> data, int column)
{
    const std::optional<uint32_t> chunk = SpiChunkLength();
    if (!chunk)
        return false;
    // Example: 10000 bytes in 4096-byte chunks is 3 chunks, or 12288 padded bytes, and that total
    // must stay within the 24-bit address range.
    const uint32_t chunks = CeilDiv(data.size(), *chunk);
    const uint64_t padded = uint64_t(chunks) * *chunk;
    if (padded > kSpiAddressLimit)
        return false; // the address would wrap onto the start of the flash
    // Opcode slots are loaded on their own short sessions before the session for the transfer is
    // opened.
    if (!SendSpiProgramPreSteps())
        return false;
    const std::unique_ptr<VendorSession> session = OpenSession();
    if (!session)
        return false;

    // One buffer serves every chunk and is cleared each time, which zero-pads the last chunk.
    std::vector<uint8_t> piece(*chunk);
    // Each chunk adds 100/chunks per cent, so the last one reports 100.
    const double step = 100.0 / chunks;
    for (uint32_t k = 0; k < chunks; ++k) {
        const uint32_t address = k * *chunk;
        std::fill(piece.begin(), piece.end(), uint8_t(0));
        // Copies a full chunk, or for the last one only what remains: 10000 - 8192 = 1808 bytes in
        // the example above.
        std::copy_n(data.begin() + address, std::min<size_t>(*chunk, data.size() - address), piece.begin());
        VendorCommand command = SpiProgramCommand(*chunk, address);
        command.retry = RetryRule::SpiTransfer;
        if (!session->Send(command, piece))
            return false;
        ShowProgress(column, (k + 1) * step);
        // The abort is checked only between chunks; an abort seen after the final chunk still
        // returns success.
        if (aborts_.Raised())
            return k + 1 == chunks;
    }
    return true;
}

bool DeviceChannel::ReadSpiFlashImage(std::vector<uint8_t>& image)
{
    const std::optional<uint32_t> chunk = SpiChunkLength();
    if (!chunk)
        return false;
    // Only slot 1 needs loading for a read; Base sends no pre-step.
    const std::pair<uint8_t, uint8_t> steps[] = {{kSlotReadOpcode, Opcode(SpiOpcodeSlot::ReadData)}};
    if (!SendSpiPreSteps(steps))
        return false;
    const uint32_t chunks = CeilDiv(kSpiImageBytes, *chunk);
    // Sized in whole chunks: 4096-byte chunks give exactly 10 (40960 bytes), while 3000-byte
    // chunks give 14 (42000 bytes).
    std::vector<uint8_t> read(size_t(chunks) * *chunk, 0);
    const std::unique_ptr<VendorSession> session = OpenSession();
    if (!session)
        return false;
    for (uint32_t k = 0; k < chunks; ++k) {
        const uint32_t address = k * *chunk;
        // The image area is read with the chips' own opcode, whatever the firmware's.
        VendorCommand command{VendorCdb(kDefaultVendorOpcode, kSpiRead)
                                  .Be16(2, uint16_t(*chunk - 1))
                                  .Be24(4, address)
                                  .Byte(7, kReadModeNone)};
        command.direction = DataDirection::In;
        command.dataLength = *chunk;
        command.headerOnlyInput = true;
        command.retry = RetryRule::SpiTransfer;
        if (!session->Send(command, {}, std::span<uint8_t>(read).subspan(address, *chunk)))
            return false;
    }
    image = std::move(read);
    return true;
}

bool DeviceChannel::ReadSpiData(uint8_t mode, std::span<uint8_t> out)
{
    // An empty request succeeds without opening a session.
    if (out.empty())
        return true;
    // Pieces use maxTransfer rather than spiChunk, and the total must fit the 24-bit offset field.
    if (maxTransfer < 1 || uint32_t(maxTransfer) > kMaxChunk || out.size() > kSpiAddressLimit)
        return false;
    const std::unique_ptr<VendorSession> session = OpenSession();
    if (!session)
        return false;
    for (size_t offset = 0; offset < out.size();) {
        // Example: 1024 bytes with maxTransfer 512 is two reads, at offsets 0 and 512, each with
        // 511 in its length field.
        const uint32_t piece = uint32_t(std::min<size_t>(out.size() - offset, size_t(maxTransfer)));
        VendorCommand command{Cdb(kSpiRead).Be16(2, uint16_t(piece - 1)).Be24(4, uint32_t(offset)).Byte(7, mode)};
        command.direction = DataDirection::In;
        command.dataLength = piece;
        command.headerOnlyInput = true;
        if (!session->Send(command, {}, out.subspan(offset, piece)))
            return false;
        offset += piece;
    }
    return true;
}

bool DeviceChannel::ReadSpiStatus()
{
    // Loads the read-status opcode into slot 1, so the plain read below returns the status byte.
    // The byte itself is discarded, and only the success of the read is reported.
    const std::pair<uint8_t, uint8_t> steps[] = {{kSlotReadOpcode, Opcode(SpiOpcodeSlot::ReadStatus)}};
    if (!SendSpiPreSteps(steps))
        return false;
    uint8_t status = 0;
    return ReadSpiData(kReadModeNone, std::span<uint8_t>(&status, 1));
}

bool DeviceChannel::ClearSpiProtection()
{
    const std::pair<uint8_t, uint8_t> steps[] = {
        {kSlotFlashOpcode, Opcode(SpiOpcodeSlot::WriteStatus)},
        {kSlotBeforeOpcode, Opcode(SpiOpcodeSlot::WriteEnable)},
        {kSlotWriteFlag, 1},
    };
    if (!SendSpiPreSteps(steps))
        return false;
    // A write-status opcode in slot 0 makes this one byte the flash's new status: 0.
    const uint8_t clearedStatus = 0;
    VendorCommand write{Cdb(kSpiWrite)};
    write.direction = DataDirection::Out;
    write.dataLength = 1;
    write.test = ReplyTest::Status;
    if (!SendSingle(write, std::span<const uint8_t>(&clearedStatus, 1)))
        return false;
    // After the write, slot 1 gets the write-status opcode and one byte is read in id mode. Only
    // the success of that read matters, not the byte read back.
    if (HasSpiPreSteps() && !SetSpiOpcode(kSlotReadOpcode, Opcode(SpiOpcodeSlot::WriteStatus)))
        return false;
    uint8_t readBack = 0;
    if (!ReadSpiData(kReadModeId, std::span<uint8_t>(&readBack, 1)))
        return false;
    ReadSpiShortId(); // refreshes the id only; the protection is already cleared
    return true;
}

bool DeviceChannel::EraseSpiChip()
{
    const std::pair<uint8_t, uint8_t> steps[] = {
        {kSlotFlashOpcode, Opcode(SpiOpcodeSlot::ChipErase)},
        {kSlotBeforeOpcode, Opcode(SpiOpcodeSlot::WriteEnable)},
        {kSlotWriteFlag, 1},
    };
    if (!SendSpiPreSteps(steps))
        return false;
    // The erase carries no data and sets no reply test; its result is the send's success.
    return SendSingle(VendorCommand{Cdb(kSpiChipErase)});
}

bool DeviceChannel::QueryDeviceFlag()
{
    VendorCommand command = StatusRead(Cdb(kDeviceFlag), 1);
    const std::optional<uint8_t> flag = ReadStatusByte(command);
    // True only for a reply of exactly 1; a failed read, 0 or any other value gives false.
    return flag && *flag == 1;
}

bool DeviceChannel::ReadSpiShortId()
{
    // Sets shortId only when the read succeeds, little-endian from two bytes.
    const auto readShortId = [&] {
        std::array<uint8_t, 2> id{};
        if (!ReadSpiData(kReadModeShortId, id))
            return false;
        shortId = ReadLe16(id, 0);
        return true;
    };
    // The result of loading slot 1 is not checked here; only the reads decide the outcome.
    SetSpiOpcode(kSlotReadOpcode, Opcode(SpiOpcodeSlot::ReadShortId));
    // Cleared first, so a failed first read leaves 0 rather than an older id.
    shortId = 0;
    if (!readShortId())
        return false;
    // 0 and 0xFFFF are treated as no answer, and the fallback opcode is tried once; its read is
    // final even if it also gives 0.
    if (shortId != 0 && shortId != 0xFFFF)
        return true;
    SetSpiOpcode(kSlotReadOpcode, kFallbackShortIdOpcode);
    return readShortId();
}

bool DeviceChannel::IdentifySpiFlash(const QString& statusListPath, const QString& featureListPath)
{
    constexpr uint8_t kJedecIdOpcode = 0x9F;
    constexpr uint8_t kFallbackJedecIdOpcode = 0x15;
    constexpr uint32_t kNoJedecAnswer = 0xFFFFFF;
    // A failed read must not leave another part's facts beside the default opcodes.
    spiOpcodes = kDefaultSpiOpcodes;
    jedecId = 0;
    shortId = 0;
    flashPartName.clear();
    spiChunk = kDefaultSpiChunk;
    blockSize = kDefaultSpiBlockSize;
    isoFlashOffset = kDefaultIsoFlashOffset;
    // Loads slot 1 with the id opcode, then reads three bytes in id mode, little-endian, into
    // jedecId.
    const auto readJedecId = [&](uint8_t idOpcode) {
        SetSpiOpcode(kSlotReadOpcode, idOpcode);
        std::array<uint8_t, 3> id{};
        if (!ReadSpiData(kReadModeId, id))
            return false;
        jedecId = ReadLe24(id, 0);
        return true;
    };
    if (!readJedecId(kJedecIdOpcode))
        return false;
    // 0xFFFFFF is treated as no answer and retried once with the fallback opcode; a second
    // 0xFFFFFF is kept as it is.
    if (jedecId == kNoJedecAnswer && !readJedecId(kFallbackJedecIdOpcode))
        return false;
    if (!ReadSpiShortId())
        return false;

    // All five fields take whatever the lookup returns, and it is run only after both id reads
    // have succeeded.
    const FlashListResult list = LookupFlashList(statusListPath, featureListPath, jedecId, shortId);
    flashPartName = list.partName;
    spiOpcodes = list.facts.opcodes;
    spiChunk = list.facts.chunk;
    blockSize = list.facts.blockSize;
    isoFlashOffset = list.facts.isoFlashOffset;
    return true;
}

// ---- device memory ----------------------------------------------------------------

bool DeviceChannel::MemoryTransfer(uint8_t subCommand, uint32_t address, std::span<const uint8_t> out,
                                   std::span<uint8_t> in)
{
    // The sub-command decides which span gives the length; the other span is ignored.
    const size_t length = subCommand == kMemoryWrite ? out.size() : in.size();
    if (length == 0)
        return true;
    const std::optional<uint32_t> maxPiece = MemoryPieceLength();
    if (!maxPiece)
        return false;
    const std::unique_ptr<VendorSession> session = OpenSession();
    if (!session)
        return false;
    for (size_t offset = 0; offset < length;) {
        const uint32_t piece = uint32_t(std::min<size_t>(length - offset, *maxPiece));
        // Each piece's address moves on by its offset: 1300 bytes at 0x1000 with maxTransfer 512
        // go as 512 at 0x1000, 512 at 0x1200 and 276 at 0x1400.
        VendorCommand command{Cdb(subCommand).Be16(2, uint16_t(piece)).Be32(4, address + uint32_t(offset))};
        command.dataLength = piece;
        const bool writing = subCommand == kMemoryWrite;
        command.direction = writing ? DataDirection::Out : DataDirection::In;
        const bool sent = writing ? session->Send(command, out.subspan(offset, piece))
                                  : session->Send(command, {}, in.subspan(offset, piece));
        if (!sent)
            return false;
        offset += piece;
    }
    return true;
}

bool DeviceChannel::WriteDeviceMemory(uint32_t address, std::span<const uint8_t> data)
{
    return MemoryTransfer(kMemoryWrite, address, data, {});
}

bool DeviceChannel::ReadDeviceMemory(uint32_t address, std::span<uint8_t> out)
{
    return MemoryTransfer(kMemoryRead, address, {}, out);
}

bool DeviceChannel::WriteParameterWords(uint32_t index, std::span<const uint8_t> data, bool byFamily)
{
    // The address uses the family and generation from the last IdentifyChip; before any identify,
    // family is Base.
    return WriteDeviceMemory(ParameterWordAddress(index, byFamily, family, secondGeneration), data);
}

bool DeviceChannel::ReadParameterWord(uint32_t index, std::array<uint8_t, 4>& out, bool byFamily)
{
    // Always reads exactly four bytes, one parameter word.
    return ReadDeviceMemory(ParameterWordAddress(index, byFamily, family, secondGeneration), out);
}

// ---- chip state -------------------------------------------------------------------

bool DeviceChannel::SendRestart()
{
    // Fixed bytes 0 and 1 in positions 2 and 3; only the reply status is checked.
    VendorCommand command{Cdb(kRestart).Byte(2, 0x00).Byte(3, 0x01)};
    command.test = ReplyTest::Status;
    return SendSingle(command);
}

bool DeviceChannel::SendRestartAfterParams()
{
    VendorCommand command{Cdb(kRestartAfterParams).Byte(2, 0x01)};
    command.test = ReplyTest::Status;
    return SendSingle(command);
}

bool DeviceChannel::ReadUsbLinkStatus(QString& linkText, QString& speedText)
{
    linkText.clear();
    speedText.clear();
    VendorCommand command = StatusRead(Cdb(kLinkStatus), 2);
    std::array<uint8_t, 2> reply{};
    if (!SendSingle(command, {}, reply))
        return false;
    // Reply byte 0 is the speed code and byte 1 is the link code.
    const UsbLinkTexts texts = DecodeUsbLinkStatus(reply[0], reply[1]);
    linkText = texts.link;
    speedText = texts.speed;
    return true;
}

bool DeviceChannel::IdentifyChip(ChipIdentity& identity)
{
    // Reset before sending, so any failure, including a reply whose byte 0 is unknown, leaves
    // Base.
    family = ChipFamily::Base;
    VendorCommand command = StatusRead(Cdb(kIdentify), kIdentifyReplyBytes);
    command.retry = RetryRule::Identify;
    std::array<uint8_t, kIdentifyReplyBytes> reply{};
    if (!SendSingle(command, {}, reply))
        return false;
    const std::optional<DecodedIdentify> decoded = DecodeIdentify(reply);
    if (!decoded)
        return false;
    // identity, family and secondGeneration are written together, and only after a successful
    // decode.
    identity = decoded->identity;
    family = decoded->family;
    secondGeneration = decoded->secondGeneration;
    return true;
}

bool DeviceChannel::ReadWordValue(int16_t& value)
{
    VendorCommand command = StatusRead(Cdb(kReadWord), 2);
    std::array<uint8_t, 2> reply{};
    if (!SendSingle(command, {}, reply))
        return false;
    // The little-endian reply is taken as signed, e.g. 0xFFFE reads as -2.
    value = int16_t(ReadLe16(reply, 0));
    return true;
}

bool DeviceChannel::WriteWordValue(int16_t value)
{
    // The value goes big-endian in bytes 2-3, unlike the little-endian read; a reply byte of 0
    // means success.
    VendorCommand command = StatusRead(Cdb(kWriteWord).Be16(2, uint16_t(value)), 1);
    const std::optional<uint8_t> reply = ReadStatusByte(command);
    return reply && *reply == 0;
}

bool DeviceChannel::BootloaderStep1()
{
    // Each boot-loader step succeeds only when the device answers with a byte of 0.
    VendorCommand command = StatusRead(Cdb(kBootloaderStep1), 1);
    const std::optional<uint8_t> reply = ReadStatusByte(command);
    return reply && *reply == 0;
}

bool DeviceChannel::BootloaderStep2()
{
    VendorCommand command = StatusRead(Cdb(kBootloaderStep2), 1);
    const std::optional<uint8_t> reply = ReadStatusByte(command);
    return reply && *reply == 0;
}

// ---- card controller ----------------------------------------------------------------

bool DeviceChannel::WriteAreaSectors(std::span<const uint8_t> data, uint8_t slot, int column, double startPercent,
                                     double endPercent, uint32_t firstSector)
{
    // Example: 1000 bytes is 2 sectors, and the second carries 488 data bytes followed by 24 zero
    // bytes.
    const uint32_t sectors = CeilDiv(data.size(), kSectorBytes);
    if (uint64_t(firstSector) + sectors > kSpiAddressLimit)
        return false; // the 24-bit sector number would wrap
    const std::unique_ptr<VendorSession> session = OpenSession();
    if (!session)
        return false;
    std::array<uint8_t, kSectorBytes> sector{};
    // Progress is spread evenly between the two percentages and reaches endPercent on the last
    // sector.
    const double step = (endPercent - startPercent) / sectors;
    for (uint32_t k = 0; k < sectors; ++k) {
        const size_t offset = size_t(k) * kSectorBytes;
        sector.fill(0);
        std::copy_n(data.begin() + offset, std::min<size_t>(kSectorBytes, data.size() - offset), sector.begin());
        // The sector number goes in the 24-bit field at byte 4 and the slot in byte 7.
        VendorCommand command{Cdb(kAreaWrite).Byte(2, kAreaCommandByte).Be24(4, firstSector + k).Byte(7, slot)};
        command.direction = DataDirection::Out;
        command.dataLength = kSectorBytes;
        command.senseLength = kSenseLength;
        if (!session->Send(command, sector))
            return false;
        ShowProgress(column, startPercent + (k + 1) * step);
        // As in WriteSpiFlash, an abort counts as success only after the last sector.
        if (aborts_.Raised())
            return k + 1 == sectors;
    }
    return true;
}

bool DeviceChannel::ReadAreaSectors(std::vector<uint8_t>& area, uint8_t slot)
{
    // Always 80 sectors (40960 bytes), read into a local buffer that is moved into area only when
    // every read has succeeded.
    std::vector<uint8_t> read(size_t(kAreaReadSectors) * kSectorBytes, 0);
    const std::unique_ptr<VendorSession> session = OpenSession();
    if (!session)
        return false;
    for (uint32_t s = 0; s < kAreaReadSectors; ++s) {
        VendorCommand command{Cdb(kAreaRead).Byte(2, kAreaCommandByte).Be24(4, s).Byte(7, slot)};
        command.direction = DataDirection::In;
        command.dataLength = kSectorBytes;
        command.headerOnlyInput = true;
        if (!session->Send(command, {}, std::span<uint8_t>(read).subspan(size_t(s) * kSectorBytes, kSectorBytes)))
            return false;
    }
    area = std::move(read);
    return true;
}

uint8_t DeviceChannel::QuerySlotState(uint8_t slot)
{
    VendorCommand command = StatusRead(Cdb(kSlotState).Byte(2, slot), 1);
    // A failed read returns 0, the same as a state byte of 0.
    return ReadStatusByte(command).value_or(0);
}

uint8_t DeviceChannel::RunSlotOperation(uint8_t slot)
{
    VendorCommand command = StatusRead(Cdb(kSlotOperation).Byte(2, slot), 1);
    // Sent with the longer slot-operation timeout; a failed read returns 0.
    command.timeoutSeconds = kSlotOperationTimeout;
    return ReadStatusByte(command).value_or(0);
}

bool DeviceChannel::ReadCardCapacities(uint64_t& portBytes, bool displayTotal)
{
    VendorCommand command = StatusRead(Cdb(kCardCapacities), kCardCapacityReplyBytes);
    command.timeoutSeconds = kCardCapacityTimeout;
    std::array<uint8_t, kCardCapacityReplyBytes> reply{};
    if (!SendSingle(command, {}, reply))
        return false;
    // The fields are assigned only after a successful command; portBytes is the sum over the
    // recognised cards.
    const CardCapacities capacities = DecodeCardCapacities(reply, displayTotal);
    cardText = capacities.text;
    slotBlocks = capacities.slotBlocks;
    portBytes = capacities.totalBytes;
    return true;
}

VendorCommand DeviceChannel::LbaCommand(DataDirection direction, uint32_t lba, uint32_t bytes) const
{
    const bool writing = direction == DataDirection::Out;
    // Byte 2 holds the SCSI opcode, bytes 4-7 the LBA and bytes 9-10 the block count; e.g. 4096
    // bytes is 8 blocks.
    VendorCommand command{Cdb(writing ? kLbaWrite : kLbaRead)
                              .Byte(2, writing ? kScsiWrite10 : kScsiRead10)
                              .Be32(4, lba)
                              .Be16(9, uint16_t(bytes / kLbaBlockBytes))};
    command.direction = direction;
    command.dataLength = bytes;
    command.senseLength = kSenseLength;
    command.headerOnlyInput = !writing;
    return command;
}

bool DeviceChannel::WriteLbaBlocks(uint32_t lba, std::span<const uint8_t> data)
{
    // Transfers larger than one pass-through phase are refused, not split.
    if (data.size() > kMaxChunk)
        return false;
    return SendSingle(LbaCommand(DataDirection::Out, lba, uint32_t(data.size())), data);
}

bool DeviceChannel::ReadLbaBlocks(uint32_t lba, std::span<uint8_t> out)
{
    if (out.size() > kMaxChunk)
        return false;
    return SendSingle(LbaCommand(DataDirection::In, lba, uint32_t(out.size())), {}, out);
}

bool DeviceChannel::EraseSlot(uint8_t slot, uint32_t lastSector)
{
    if (family != ChipFamily::FlashCard)
        return false;
    // Byte 2 holds the slot and bytes 7-10 the big-endian last sector; only the send's success
    // counts.
    return SendSingle(VendorCommand{Cdb(kEraseSlot).Byte(2, slot).Be32(7, lastSector)});
}

} // namespace zelpro

/*
 * Parses Bulk-Only command wrappers, builds status wrappers, and answers the SCSI commands of a
 * fixed list of logical units. Serve checks the transfer length against the buffer, runs Execute,
 * and turns its good or bad reply into a status and a residue. Execute sends the listed standard
 * opcodes to Standard, which works on an image file opened afresh for each command. Every other
 * opcode goes to Vendor, which wraps it in a pass-through request for a chip obtained through
 * openChip_. A failure stores a sense per unit under senseMutex_, and the next REQUEST SENSE for
 * that unit returns and clears it.
 */
#include "platform/gadget/scsi_target.h"

#include "platform/byte_order.h"
#include "platform/sim/sim_disks.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zelpro::platform::gadget {
namespace {

constexpr uint32_t kCbwSignature = 0x43425355;
constexpr uint32_t kCswSignature = 0x53425355;
constexpr uint8_t kCbwToHost = 0x80;
// The only bits the CBW allows in its LUN and CDB-length bytes. Any bit outside these masks makes
// ParseCommandBlock reject the wrapper.
constexpr uint8_t kCbwLunMask = 0x0F;
constexpr uint8_t kCbwLengthMask = 0x1F;

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kPreventAllowRemoval = 0x1E;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kModeSense10 = 0x5A;

constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kMediumError = 0x03;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kDataProtect = 0x07;
constexpr uint8_t kAbortedCommand = 0x0B;

constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidField = 0x24;
constexpr uint8_t kAscWriteProtected = 0x27;
constexpr uint8_t kAscMediumNotPresent = 0x3A;
constexpr uint8_t kAscUnrecoveredRead = 0x11;
constexpr uint8_t kAscWriteError = 0x0C;
constexpr uint8_t kAscLogicalUnitNotSupported = 0x25;

constexpr uint8_t kTypeDisk = 0x00;
constexpr uint8_t kTypeCdrom = 0x05;
constexpr uint8_t kRemovable = 0x80;
constexpr uint8_t kSpc2 = 0x04; // above SCSI-2, so the midlayer leaves byte 1 of a command alone
constexpr uint8_t kWriteProtectBit = 0x80;
// Timeout in seconds, written into every vendor pass-through request.
constexpr uint32_t kVendorTimeoutSeconds = 60;

// The whole text padded with blanks to `width`, Latin-1.
void PutText(std::span<uint8_t> out, size_t at, const QString& text, size_t width)
{
    // Longer text is cut to width, and shorter text is padded with blanks: "KV" at width 8 gives
    // K, V and six blanks.
    const QByteArray bytes = text.toLatin1().left(qsizetype(width));
    std::fill_n(out.begin() + at, width, uint8_t(' '));
    std::memcpy(out.data() + at, bytes.constData(), size_t(bytes.size()));
}

// Copies as much of `reply` as the host asked for and has room for.
uint32_t Give(std::span<uint8_t> data, std::span<const uint8_t> reply, size_t allocation)
{
    // The count returned is what Serve treats as moved. For example, a 36-byte reply with a
    // 255-byte buffer and an allocation length of 5 copies 5 bytes.
    const size_t n = std::min({reply.size(), data.size(), allocation});
    std::copy_n(reply.begin(), n, data.begin());
    return uint32_t(n);
}

} // namespace

std::optional<CommandBlock> ParseCommandBlock(std::span<const uint8_t> bytes)
{
    // The wrapper must be exactly kCommandBlockBytes long. ServeBulk relies on this check to drop
    // short or oversized packets.
    if (bytes.size() != kCommandBlockBytes || ReadLe32(bytes, 0) != kCbwSignature)
        return std::nullopt;
    const uint8_t flags = bytes[12];
    const uint8_t lun = bytes[13];
    const uint8_t length = bytes[14];
    // Reserved bits must be zero, and the CDB length must be 1 to 16. The length mask alone would
    // allow up to 31, so the explicit limit keeps copy_n to at most 16 bytes.
    if ((flags & ~kCbwToHost) != 0 || (lun & ~kCbwLunMask) != 0 || (length & ~kCbwLengthMask) != 0 || length == 0
        || length > 16)
        return std::nullopt;
    CommandBlock block;
    // Fixed CBW offsets: tag at 4, data length at 8, then flags, LUN and CDB length at 12 to 14,
    // and the CDB from 15.
    block.tag = ReadLe32(bytes, 4);
    block.dataLength = ReadLe32(bytes, 8);
    block.toHost = (flags & kCbwToHost) != 0;
    block.lun = lun;
    block.cdbLength = length;
    std::copy_n(bytes.begin() + 15, length, block.cdb.begin());
    return block;
}

std::array<uint8_t, kStatusBlockBytes> StatusBlock(uint32_t tag, uint32_t residue, CommandStatus status)
{
    // Zero-initialised, so every byte not written below stays zero.
    std::array<uint8_t, kStatusBlockBytes> csw{};
    WriteLe32(csw, 0, kCswSignature);
    WriteLe32(csw, 4, tag);
    WriteLe32(csw, 8, residue);
    csw[12] = uint8_t(status);
    return csw;
}

ScsiTarget::ScsiTarget(std::vector<LogicalUnit> units, ChipOpener openChip)
    : units_(std::move(units)), openChip_(std::move(openChip)), sense_(units_.size())
{
}

ScsiReply ScsiTarget::Fail(uint8_t lun, Sense sense)
{
    std::lock_guard lock(senseMutex_);
    // A lun with no unit records nothing; the reply is a failure with no data either way.
    if (lun < sense_.size())
        sense_[lun] = sense;
    return ScsiReply{false, 0};
}

std::unique_ptr<Disk> ScsiTarget::OpenMedium(const LogicalUnit& unit, uint64_t& blocks)
{
    // blocks counts whole blocks only. A 1,000,000-byte image with 512-byte blocks gives 1953, and
    // the last 64 bytes go unused. An empty path, a failed open or geometry call, or an image
    // smaller than one block gives null and 0.
    blocks = 0;
    if (unit.imagePath.isEmpty())
        return nullptr;
    StorageError error = StorageError::None;
    std::unique_ptr<Disk> disk = sim::OpenSimDisk(unit.imagePath, &error);
    DiskGeometry geometry;
    if (!disk || disk->GetGeometry(geometry) != StorageError::None)
        return nullptr;
    blocks = geometry.diskBytes / unit.blockBytes;
    return blocks > 0 ? std::move(disk) : nullptr;
}

CommandOutcome ScsiTarget::Serve(const CommandBlock& block, std::span<uint8_t> data)
{
    // Checked here as well, so Serve keeps its own precondition whatever the caller. PhaseError
    // reports the whole length as residue.
    if (block.dataLength > kLargestTransfer || data.size() != block.dataLength)
        return CommandOutcome{CommandStatus::PhaseError, block.dataLength};
    ScsiCommand command;
    command.lun = block.lun;
    command.cdb = std::span<const uint8_t>(block.cdb).first(block.cdbLength);
    command.direction = block.dataLength == 0 ? DataDirection::None
                        : block.toHost        ? DataDirection::ToHost
                                              : DataDirection::FromHost;
    command.data = data;
    const ScsiReply reply = Execute(command);
    // A failed command counts as moving nothing, so its residue is the full dataLength; a reply
    // longer than asked for is capped at dataLength.
    const uint32_t moved = reply.good ? std::min(reply.dataBytes, block.dataLength) : 0;
    // IN bytes past what the command filled are zeroed, because ServeBulk always sends the whole
    // length. For example, dataLength 36 and an INQUIRY allocation of 5 leave bytes 5 to 35 zero
    // and a residue of 31.
    if (block.toHost)
        std::fill(data.begin() + moved, data.end(), uint8_t(0));
    return CommandOutcome{reply.good ? CommandStatus::Passed : CommandStatus::Failed, block.dataLength - moved};
}

ScsiReply ScsiTarget::Execute(const ScsiCommand& command)
{
    if (command.cdb.empty())
        return Fail(command.lun, {kIllegalRequest, kAscInvalidOpcode, 0});
    if (command.lun >= units_.size()) {
        // No unit: INQUIRY says so, REQUEST SENSE tells why everything else fails.
        // No sense is kept, so the units that exist keep their own.
        if (command.cdb[0] == kInquiry) {
            std::array<uint8_t, 36> reply{};
            reply[0] = 0x7F;
            // A CDB of 4 bytes or fewer has no allocation byte at index 4, so nothing is copied.
            return ScsiReply{true, Give(command.data, reply, command.cdb.size() > 4 ? command.cdb[4] : 0)};
        }
        if (command.cdb[0] == kRequestSense)
            return SenseReply(command, {kIllegalRequest, kAscLogicalUnitNotSupported, 0});
        return ScsiReply{false, 0};
    }
    // Any opcode not listed here, vendor opcodes included, goes to Vendor.
    switch (command.cdb[0]) {
    case kTestUnitReady:
    case kRequestSense:
    case kInquiry:
    case kModeSense6:
    case kModeSense10:
    case kStartStopUnit:
    case kPreventAllowRemoval:
    case kReadCapacity10:
    case kRead10:
    case kWrite10:
    case kSynchronizeCache10:
        return Standard(command, units_[command.lun]);
    default:
        return Vendor(command);
    }
}

ScsiReply ScsiTarget::SenseReply(const ScsiCommand& command, Sense sense)
{
    // The allocation length sits at byte 4, so a shorter CDB fails without recording a sense.
    if (command.cdb.size() < 6)
        return ScsiReply{false, 0};
    std::array<uint8_t, 18> reply{};
    reply[0] = 0x70; // current, fixed format
    reply[2] = sense.key;
    // Additional sense length: 10 bytes follow byte 7, which makes the 18-byte reply.
    reply[7] = 10;
    reply[12] = sense.asc;
    reply[13] = sense.ascq;
    return ScsiReply{true, Give(command.data, reply, command.cdb[4])};
}

ScsiReply ScsiTarget::Standard(const ScsiCommand& command, const LogicalUnit& unit)
{
    const std::span<const uint8_t> cdb = command.cdb;
    const uint8_t lun = command.lun;
    const uint8_t opcode = cdb[0];
    // In this set, opcodes from 0x20 up are 10-byte CDBs and the rest are 6-byte ones. This check
    // lets the code below read up to cdb[8] for the former and cdb[4] for the latter.
    const size_t minimum = opcode >= 0x20 ? 10 : 6;
    if (cdb.size() < minimum)
        return Fail(lun, {kIllegalRequest, kAscInvalidField, 0});

    if (opcode == kRequestSense) {
        Sense sense;
        {
            std::lock_guard lock(senseMutex_);
            // The swap hands out the stored sense and leaves a default one in its place, so each
            // sense is reported only once.
            std::swap(sense, sense_[lun]);
        }
        return SenseReply(command, sense);
    }
    if (opcode == kInquiry) {
        // EVPD set: only standard inquiry data is supported.
        if (cdb[1] & 0x01) // no vital product data pages
            return Fail(lun, {kIllegalRequest, kAscInvalidField, 0});
        std::array<uint8_t, 36> reply{};
        reply[0] = unit.cdrom ? kTypeCdrom : kTypeDisk;
        reply[1] = kRemovable;
        reply[2] = kSpc2;
        reply[3] = 0x02;
        // Additional length, the bytes after byte 4: 36 - 5 = 31.
        reply[4] = uint8_t(reply.size() - 5);
        PutText(reply, 8, unit.vendor, 8);
        PutText(reply, 16, unit.product, 16);
        PutText(reply, 32, QStringLiteral("1.00"), 4);
        // The allocation length is the 16-bit field at bytes 3 and 4.
        return ScsiReply{true, Give(command.data, reply, ReadBe16(cdb, 3))};
    }
    // These succeed without opening the medium, so they pass even when no image exists.
    if (opcode == kStartStopUnit || opcode == kPreventAllowRemoval || opcode == kSynchronizeCache10)
        return ScsiReply{true, 0};

    uint64_t blocks = 0;
    std::unique_ptr<Disk> medium = OpenMedium(unit, blocks);
    if (!medium)
        return Fail(lun, {kNotReady, kAscMediumNotPresent, 0});
    // A CD-ROM unit is always read-only. For a disk, a failed GetReadOnly counts as writable.
    bool readOnly = unit.cdrom;
    if (!readOnly && medium->GetReadOnly(readOnly) != StorageError::None)
        readOnly = false;

    switch (opcode) {
    case kTestUnitReady:
        return ScsiReply{true, 0};
    case kModeSense6: {
        // Only a mode parameter header, with no block descriptors or pages. The data length of 3
        // counts the bytes after byte 0, and the write-protect bit sits in the device-specific
        // byte.
        const std::array<uint8_t, 4> reply{3, 0, uint8_t(readOnly ? kWriteProtectBit : 0), 0};
        return ScsiReply{true, Give(command.data, reply, cdb[4])};
    }
    case kModeSense10: {
        // The same header in the 10-byte form: data length 6 in bytes 0 and 1, write-protect in
        // byte 3.
        const std::array<uint8_t, 8> reply{0, 6, 0, uint8_t(readOnly ? kWriteProtectBit : 0), 0, 0, 0, 0};
        return ScsiReply{true, Give(command.data, reply, ReadBe16(cdb, 7))};
    }
    case kReadCapacity10: {
        std::array<uint8_t, 8> reply{};
        // The last block address, capped at 0xFFFFFFFF when the medium has more blocks than READ
        // CAPACITY(10) can report. For example, 2048 blocks of 512 bytes give 2047 and 512.
        WriteBe32(reply, 0, uint32_t(std::min<uint64_t>(blocks - 1, 0xFFFFFFFF)));
        WriteBe32(reply, 4, unit.blockBytes);
        return ScsiReply{true, Give(command.data, reply, reply.size())};
    }
    default:
        break;
    }

    // READ(10) and WRITE(10).
    const uint64_t lba = ReadBe32(cdb, 2);
    const uint64_t count = ReadBe16(cdb, 7);
    const uint64_t bytes = count * unit.blockBytes;
    // Computed in 64 bits, so an LBA up to 0xFFFFFFFF plus the count cannot wrap. For example,
    // 2048 blocks with LBA 2040 and count 16 give 2056, which fails.
    if (lba + count > blocks)
        return Fail(lun, {kIllegalRequest, kAscLbaOutOfRange, 0});
    // The host's buffer must hold every requested block. A larger buffer is accepted, and its
    // extra bytes end up in the residue.
    if (bytes > command.data.size())
        return Fail(lun, {kIllegalRequest, kAscInvalidField, 0});
    const std::span<uint8_t> data = command.data.first(size_t(bytes));
    if (opcode == kRead10) {
        // Byte offset into the image: LBA 3 with 512-byte blocks reads from byte 1536.
        if (medium->Read(lba * unit.blockBytes, data) != StorageError::None)
            return Fail(lun, {kMediumError, kAscUnrecoveredRead, 0});
        return ScsiReply{true, uint32_t(bytes)};
    }
    if (readOnly)
        return Fail(lun, {kDataProtect, kAscWriteProtected, 0});
    const StorageError written = medium->Write(lba * unit.blockBytes, data);
    // A ReadOnly from the image itself is also reported as write protection rather than a medium
    // error.
    if (written == StorageError::ReadOnly)
        return Fail(lun, {kDataProtect, kAscWriteProtected, 0});
    if (written != StorageError::None)
        return Fail(lun, {kMediumError, kAscWriteError, 0});
    return ScsiReply{true, uint32_t(bytes)};
}

ScsiReply ScsiTarget::Vendor(const ScsiCommand& command)
{
    const uint8_t lun = command.lun;
    // A data direction with an empty buffer counts as no data.
    const bool hasData = command.direction != DataDirection::None && !command.data.empty();
    if (command.cdb.size() < 6 || command.cdb.size() > 16 || command.data.size() > kPassThroughMaxData)
        return Fail(lun, {kIllegalRequest, kAscInvalidOpcode, 0});
    // With no opener, or when no chip can be opened, vendor opcodes are rejected as invalid.
    std::unique_ptr<ScsiDevice> chip = openChip_ ? openChip_() : nullptr;
    if (!chip)
        return Fail(lun, {kIllegalRequest, kAscInvalidOpcode, 0});

    // The request as the pass-through driver hands it to the chip.
    std::vector<uint8_t> storage(kPassThroughBufferSize, 0);
    const PassThroughBuffer buffer(storage.data(), kPassThroughBufferSize);
    const uint32_t dataLength = hasData ? uint32_t(command.data.size()) : 0;
    const bool toHost = hasData && command.direction == DataDirection::ToHost;
    WriteLe16(buffer, pt::kLength, uint16_t(kPassThroughHeaderSize));
    buffer[pt::kCdbLength] = uint8_t(command.cdb.size());
    buffer[pt::kSenseInfoLength] = 24;
    buffer[pt::kDataIn] = toHost ? 1 : 0;
    WriteLe32(buffer, pt::kDataTransferLength, dataLength);
    WriteLe32(buffer, pt::kTimeOutValue, kVendorTimeoutSeconds);
    WriteLe32(buffer, pt::kDataBufferOffset, uint32_t(kPassThroughDataOffset));
    WriteLe32(buffer, pt::kSenseInfoOffset, uint32_t(pt::kSense));
    std::copy(command.cdb.begin(), command.cdb.end(), buffer.begin() + pt::kCdb);
    if (hasData && !toHost)
        std::copy(command.data.begin(), command.data.end(), buffer.begin() + kPassThroughDataOffset);
    const uint32_t total = uint32_t(kPassThroughDataOffset) + dataLength;
    const PassThroughResult result = chip->Execute(buffer, toHost ? uint32_t(kPassThroughDataOffset) : total, total);

    if (!result.ok) {
        // A timeout becomes ABORTED COMMAND; every other pass-through failure is reported as an
        // invalid opcode.
        if (result.error == PassThroughError::Timeout)
            return Fail(lun, {kAbortedCommand, 0, 0});
        return Fail(lun, {kIllegalRequest, kAscInvalidOpcode, 0});
    }
    // OUT and no-data commands report their whole length as moved.
    if (!toHost)
        return ScsiReply{true, dataLength};
    uint32_t returned = 0;
    // bytesReturned includes the request header. Only the part past the data offset is data, and
    // it is capped at dataLength.
    if (result.bytesReturned > kPassThroughDataOffset) {
        returned = std::min(result.bytesReturned - uint32_t(kPassThroughDataOffset), dataLength);
        std::copy_n(buffer.begin() + kPassThroughDataOffset, returned, command.data.begin());
    }
    return ScsiReply{true, returned};
}

} // namespace zelpro::platform::gadget

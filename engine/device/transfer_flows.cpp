// The two long flows that write their own list texts: the ISO write and the card
// recovery. Both open the device once and send every piece on that handle.

#include "engine/device/device_channel.h"

#include "engine/device/device_image_reader.h"
#include "engine/device/device_port.h"
#include "engine/run/engine_reporter.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cassert>

namespace zelpro {

namespace {

constexpr uint32_t kBlockBytes = DeviceChannel::kSectorBytes;
// The largest LBA transfer the frame carries: 128 blocks.
constexpr uint32_t kCardPieceBytes = 65536;
constexpr uint32_t kCardPieceBlocks = kCardPieceBytes / kBlockBytes;
constexpr uint64_t kLbaBlockSpace = uint64_t(1) << 32;
constexpr uint64_t kSpiAddressSpace = uint64_t(1) << 24;

// Byte 3 of a JEDEC id is the density code of nearly every SPI NOR part: 2^code bytes.
constexpr uint32_t kSmallestDensityCode = 0x10; // 64 KiB
constexpr uint32_t kLargestDensityCode = 0x20;  // 4 GiB

const QString kTextNotApplicable = QStringLiteral("--");
const QString kTextNoIsoFile = QStringLiteral("No Iso File");
const QString kTextNoDisk = QStringLiteral("No Disk");
const QString kTextWriteIsoError = QStringLiteral("Write ISO Error");
const QString kTextRecoveryError = QStringLiteral("Recovery Error");
const QString kTextEraseError = QStringLiteral("Erase Error");
const QString kTextUpdatingFirmware = QStringLiteral("Updating FW...");
const QString kTextFinished = QStringLiteral("Finished");
const QString kTextUpdateFirmwareError = QStringLiteral("Update FW Error");

uint64_t CeilDiv(uint64_t value, uint64_t divisor)
{
    return (value + divisor - 1) / divisor;
}

// The flash's size from its id; nothing for a part that codes it some other way.
std::optional<uint64_t> SpiFlashBytes(uint32_t jedecId)
{
    const uint32_t code = (jedecId >> 16) & 0xFF;
    if (code < kSmallestDensityCode || code > kLargestDensityCode)
        return std::nullopt;
    return uint64_t(1) << code;
}

// Where and in what pieces the ISO goes.
struct IsoPlan {
    bool lba = false;         // LBA blocks on the card family, SPI pages on the others
    uint32_t pieceBytes = 0;  // file bytes per command
    uint64_t pieces = 0;
    uint32_t start = 0;       // first block (LBA) or flash address (SPI)

    // What one command carries for `fileBytes` of the file: whole blocks, or a whole SPI chunk.
    uint32_t CommandBytes(uint32_t fileBytes) const
    {
        return lba ? uint32_t(CeilDiv(fileBytes, kBlockBytes) * kBlockBytes) : pieceBytes;
    }
    // How far the address moves after a command.
    uint32_t AddressStep(uint32_t commandBytes) const { return lba ? commandBytes / kBlockBytes : commandBytes; }
};

// Nothing when the file, padded to whole pieces, does not fit between the start and
// the end of the area: the flash (or the 24-bit address space when the flash's
// size is not known) or the 32-bit block space.
std::optional<IsoPlan> PlanIsoWrite(const DeviceChannel& channel, uint64_t fileBytes)
{
    IsoPlan plan;
    uint64_t areaEnd = 0; // in bytes
    uint64_t startByte = 0;
    if (channel.family == ChipFamily::FlashCard) {
        plan.lba = true;
        plan.pieceBytes = kCardPieceBytes;
        areaEnd = kLbaBlockSpace * kBlockBytes;
    } else {
        if (channel.spiChunk < 1 || channel.spiChunk > kMaxSpiChunk || channel.isoFlashOffset < 0)
            return std::nullopt;
        plan.pieceBytes = uint32_t(channel.spiChunk);
        plan.start = uint32_t(channel.isoFlashOffset);
        startByte = plan.start;
        areaEnd = std::min(SpiFlashBytes(channel.jedecId).value_or(kSpiAddressSpace), kSpiAddressSpace);
    }
    plan.pieces = CeilDiv(fileBytes, plan.pieceBytes);
    const uint64_t paddedBytes =
        plan.lba ? CeilDiv(fileBytes, kBlockBytes) * kBlockBytes : plan.pieces * plan.pieceBytes;
    if (startByte > areaEnd || paddedBytes > areaEnd - startByte)
        return std::nullopt;
    return plan;
}

// Reads exactly `out.size()` bytes; a short read is a read error (the file changed size).
bool ReadFully(QFile& file, std::span<uint8_t> out)
{
    size_t done = 0;
    while (done < out.size()) {
        const qint64 got = file.read(reinterpret_cast<char*>(out.data() + done), qint64(out.size() - done));
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

bool AllBytesAre(std::span<const uint8_t> bytes, uint8_t value)
{
    return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

} // namespace

// ---- ISO write ----------------------------------------------------------------------

bool DeviceChannel::WriteIsoImage(const QString& isoPath, ChipFamilyTag imageFamily)
{
    if (isoPath.isEmpty() || !QFileInfo::exists(isoPath) || uint32_t(family) != uint32_t(imageFamily)) {
        ShowText(kColumnIso, kTextNotApplicable);
        return true;
    }
    // Unbuffered: a file that shrinks under the write must show as a short read.
    QFile iso(isoPath);
    if (!iso.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        ShowText(kColumnIso, kTextNoIsoFile);
        return false;
    }
    const uint64_t fileBytes = uint64_t(std::max<qint64>(iso.size(), 0));
    const std::unique_ptr<VendorSession> session = OpenSession();
    if (!session) {
        ShowText(kColumnIso, kTextNoDisk);
        return false;
    }
    const std::optional<IsoPlan> plan = PlanIsoWrite(*this, fileBytes);
    // The page program opcode may not be the one the firmware write left set.
    if (!plan || (!plan->lba && !SendSpiProgramPreSteps())) {
        ShowText(kColumnIso, kTextWriteIsoError);
        return false;
    }
    if (plan->pieces == 0) { // an empty file: everything there is has been sent
        ShowProgress(kColumnIso, 100.0);
        return true;
    }

    std::vector<uint8_t> piece(plan->pieceBytes);
    const double step = 100.0 / double(plan->pieces);
    uint64_t sent = 0;
    uint32_t address = plan->start;
    for (uint64_t k = 0; k < plan->pieces; ++k) {
        const uint32_t fileBytesNow = uint32_t(std::min<uint64_t>(plan->pieceBytes, fileBytes - sent));
        std::fill(piece.begin(), piece.end(), uint8_t(0));
        if (!ReadFully(iso, std::span(piece).first(fileBytesNow))) {
            ShowText(kColumnIso, kTextWriteIsoError);
            return false;
        }
        const uint32_t commandBytes = plan->CommandBytes(fileBytesNow);
        VendorCommand command = plan->lba ? LbaCommand(DataDirection::Out, address, commandBytes)
                                          : SpiProgramCommand(commandBytes, address);
        command.senseLength = kSenseLength;
        if (!session->Send(command, std::span(piece).first(commandBytes))) {
            ShowText(kColumnIso, kTextWriteIsoError);
            return false;
        }
        address += plan->AddressStep(commandBytes);
        sent += fileBytesNow;
        ShowProgress(kColumnIso, double(k + 1) * step);
        if (aborts_.Raised())
            return false;
    }
    return sent == fileBytes;
}

// ---- card recovery ------------------------------------------------------------------

bool DeviceChannel::RecoverAndUpdateFirmware(DevicePort& port, const std::vector<FwVersionEntry>& fwVersions,
                                             const std::function<bool(int column)>& writeImage,
                                             const std::function<void(DevicePort&)>& updatePortRow)
{
    assert(&port.channel == this);
    std::unique_ptr<VendorSession> session = OpenSession();
    if (!session) {
        ShowText(kColumnRecovery, kTextNoDisk);
        return false;
    }

    enum class Pass { Passed, Failed, Aborted };
    const uint64_t totalBlocks = port.diskBytes / kBlockBytes;
    const uint64_t pieces = CeilDiv(totalBlocks, kCardPieceBlocks);
    const double step = 50.0 / double(std::max<uint64_t>(pieces, 1));
    uint64_t piecesDone = 0; // counts on through both passes: 0-50% writing, 50-100% reading
    // Runs `transfer` on every piece of the card with progress and abort polling.
    const auto overCard = [&](const auto& transfer) {
        for (uint64_t first = 0; first < totalBlocks; first += kCardPieceBlocks) {
            const uint32_t bytes = uint32_t(std::min<uint64_t>(kCardPieceBlocks, totalBlocks - first)) * kBlockBytes;
            if (!transfer(uint32_t(first), bytes)) {
                ShowText(kColumnRecovery, kTextRecoveryError);
                return Pass::Failed;
            }
            ShowProgress(kColumnRecovery, double(++piecesDone) * step);
            if (aborts_.Raised())
                return Pass::Aborted;
        }
        return Pass::Passed;
    };

    const std::vector<uint8_t> zeros(kCardPieceBytes, 0x00);
    const std::vector<uint8_t> ones(kCardPieceBytes, 0xFF);
    std::vector<uint8_t> readBack(kCardPieceBytes);
    const auto write = [&](uint32_t lba, std::span<const uint8_t> data) {
        return session->Send(LbaCommand(DataDirection::Out, lba, uint32_t(data.size())), data);
    };
    const auto readIs = [&](uint32_t lba, uint32_t bytes, uint8_t value, bool& equal) {
        const std::span<uint8_t> back(readBack.data(), bytes);
        if (!session->Send(LbaCommand(DataDirection::In, lba, bytes), {}, back))
            return false;
        equal = AllBytesAre(back, value);
        return true;
    };

    Pass wiped = Pass::Failed;
    if (totalBlocks > kLbaBlockSpace) // past what a block address can reach
        ShowText(kColumnRecovery, kTextRecoveryError);
    else
        wiped = overCard([&](uint32_t lba, uint32_t bytes) { return write(lba, std::span(zeros).first(bytes)); });
    if (wiped == Pass::Aborted)
        return false;
    Pass verified = Pass::Failed;
    if (wiped == Pass::Passed) {
        verified = overCard([&](uint32_t lba, uint32_t bytes) {
            bool zero = false;
            if (!readIs(lba, bytes, 0x00, zero))
                return false;
            if (zero)
                return true;
            // A piece that does not hold zeros gets one more chance with every bit set.
            bool set = false;
            return write(lba, std::span(ones).first(bytes)) && readIs(lba, bytes, 0xFF, set) && set;
        });
    }
    if (verified == Pass::Aborted)
        return false;
    session.reset(); // the slot commands and the firmware write open the device themselves
    const bool cardPassed = verified == Pass::Passed;

    if (cardPassed) {
        for (uint8_t slot = 0; slot < slotBlocks.size(); ++slot) {
            // A slot whose block count is unknown (0) has no last block to erase up to.
            if (QuerySlotState(slot) == 0 || slotBlocks[slot] == 0)
                continue;
            if (!EraseSlot(slot, slotBlocks[slot] - 1)) {
                ShowText(kColumnRecovery, kTextEraseError);
                return false;
            }
        }
    }

    ShowText(kColumnRecovery, kTextUpdatingFirmware);
    if (!writeImage || !writeImage(kColumnRecovery)) {
        ShowText(kColumnRecovery, kTextUpdateFirmwareError);
        return false;
    }
    if (UpdateFirmwareInfo(port, port.image, fwVersions) && updatePortRow)
        updatePortRow(port);
    // The firmware is back, but a card that failed its passes keeps its failure in view.
    ShowText(kColumnRecovery, cardPassed ? kTextFinished : kTextRecoveryError);
    return cardPassed;
}

} // namespace zelpro

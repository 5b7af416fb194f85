/*
 * Writes the port's image into the device and checks it by reading it back. Run checks its
 * preconditions in a fixed order (identified port, image, opcode, minimum disk size). ChoosePath
 * then picks the card-area route or the SPI flash route from the device family, the image family
 * and the image's card flag; a pair with no rule ends with "Not Match". After a good write, some
 * chips get a USB restart, and the step then waits in rounds for the device to be found again.
 * Each failure in this file shows its text in the step's column at once and returns false.
 */
#include "engine/steps/image_write.h"

#include "engine/device/device_image_reader.h"
#include "engine/device/reconnect.h"
#include "platform/byte_order.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace zelpro {

namespace {

using namespace std::chrono_literals;

const QString kTextNotIdentified = QStringLiteral("--");
const QString kTextNoImage = QStringLiteral("No Image File");
const QString kTextNoOpcode = QStringLiteral("No Opcode parameter");
const QString kTextNotMatch = QStringLiteral("Not Match");
const QString kTextNoCard = QStringLiteral("No Card");
const QString kTextNoFlash = QStringLiteral("No Flash");
const QString kTextEraseError = QStringLiteral("Erase Error");
const QString kTextWriteError = QStringLiteral("Write Error");
const QString kTextCrcError = QStringLiteral("CRC Error");
const QString kTextReconnecting = QStringLiteral("Reconnecting USB ...");
const QString kTextSetParamsError = QStringLiteral("Set Params Error");
const QString kTextReconnectFail = QStringLiteral("Reconnecting USB Fail");
const QString kTextFinished = QStringLiteral("Finished");
const QString kModeBootLoader = QStringLiteral("BootLoader");

// The parameter block's fields.
constexpr size_t kMinimumSectorsByte = 4; // big-endian, 512-byte sectors
constexpr size_t kFlagsByte = 12;
constexpr uint8_t kNoFlags = 0xFF;
constexpr uint8_t kCheckMinimumSizeFlag = 0x20;
constexpr uint8_t kClearedBeforeWrite = 0x10; // in bytes 0 and 12
constexpr size_t kClearedBytes[] = {0, kFlagsByte};
// 2^21 sectors of 512 bytes make one GiB, so a sector count divided by this gives the figure shown
// as GB.
constexpr double kSectorsPerDisplayGb = double(1u << 21);

// A flash part that comes write-protected and must be unlocked before the erase.
constexpr uint32_t kProtectedJedecId = 0x1022C2;
// The part counts as protected only when both this short id and the JEDEC id above match.
constexpr uint32_t kProtectedShortId = 0xFFFF;

// The card controller keeps two copies of the image in a slot's area.
constexpr uint32_t kSecondCopySector = 128;
// Only the first two slots are asked whether they hold a card.
constexpr uint8_t kImageSlots = 2;
// In bootloader mode, all four slots get the slot operation before cards are looked for.
constexpr uint8_t kBootSlots = 4;

constexpr auto kBootLoaderPause = 2000ms;
constexpr auto kRestartPause = 500ms;
constexpr auto kReconnectRound = 1000ms;
constexpr auto kFinishedPause = 1000ms;

enum class WritePath { Card, Bridge, NotMatch };

// Which device takes which image, and how it is written.
struct PathRule {
    ChipFamily device;
    ChipFamilyTag image;
    std::optional<bool> cardArea; // the image's card-area flag; nothing: either
    WritePath path;
};
// Rules are tried in order and the first match wins. A FlashCard device with a Qrt1 image takes
// the card route or the bridge route by the card flag. Base devices take both Base and 2208
// images.
constexpr PathRule kPathRules[] = {
    {ChipFamily::FlashCard, kChipFamilyQrt1, true, WritePath::Card},
    {ChipFamily::FlashCard, kChipFamilyQrt1, false, WritePath::Bridge},
    {ChipFamily::Base, kChipFamilyBase, std::nullopt, WritePath::Bridge},
    {ChipFamily::Base, kChipFamily2208, std::nullopt, WritePath::Bridge},
    {ChipFamily::Bridge2208, kChipFamily2208, std::nullopt, WritePath::Bridge},
};

// Example: a FlashCard device with a Qrt1 image and cardArea false skips the first rule and
// matches the second, so the result is Bridge. A Bridge2208 device with a Base image matches no
// rule and gives NotMatch.
WritePath ChoosePath(ChipFamily device, ChipFamilyTag image, bool cardArea)
{
    for (const PathRule& rule : kPathRules) {
        if (rule.device == device && rule.image == image && (!rule.cardArea || *rule.cardArea == cardArea))
            return rule.path;
    }
    return WritePath::NotMatch;
}

bool ChecksMinimumDiskSize(const ParameterBlockBytes& block)
{
    // 0xFF means the flags byte is unset. The minimum-size check is then off, even though bit 0x20
    // is among its bits.
    return block[kFlagsByte] != kNoFlags && (block[kFlagsByte] & kCheckMinimumSizeFlag) != 0;
}

uint32_t MinimumDiskSectors(const ParameterBlockBytes& block)
{
    return platform::ReadBe32(block, kMinimumSectorsByte);
}

// True when the start of the image reads back as written: the device reads no
// more than the image area back.
bool ReadsBackAsImage(const std::vector<uint8_t>& image, const std::vector<uint8_t>& readBack)
{
    // Only the first kDeviceImageReadBytes bytes are compared, because the device reads back no
    // more than that. A read-back shorter than that span fails.
    const size_t compared = std::min(image.size(), kDeviceImageReadBytes);
    return readBack.size() >= compared
           && std::equal(image.begin(), image.begin() + ptrdiff_t(compared), readBack.begin());
}

// One call of the step: the port, where its texts go, and the run's settings.
class ImageWrite {
public:
    // Without an image, block_ is all zeros; Run stops on "No Image File" before the block is
    // used. resetByTag_ picks the restart route in ResetAndWait and also skips the firmware-info
    // update.
    ImageWrite(DevicePort& port, PortManager& manager, int column, const ImageWriteSettings& settings)
        : port_(port), channel_(port.channel), manager_(manager), column_(column), settings_(settings),
          block_(settings.image ? ParameterBlockBytesOf(settings.image->parameterBlock) : ParameterBlockBytes{}),
          boot_(port.channel.modeText == kModeBootLoader),
          resetByTag_(boot_ || settings.forceChipReset)
    {
    }

    bool Run()
    {
        if (!port_.identified)
            return Fail(kTextNotIdentified);
        if (port_.image.empty() || !settings_.image)
            return Fail(kTextNoImage);
        if (manager_.imageOpcode == -1)
            return Fail(kTextNoOpcode);
        // diskBytes >> 9 turns bytes into 512-byte sectors. Example: a minimum of 4194303 sectors
        // is shown as (4194303 + 1) / 2097152 = "disk size < 2.00 GB".
        if (ChecksMinimumDiskSize(block_) && (port_.diskBytes >> 9) < MinimumDiskSectors(block_)) {
            const double gb = (double(MinimumDiskSectors(block_)) + 1.0) / kSectorsPerDisplayGb;
            return Fail(QString::asprintf("disk size < %.2f GB", gb));
        }
        const RunImage& image = *settings_.image;
        const bool cardArea = image.cardOptionBit != 0;
        switch (ChoosePath(channel_.family, image.family, cardArea)) {
        case WritePath::Card:
            if (!WriteCardAreas())
                return false;
            break;
        case WritePath::Bridge:
            if (!WriteSpiFlash())
                return false;
            break;
        case WritePath::NotMatch:
            return Fail(kTextNotMatch);
        }
        // Two cases need a restart: a Bridge2208 device when reconnecting is set, and a FlashCard
        // device after a card-area image. Other writes finish with no restart.
        const bool resetDue = (settings_.deviceInfo.reconnecting && channel_.family == ChipFamily::Bridge2208)
                              || (channel_.family == ChipFamily::FlashCard && cardArea);
        if (resetDue && !ResetAndWait())
            return false;
        Show(kTextFinished);
        // After a restart by tag, the firmware info is not taken from the image.
        if (!resetByTag_)
            UpdateFirmwareInfo(port_, port_.image, settings_.deviceInfo.fwVersions);
        if (settings_.updatePortRow) {
            settings_.updatePortRow(port_);
            manager_.Report().Deliver();
        }
        Sleep(kFinishedPause);
        return true;
    }

private:
    void Show(const QString& text)
    {
        manager_.Report().SetCellText(port_.row, column_, text);
        manager_.Report().Deliver();
    }
    bool Fail(const QString& text)
    {
        Show(text);
        return false;
    }
    void Sleep(std::chrono::milliseconds duration) { manager_.Platform().clock.SleepFor(duration); }
    // Checked only between rounds of the reconnect wait.
    bool AbortRaised() const { return manager_.abortRun || port_.abortRequested; }

    // The image twice into the area of each slot that holds a card; one copy
    // that reads back is enough.
    bool WriteCardAreas()
    {
        // The second copy must not overwrite the end of the first, the one the chip boots from.
        if (port_.image.size() > size_t(kSecondCopySector) * DeviceChannel::kSectorBytes)
            return Fail(kTextWriteError);
        // The bootloader steps run before the card query, with a two-second pause between them, so
        // that the slots answer.
        if (boot_) {
            channel_.BootloaderStep1();
            Sleep(kBootLoaderPause);
            channel_.BootloaderStep2();
            for (uint8_t slot = 0; slot < kBootSlots; ++slot)
                channel_.RunSlotOperation(slot);
        }
        std::vector<uint8_t> withCard;
        for (uint8_t slot = 0; slot < kImageSlots; ++slot) {
            if (channel_.QuerySlotState(slot) != 0)
                withCard.push_back(slot);
        }
        if (withCard.empty())
            return Fail(kTextNoCard);

        // Each copy gets an equal share of the 0 to 100 progress range. Example: with two cards
        // the share is 25. The card at index 0 fills 0–25 and 25–50, and the card at index 1 fills
        // 50–75 and 75–100.
        const double share = 100.0 / double(2 * withCard.size());
        std::vector<uint8_t> written;
        for (size_t i = 0; i < withCard.size(); ++i) {
            const uint8_t slot = withCard[i];
            const double start = double(i) * 2 * share;
            const bool first = channel_.WriteAreaSectors(port_.image, slot, column_, start, start + share, 0);
            const bool second = channel_.WriteAreaSectors(port_.image, slot, column_, start + share,
                                                          start + 2 * share, kSecondCopySector);
            // A slot counts as written when either of its two copies was written.
            if (first || second)
                written.push_back(slot);
        }
        if (written.empty())
            return Fail(kTextWriteError);

        // any_of stops at the first slot whose area reads back as the image, so "CRC Error" is
        // shown only when no written slot matches.
        const bool verified = std::any_of(written.begin(), written.end(), [&](uint8_t slot) {
            std::vector<uint8_t> area;
            return channel_.ReadAreaSectors(area, slot) && ReadsBackAsImage(port_.image, area);
        });
        // When the image is verified, this returns true and shows no text.
        return verified || Fail(kTextCrcError);
    }

    bool WriteSpiFlash()
    {
        if (channel_.family == ChipFamily::FlashCard && !channel_.flashPresent)
            return Fail(kTextNoFlash);
        // The status read and the unlock give no result that is checked; a part still locked fails
        // at the erase below.
        if (channel_.jedecId == kProtectedJedecId && channel_.shortId == kProtectedShortId) {
            channel_.ReadSpiStatus();
            channel_.ClearSpiProtection();
        }
        if (!channel_.EraseSpiChip())
            return Fail(kTextEraseError);
        // A negative erase time is clamped to no pause.
        Sleep(std::chrono::seconds(std::max(settings_.eraseTimeSeconds, 0)));
        if (!channel_.WriteSpiFlash(port_.image, column_))
            return Fail(kTextWriteError);
        std::vector<uint8_t> readBack;
        if (!channel_.ReadSpiFlashImage(readBack) || !ReadsBackAsImage(port_.image, readBack))
            return Fail(kTextCrcError);
        return true;
    }

    // Restarts the device's USB link so that it runs the new firmware, and waits
    // until it is found again, perhaps under another number.
    bool ResetAndWait()
    {
        Show(kTextReconnecting);
        // The tag route sends a restart whose answer is ignored. The other route may first write
        // the parameter block, and it fails at once if the restart command fails.
        if (resetByTag_) {
            // The device is found by its tag afterwards, so the command's answer does not matter.
            std::lock_guard reconnect(ReconnectLockMutex());
            channel_.SendRestart();
            Sleep(kRestartPause);
        } else {
            // The block goes to device memory only for an ISO image or when the minimum-size flag
            // is in use. Bit 0x10 is cleared in bytes 0 and 12 of the copy first.
            if (settings_.image->isoFlag || ChecksMinimumDiskSize(block_)) {
                // This port's own copy: the loaded image's block stays as it was loaded.
                ParameterBlockBytes block = block_;
                for (size_t byte : kClearedBytes)
                    block[byte] &= uint8_t(~kClearedBeforeWrite);
                if (!channel_.WriteDeviceMemory(kParameterBlockAddress, block))
                    return Fail(kTextSetParamsError);
            }
            bool restarted = false;
            {
                // The lock covers only the command and its pause and is released before the wait,
                // so other workers can restart their devices during this port's wait.
                std::lock_guard reconnect(ReconnectLockMutex());
                restarted = channel_.SendRestartAfterParams();
                Sleep(kRestartPause);
            }
            if (!restarted)
                return Fail(kTextReconnectFail);
        }
        QString heldKey; // the key another worker's port held at the last look
        // With zero or negative rounds there is no look at all, and the step fails with
        // "Reconnecting USB Fail".
        for (int32_t round = 0; round < settings_.timeToWaitForReconnectUsb; ++round) {
            // A parked port looks again as soon as that key is free, within the round.
            if (heldKey.isEmpty())
                Sleep(kReconnectRound);
            else
                WaitUntilKeyIsFree(manager_, port_, heldKey, kReconnectRound);
            // The abort check comes only after a look, so a device that is already back is still
            // taken when an abort came during the round.
            if (WaitForReconnect(port_, manager_, resetByTag_, settings_.image->unitCount, settings_.deviceInfo,
                                 &heldKey))
                return true;
            if (AbortRaised())
                break;
        }
        return Fail(kTextReconnectFail);
    }

    DevicePort& port_;
    DeviceChannel& channel_;
    PortManager& manager_;
    const int column_;
    const ImageWriteSettings& settings_;
    const ParameterBlockBytes block_;
    const bool boot_;
    const bool resetByTag_;
};

} // namespace

// Each word goes least significant byte first at offset word * 4. Example: word 0 = 0x00030201
// gives bytes 01 02 03 00 at offsets 0 to 3. Bytes past the block's words stay zero.
ParameterBlockBytes ParameterBlockBytesOf(const RunParameterBlock& block)
{
    ParameterBlockBytes bytes{};
    for (size_t word = 0; word < block.size(); ++word)
        platform::WriteLe32(bytes, word * 4, block[word]);
    return bytes;
}

// Each call builds its own ImageWrite, so no state is shared between ports or calls.
bool WriteImage(DevicePort& port, PortManager& manager, int column, const ImageWriteSettings& settings)
{
    return ImageWrite(port, manager, column, settings).Run();
}

} // namespace zelpro

/*
 * Turns an image stream into a RunImage in one pass. WalkImageFacts walks the records and hands
 * each parameter record, with the layout base then in force, to RunImageWalk::OnParameter, which
 * collects the words only a run needs. RunImageWalk::Finish then merges the facts every reader
 * shares, applies the family and ISO rules and decides the status. ParseRunImage returns an image
 * only when that status is Loaded, and Outcome gives every other status the same error message.
 */
#include "engine/device/run_image_reader.h"

#include "engine/device/image_walk_facts.h"
#include "image/firmware_image.h"
#include "image/image_file.h"
#include "util/text.h"

namespace zelpro {

namespace {

// Word n of the layout: the parameter record with key base + n.
enum RunBaseWord : uint32_t {
    kWordTag = 2,
    kWord3 = 3,
    kWordLaterTag = 81,
    kWordUnit0 = 82,
    kWordUnit1 = 85,
    // The five words from base+82 to base+86 land in parameterBlock at index key - base - 82, so
    // base+85 goes to slot 3, the ISO size slot. Both unit words fall inside this range and are
    // stored here as well.
    kWordBlockFirst = 82,
    kWordBlockLast = 86,
};

inline constexpr uint32_t kParamKeyCardOption = 0x301FA;
inline constexpr uint32_t kIsoUnitBits = 0x500; // base+3 word of a KV2208 image with a CD-ROM unit

// Byte positions inside a parameter record: type, address low, address high, value (LE).
inline constexpr size_t kValueByte1 = 4;
// The value starts at byte 3, so value byte 1 is record byte 4 and value byte 2 is record byte 5.
inline constexpr size_t kValueByte2 = 5;

struct StatusRow {
    ImageFactsStatus walk;
    RunImageStatus run;
};
inline constexpr StatusRow kWalkStatuses[] = {
    {ImageFactsStatus::Complete, RunImageStatus::Loaded},
    {ImageFactsStatus::BadRecords, RunImageStatus::BadRecords},
    {ImageFactsStatus::BlockCount, RunImageStatus::BlockCount},
    {ImageFactsStatus::DescriptorTooSmall, RunImageStatus::DescriptorTooSmall},
    {ImageFactsStatus::SerialOutsideBlock, RunImageStatus::SerialOutsideBlock},
};

// A walk status missing from the table falls back to BadRecords.
RunImageStatus RunStatusOf(ImageFactsStatus status)
{
    for (const StatusRow& row : kWalkStatuses)
        if (row.walk == status)
            return row.run;
    return RunImageStatus::BadRecords;
}

// What only a run needs, on top of the facts every image reader shares.
class RunImageWalk {
public:
    // unitCount starts at 0 so Finish can tell that no unit word counted a unit. The ISO size slot
    // keeps 0xFF unless a base+85 record is walked.
    RunImageWalk()
    {
        image_.unitCount = 0;
        image_.parameterBlock[kRunParameterIsoSizeSlot] = 0xFF;
    }

    // The same key can match different words as the base changes during the walk. Both base+2 and
    // base+81 set reconnectTagOffset, so the last of them walked wins.
    void OnParameter(const ImageRecordView& record, uint32_t base)
    {
        const uint32_t key = record.Key();
        const uint32_t value = record.value;
        if (key == base + kWordTag) {
            image_.base2Word = value;
            image_.reconnectTagOffset = record.offset + kValueByte2;
        } else if (key == base + kWord3) {
            image_.base3Word = value;
        } else if (key == kParamKeyCardOption) {
            image_.cardOptionBit = int32_t((value >> 7) & 1);
        } else if (key == base + kWordLaterTag) {
            image_.reconnectTagOffset = record.offset + kValueByte2;
        } else if (key == base + kWordUnit0 || key == base + kWordUnit1) {
            // A unit word counts when either of its two low bits is set and bit 4 is clear: 0x01
            // counts, 0x11 does not.
            if ((value & 3) != 0 && (value & 0x10) == 0)
                ++image_.unitCount;
            // Only base+82 with its low bits exactly 01 sets isoFlag, so 0x03 counts a unit but
            // leaves the flag clear.
            if (key == base + kWordUnit0 && (value & 3) == 1)
                image_.isoFlag = true;
        }
        if (key >= base + kWordBlockFirst && key <= base + kWordBlockLast)
            image_.parameterBlock[key - base - kWordBlockFirst] = value;
    }

    // Returns early with the mapped walk status. The stream bytes are copied only after every
    // check has passed.
    RunImageStatus Finish(std::span<const uint8_t> stream, const ImageFacts& facts,
                          const std::vector<FwVersionEntry>& fwVersions)
    {
        if (facts.status != ImageFactsStatus::Complete)
            return RunStatusOf(facts.status);
        // The serial step rewrites the CRC in the tail's last two bytes: they must be in the stream.
        if (facts.walk.tailed && facts.walk.paddedEnd > stream.size())
            return RunImageStatus::BadRecords;
        image_.paramBaseKey = facts.paramBaseKey;
        image_.vid = facts.vid;
        image_.pid = facts.pid;
        image_.serialText = facts.serialText;
        image_.serialDescriptorOffset = facts.serialDescriptorOffset;
        image_.descriptorEnd = facts.descriptorEnd;
        if (facts.versionWord)
            image_.firmwareVersionOffset = facts.versionWord->recordOffset + kValueByte1;
        // When no unit word counted a unit, the image still has one unit.
        if (image_.unitCount == 0)
            image_.unitCount = 1;
        image_.imageEndSize = facts.walk.paddedEnd;
        image_.tailed = facts.walk.tailed;
        image_.family = 0;
        // Without a tail the family stays 0. A tailed image with a zero familyKey is taken as
        // kChipFamily2208.
        if (facts.walk.tailed)
            image_.family = ChipFamilyTag(facts.familyKey != 0 ? facts.familyKey : uint32_t(kChipFamily2208));
        // This overrides what the unit words counted. A missing base+3 word reads as 0 and never
        // matches.
        if (image_.family == kChipFamily2208 && (image_.base3Word.value_or(0) & kIsoUnitBits)) {
            image_.isoFlag = true;
            image_.unitCount = 1;
        }
        image_.imageOpcode = ChooseImageVersion(facts).opcode;
        // Every card-controller port gets a reconnect tag and the program's version patched in.
        if (image_.family == kChipFamilyQrt1 && (!image_.reconnectTagOffset || !image_.firmwareVersionOffset))
            return RunImageStatus::MissingPatchOffsets;
        if (!IsSupportedImageVersion(facts, fwVersions))
            return RunImageStatus::UnsupportedFirmware;
        image_.bytes.assign(stream.begin(), stream.end());
        return RunImageStatus::Loaded;
    }

    RunImage& image() { return image_; }

private:
    RunImage image_;
};

// Only a failed status gets the message text, so a loaded result keeps an empty message.
RunImageLoadResult Outcome(RunImageStatus status)
{
    RunImageLoadResult result;
    result.status = status;
    if (status != RunImageStatus::Loaded)
        result.message = QString::fromLatin1(kRunImageLoadErrorText);
    return result;
}

} // namespace

std::string RunImage::Text() const
{
    return BytesToHexText(bytes.data(), int32_t(bytes.size()));
}

RunImageParse ParseRunImage(std::span<const uint8_t> stream, const std::vector<FwVersionEntry>& fwVersions)
{
    RunImageWalk walk;
    const ImageFacts facts = WalkImageFacts(
        stream, [&walk](const ImageRecordView& record, uint32_t base) { walk.OnParameter(record, base); });
    const RunImageStatus status = walk.Finish(stream, facts, fwVersions);
    if (status != RunImageStatus::Loaded)
        return {status, std::nullopt};
    return {status, std::move(walk.image())};
}

RunImageLoadResult RunImageReader::LoadStream(std::span<const uint8_t> stream,
                                              const std::vector<FwVersionEntry>& fwVersions)
{
    RunImageParse parse = ParseRunImage(stream, fwVersions);
    if (parse.image)
        image_ = std::move(parse.image);
    return Outcome(parse.status);
}

RunImageLoadResult RunImageReader::LoadFile(const QString& path, const std::vector<FwVersionEntry>& fwVersions)
{
    QString error;
    const auto stream = ReadImageFile(path, &error, ImageTextReading::Pairs);
    // The read's error text is dropped, so every failure shows the same message.
    if (!stream)
        return Outcome(RunImageStatus::ReadFailed);
    return LoadStream(*stream, fwVersions);
}

} // namespace zelpro

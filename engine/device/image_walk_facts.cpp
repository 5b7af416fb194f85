/*
 * Walks an image's records once and gathers the layout base, the version and firmware-id words,
 * the descriptor block's USB ids and serial text, and counts of data and descriptor blocks. A
 * private walker gets each record through Visit, updates its facts and can stop the walk when a
 * descriptor block fails its checks. Finish then sets the status from the walk result and the
 * block counts. ChooseImageVersion and IsSupportedImageVersion read only the finished facts, so
 * they run after WalkImageFacts.
 */
#include "engine/device/image_walk_facts.h"

#include "util/text.h"

#include <string>

namespace zelpro {

namespace {

inline constexpr uint32_t kAbsentWord = 0xFFFFFFFF;

struct DescriptorRule {
    size_t minimumSize;   // bytes of the descriptor block
    size_t serialElement; // bLength of the serial string descriptor
};
inline constexpr DescriptorRule kNewGenerationDescriptor{338, 424};
inline constexpr DescriptorRule kDescriptor{284, 344};

// The rule follows the base in force when the descriptor record arrives, so it depends on the
// parameter records before it; every base except the new-generation one takes the smaller rule.
const DescriptorRule& DescriptorRuleFor(uint32_t paramBaseKey)
{
    return paramBaseKey == kParamBaseKey2208NewGeneration ? kNewGenerationDescriptor : kDescriptor;
}

inline constexpr size_t kVidLow = 8;
inline constexpr size_t kVidHigh = 9;
inline constexpr size_t kPidLow = 10;
inline constexpr size_t kPidHigh = 11;

class ImageFactsWalk {
public:
    ImageFactsWalk(std::span<const uint8_t> stream, const ImageParameterHook& onParameter)
        : stream_(stream), onParameter_(onParameter)
    {
    }

    // False ends the walk with the status set.
    bool Visit(const ImageRecordView& record)
    {
        // Other record types leave the facts untouched and the walk goes on.
        if (record.type == kRecordParameter)
            OnParameter(record);
        else if (record.type == kRecordDataBlock)
            ++dataBlocks_;
        else if (record.type == kRecordDescriptorBlock)
            return OnDescriptor(record);
        return true;
    }

    ImageFacts Finish(const ImageWalkResult& walk)
    {
        facts_.walk = walk;
        // A walk that Visit stopped keeps the status Fail set; any other failed walk is
        // BadRecords.
        if (walk.ok)
            facts_.status = dataBlocks_ == 1 && descriptorBlocks_ == 1 ? ImageFactsStatus::Complete
                                                                        : ImageFactsStatus::BlockCount;
        else if (!walk.stopped)
            facts_.status = ImageFactsStatus::BadRecords;
        return std::move(facts_);
    }

private:
    void OnParameter(const ImageRecordView& record)
    {
        const uint32_t key = record.Key();
        const ImageWord word{record.value, record.offset};
        uint32_t& base = facts_.paramBaseKey;
        if (key == ParamKeyChipFamily) {
            facts_.familyKey = record.value;
            // The family record sets the QRT1 base whatever base came before, while a version
            // record changes the base only from the old base. So the first of the two fixes it
            // unless the family is QRT1.
            if (record.value == uint32_t(kChipFamilyQrt1))
                base = kParamBaseKeyQrt1;
        } else if (key == kParamKeyVersion) {
            facts_.word30002 = word;
            if (base == kParamBaseKeyOld)
                base = IsNewerGeneration(record.value) ? kParamBaseKey2208NewGeneration : kParamBaseKey2208;
        } else if (key == base + kImageWordVersion) {
            facts_.versionWord = word;
        } else if (key == base + kImageWordFirmwareId) {
            facts_.firmwareIdWord = word;
        }
        if (onParameter_)
            onParameter_(record, base);
    }

    bool Fail(ImageFactsStatus status)
    {
        facts_.status = status;
        return false;
    }

    bool OnDescriptor(const ImageRecordView& record)
    {
        const DescriptorRule& rule = DescriptorRuleFor(facts_.paramBaseKey);
        if (record.payloadSize < rule.minimumSize)
            return Fail(ImageFactsStatus::DescriptorTooSmall);
        const auto block = stream_.subspan(record.payloadOffset, record.payloadSize);
        const size_t i = rule.serialElement;
        if (i >= block.size())
            return Fail(ImageFactsStatus::SerialOutsideBlock);
        const uint8_t length = block[i];
        // From bLength, e.g. 10 gives ((10 - 3) >> 1) + 1 = 4 characters, whose low bytes are
        // elements i+2, i+4, i+6 and i+8; 9 also gives 4, and below 3 gives none.
        const size_t characters = length >= 3 ? size_t((length - 3) >> 1) + 1 : 0;
        // The last character's low byte is element i + 2 * characters.
        if (i + 2 * characters >= block.size())
            return Fail(ImageFactsStatus::SerialOutsideBlock);
        // The offsets come from the first descriptor block only, but the ids and serial are
        // overwritten by each later block, which then ends as BlockCount.
        if (descriptorBlocks_++ == 0) {
            facts_.serialDescriptorOffset = record.payloadOffset + i;
            facts_.descriptorEnd = record.payloadOffset + record.payloadSize;
        }
        facts_.vid = uint16_t(block[kVidHigh] << 8 | block[kVidLow]);
        facts_.pid = uint16_t(block[kPidHigh] << 8 | block[kPidLow]);
        std::string serial;
        // Only the low byte of each UTF-16 unit is kept, and it is converted as ANSI text.
        for (size_t c = 1; c <= characters; ++c)
            serial += char(block[i + 2 * c]);
        facts_.serialText = AnsiToWide(serial);
        return true;
    }

    std::span<const uint8_t> stream_;
    const ImageParameterHook& onParameter_;
    ImageFacts facts_;
    int dataBlocks_ = 0;
    int descriptorBlocks_ = 0;
};

} // namespace

ImageFacts WalkImageFacts(std::span<const uint8_t> stream, const ImageParameterHook& onParameter)
{
    ImageFactsWalk facts(stream, onParameter);
    const ImageWalkResult walk =
        WalkImageRecordsWhile(stream, [&facts](const ImageRecordView& record) { return facts.Visit(record); });
    return facts.Finish(walk);
}

ImageVersion ChooseImageVersion(const ImageFacts& facts)
{
    const std::optional<ImageWord>& base4 = facts.versionWord;
    ImageVersion version;
    if (!facts.walk.tailed) {
        if (base4) {
            version.word = base4->value;
            version.opcode = uint8_t(base4->value);
        }
    } else {
        // With a tail but no 0x30002 word, both word and opcode stay empty even when base+4 is
        // present.
        if (facts.word30002)
            version.word = facts.word30002->value;
        if (base4 && facts.word30002)
            version.opcode = uint8_t(base4->value);
    }
    return version;
}

bool IsSupportedImageVersion(const ImageFacts& facts, const std::vector<FwVersionEntry>& fwVersions)
{
    const uint32_t version = ChooseImageVersion(facts).word.value_or(kAbsentWord);
    const uint32_t firmwareId = facts.firmwareIdWord ? facts.firmwareIdWord->value : kAbsentWord;
    // The shift drops the low byte; an absent firmware id becomes 0xFFFFFFFF >> 8 = 0x00FFFFFF.
    return MatchesAppIdTable(version, firmwareId >> 8, fwVersions);
}

} // namespace zelpro

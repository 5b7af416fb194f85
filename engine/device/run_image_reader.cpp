#include "engine/device/run_image_reader.h"

#include "image/firmware_image.h"
#include "image/image_document.h"
#include "image/image_file.h"
#include "util/text.h"

namespace zelpro {

namespace {

// Word n of the layout: the parameter record with key base + n.
enum BaseWord : uint32_t {
    kWordTag = 2,
    kWord3 = 3,
    kWordVersion = 4,
    kWordFirmwareId = 5,
    kWordLaterTag = 81,
    kWordUnit0 = 82,
    kWordUnit1 = 85,
    kWordBlockFirst = 82,
    kWordBlockLast = 86,
};

inline constexpr uint32_t kParamKeyCardOption = 0x301FA;
inline constexpr uint32_t kAbsentWord = 0xFFFFFFFF;
inline constexpr uint32_t kIsoUnitBits = 0x500; // base+3 word of a KV2208 image with a CD-ROM unit

struct DescriptorRule {
    uint32_t paramBaseKey;
    size_t minimumSize;     // bytes of the descriptor block
    size_t serialElement;   // bLength of the serial string descriptor
};
inline constexpr DescriptorRule kNewGenerationDescriptor{kParamBaseKey2208NewGeneration, 338, 424};
inline constexpr DescriptorRule kDescriptor{0, 284, 344};

const DescriptorRule& DescriptorRuleFor(uint32_t paramBaseKey)
{
    return paramBaseKey == kParamBaseKey2208NewGeneration ? kNewGenerationDescriptor : kDescriptor;
}

// Byte positions inside a parameter record: type, address low, address high, value (LE).
inline constexpr size_t kValueByte1 = 4;
inline constexpr size_t kValueByte2 = 5;

class RunImageWalk {
public:
    explicit RunImageWalk(std::span<const uint8_t> stream) : stream_(stream)
    {
        image_.paramBaseKey = kParamBaseKeyOld;
        image_.unitCount = 0;
        image_.parameterBlock[kRunParameterIsoSizeSlot] = 0xFF;
    }

    // False ends the walk with `status` set.
    bool Visit(const ImageRecordView& record)
    {
        if (record.type == kRecordParameter)
            OnParameter(record);
        else if (record.type == kRecordDataBlock)
            ++dataBlocks_;
        else if (record.type == kRecordDescriptorBlock)
            return OnDescriptor(record);
        return true;
    }

    RunImageStatus Finish(const ImageWalkResult& walk, const std::vector<FwVersionEntry>& fwVersions)
    {
        if (dataBlocks_ != 1 || descriptorBlocks_ != 1)
            return RunImageStatus::BlockCount;
        if (image_.unitCount == 0)
            image_.unitCount = 1;
        image_.imageEndSize = walk.paddedEnd;
        image_.tailed = walk.tailed;
        image_.family = 0;
        if (walk.tailed)
            image_.family = ChipFamilyTag(familyKey_ != 0 ? familyKey_ : uint32_t(kChipFamily2208));
        if (image_.family == kChipFamily2208 && (image_.base3Word.value_or(0) & kIsoUnitBits)) {
            image_.isoFlag = true;
            image_.unitCount = 1;
        }

        std::optional<uint32_t> versionWord = versionBase4_;
        if (!walk.tailed) {
            if (versionBase4_)
                image_.imageOpcode = uint8_t(*versionBase4_);
        } else {
            if (versionBase4_ && word30002_)
                image_.imageOpcode = uint8_t(*versionBase4_);
            versionWord = word30002_;
        }
        // Every card-controller port gets a reconnect tag and the program's version patched in.
        if (image_.family == kChipFamilyQrt1 && (!image_.reconnectTagOffset || !image_.firmwareVersionOffset))
            return RunImageStatus::MissingPatchOffsets;
        if (!MatchesAppIdTable(versionWord.value_or(kAbsentWord), firmwareId_.value_or(kAbsentWord) >> 8, fwVersions))
            return RunImageStatus::UnsupportedFirmware;
        image_.bytes.assign(stream_.begin(), stream_.end());
        return RunImageStatus::Loaded;
    }

    RunImageStatus status() const { return status_; }
    RunImage& image() { return image_; }

private:
    void OnParameter(const ImageRecordView& record)
    {
        const uint32_t key = record.Key();
        const uint32_t value = record.value;
        uint32_t& base = image_.paramBaseKey;
        if (key == ParamKeyChipFamily) {
            familyKey_ = value;
            if (value == uint32_t(kChipFamilyQrt1))
                base = kParamBaseKeyQrt1;
        } else if (key == kParamKeyVersion) {
            word30002_ = value;
            if (base == kParamBaseKeyOld)
                base = IsNewerGeneration(value) ? kParamBaseKey2208NewGeneration : kParamBaseKey2208;
        } else if (key == base + kWordTag) {
            image_.base2Word = value;
            image_.reconnectTagOffset = record.offset + kValueByte2;
        } else if (key == base + kWord3) {
            image_.base3Word = value;
        } else if (key == base + kWordVersion) {
            versionBase4_ = value;
            image_.firmwareVersionOffset = record.offset + kValueByte1;
        } else if (key == base + kWordFirmwareId) {
            firmwareId_ = value;
        } else if (key == kParamKeyCardOption) {
            image_.cardOptionBit = int32_t((value >> 7) & 1);
        } else if (key == base + kWordLaterTag) {
            image_.reconnectTagOffset = record.offset + kValueByte2;
        } else if (key == base + kWordUnit0 || key == base + kWordUnit1) {
            if ((value & 3) != 0 && (value & 0x10) == 0)
                ++image_.unitCount;
            if (key == base + kWordUnit0 && (value & 3) == 1)
                image_.isoFlag = true;
        }
        if (key >= base + kWordBlockFirst && key <= base + kWordBlockLast)
            image_.parameterBlock[key - base - kWordBlockFirst] = value;
    }

    bool OnDescriptor(const ImageRecordView& record)
    {
        const DescriptorRule& rule = DescriptorRuleFor(image_.paramBaseKey);
        if (record.payloadSize < rule.minimumSize) {
            status_ = RunImageStatus::DescriptorTooSmall;
            return false;
        }
        const auto block = stream_.subspan(record.payloadOffset, record.payloadSize);
        const size_t i = rule.serialElement;
        if (i >= block.size()) {
            status_ = RunImageStatus::SerialOutsideBlock;
            return false;
        }
        const uint8_t length = block[i];
        const size_t characters = length >= 3 ? size_t((length - 3) >> 1) + 1 : 0;
        // The last character's low byte is element i + 2 * characters.
        if (i + 2 * characters >= block.size()) {
            status_ = RunImageStatus::SerialOutsideBlock;
            return false;
        }
        if (descriptorBlocks_++ == 0) {
            image_.serialDescriptorOffset = record.payloadOffset + i;
            image_.descriptorEnd = record.payloadOffset + record.payloadSize;
        }
        image_.vid = uint16_t(block[9] << 8 | block[8]);
        image_.pid = uint16_t(block[11] << 8 | block[10]);
        std::string serial;
        for (size_t c = 1; c <= characters; ++c)
            serial += char(block[i + 2 * c]);
        image_.serialText = AnsiToWide(serial);
        return true;
    }

    std::span<const uint8_t> stream_;
    RunImage image_;
    RunImageStatus status_ = RunImageStatus::BadRecords;
    uint32_t familyKey_ = 0;
    std::optional<uint32_t> word30002_;
    std::optional<uint32_t> versionBase4_;
    std::optional<uint32_t> firmwareId_;
    int dataBlocks_ = 0;
    int descriptorBlocks_ = 0;
};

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
    RunImageWalk walk(stream);
    const ImageWalkResult records =
        WalkImageRecordsWhile(stream, [&walk](const ImageRecordView& record) { return walk.Visit(record); });
    if (!records.ok)
        return {records.stopped ? walk.status() : RunImageStatus::BadRecords, std::nullopt};
    const RunImageStatus status = walk.Finish(records, fwVersions);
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
    const auto stream = ReadImageFile(path, &error);
    if (!stream)
        return Outcome(RunImageStatus::ReadFailed);
    return LoadStream(*stream, fwVersions);
}

} // namespace zelpro

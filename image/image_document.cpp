/*
 * Turns a firmware image file into the state the Setting page works with, and saves it again.
 * LoadImageFile reads and parses the file, then looks up the image's chip family in a two-row
 * table; any other family uses the old-layout row. From that row and the image's version word it
 * picks the parameter base key, the version text, the name and the chip page. The chosen key goes
 * into g_ParamBaseKey before the supported-firmware check and the LED words are read, because both
 * address words relative to it. SaveImageFile encodes the image and refreshes the kept version
 * from it before writing.
 */
#include "image/image_document.h"

#include "image/image_file.h"

#include <QStringList>

namespace zelpro {

uint32_t g_ParamBaseKey = kParamBaseKeyOld;

namespace {

// One family's layout: which base key and version key to read, how many version bytes to show, and
// the values handed back to the page.
struct ImageFamilyRow {
    uint32_t chipFamily;
    uint32_t baseKey;
    uint32_t newGenerationBaseKey; // 0: the family has no newer generation
    uint32_t versionKey;
    int versionParts;
    const char* fwName;
    bool setsNewGeneration;        // false: the flag keeps its value
    ChipPage chipPage;
};

constexpr ImageFamilyRow kImageFamilies[] = {
    {uint32_t(kChipFamilyQrt1), kParamBaseKeyQrt1, 0, kParamKeyVersion, 4, "VX-Dispatcher", false,
     ChipPage::Page2301},
    {uint32_t(kChipFamily2208), kParamBaseKey2208, kParamBaseKey2208NewGeneration, kParamKeyVersion, 4,
     "VX-Linker", true, ChipPage::Page2208},
};

// The old layout, and any family not listed above.
constexpr ImageFamilyRow kOtherFamily = {0, kParamBaseKeyOld, 0, kParamKeyOldVersion, 3, "VX-Linker", true,
                                         ChipPage::Page2208};

// Linear search of kImageFamilies. Chip family 0 is not in the table, so it gets kOtherFamily,
// like any unknown value.
const ImageFamilyRow& FamilyRowOf(uint32_t chipFamily)
{
    for (const ImageFamilyRow& row : kImageFamilies)
        if (row.chipFamily == chipFamily)
            return row;
    return kOtherFamily;
}

constexpr uint32_t kLedUsedBitsMask = 0xF1FFFFFF;
constexpr uint32_t kLedWordsUsb2 = 16; // state word; the brightness word follows
constexpr uint32_t kLedWordsUsb3 = 20;

} // namespace

bool IsNewerGeneration(uint32_t versionWord)
{
    // Masking to the top byte before the signed compare means only the major counts. A top byte of
    // 3 to 0x7F is newer, 0x02FFFFFF is not, and a top byte of 0x80 or more is negative and never
    // newer.
    return int32_t(versionWord & 0xFF000000) > 0x02000000;
}

FirmwareVersion FormatFirmwareVersion(uint32_t versionWord, int parts)
{
    const int32_t v = int32_t(versionWord);
    // The arithmetic shift keeps the top byte signed, while the other three bytes are masked to
    // 0..255.
    const int32_t numbers[] = {v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
    QStringList text;
    for (int i = 0; i < parts; ++i)
        text << QString::number(numbers[i]);
    // member drops the bytes that are not shown: 0x01020304 with parts 3 gives "1.2.3" and member
    // 0x010203, and with parts 4 member is the whole word. parts indexes numbers, so it must lie
    // in 1 to 4.
    return {v >> (8 * (4 - parts)), text.join(QLatin1Char('.'))};
}

ImageFamilyInfo DescribeImageFamily(FirmwareImage& image)
{
    const ImageFamilyRow& row = FamilyRowOf(image.chipFamily);
    ImageFamilyInfo info;
    info.versionWord = image.Param(row.versionKey);
    // Only a row with a second base key can switch. A 2208 image whose major is 3 or more uses
    // 0x30089, while QRT1 and the old layout keep their single base key.
    const bool newer = row.newGenerationBaseKey != 0 && IsNewerGeneration(info.versionWord);
    info.paramBaseKey = newer ? row.newGenerationBaseKey : row.baseKey;
    info.version = FormatFirmwareVersion(info.versionWord, row.versionParts);
    info.fwName = QString::fromLatin1(row.fwName);
    // Rows that do not set the flag leave newGeneration empty, so LoadImageFile keeps its previous
    // value.
    if (row.setsNewGeneration)
        info.newGeneration = newer ? 1 : 0;
    info.chipPage = row.chipPage;
    return info;
}

uint32_t VersionWordKey(const FirmwareImage& image, uint32_t paramBaseKey)
{
    // For chip family 0 this is base + 4, which is 0x30072 + 4 = 0x30076, the same key as
    // kParamKeyOldVersion.
    return image.chipFamily != 0 ? kParamKeyVersion : paramBaseKey + 4;
}

bool IsSupportedFirmware(FirmwareImage& image, uint32_t paramBaseKey,
                         const std::vector<FwVersionEntry>& fwVersions)
{
    const uint32_t version = image.Param(VersionWordKey(image, paramBaseKey));
    // The signed shift keeps the sign: a word 5 of 0x80001200 gives the id 0xFF800012, not
    // 0x00800012.
    const uint32_t fwId = uint32_t(int32_t(image.Param(paramBaseKey + 5)) >> 8);
    return MatchesAppIdTable(version, fwId, fwVersions);
}

ImageLoadResult ImageDocument::LoadImageFile(const QString& path,
                                             const std::vector<FwVersionEntry>& fwVersions)
{
    // Cleared first, so that every early return reports the image as not loaded.
    loaded_ = false;
    ImageLoadResult result;
    // The default text covers both read and parse failures; the other paths replace or clear it.
    result.message = QString::fromLatin1(kLoadImageErrorText);

    QString readError;
    const std::optional<std::vector<uint8_t>> stream = ReadImageFile(path, &readError);
    if (!stream) {
        result.status = ImageLoadStatus::ReadFailed;
        return result;
    }
    // Parsed aside, so that a broken file leaves the current image whole.
    std::optional<FirmwareImage> parsed = ParseImage(*stream);
    if (!parsed) {
        result.status = ImageLoadStatus::ParseFailed;
        return result;
    }
    image_ = std::move(*parsed);

    const ImageFamilyInfo family = DescribeImageFamily(image_);
    // Must be set before the check and LoadLedWords, which both read words relative to it. A
    // refused image still leaves it changed.
    g_ParamBaseKey = family.paramBaseKey;
    firmwareVersion_ = family.version.member;
    if (family.newGeneration)
        newGeneration_ = *family.newGeneration;
    result.fwName = family.fwName;

    if (!IsSupportedFirmware(image_, g_ParamBaseKey, fwVersions)) {
        result.status = ImageLoadStatus::UnsupportedFirmware;
        result.message = QString::fromLatin1(kUnsupportedFirmwareText);
        return result;
    }

    LoadLedWords();
    loaded_ = true;
    result.status = ImageLoadStatus::Loaded;
    result.message.clear();
    result.fwVersion = family.version.text;
    result.chipPage = family.chipPage;
    return result;
}

ImageSaveResult ImageDocument::SaveImageFile(const QString& path)
{
    ImageSaveResult result;
    if (!loaded_) {
        result.status = ImageSaveStatus::NotLoaded;
        result.message = QString::fromLatin1(kLoadImageFirstText);
        return result;
    }

    QString error;
    const std::optional<std::vector<uint8_t>> stream = BuildImageStream(image_, &error);
    if (!stream) {
        result.status = ImageSaveStatus::EncodeFailed;
        result.message = QStringLiteral("Cannot save the image: %1").arg(error);
        return result;
    }

    // Read after the stream is built, as the version edit shows the saved image.
    const FirmwareVersion version = FormatFirmwareVersion(image_.Param(VersionWordKey(image_, g_ParamBaseKey)),
                                                          image_.chipFamily != 0 ? 4 : 3);
    // Updated before the write, so it holds the encoded image's version even when the write below
    // fails. A tailed image shows four parts, chip family 0 shows three.
    firmwareVersion_ = version.member;

    if (!WriteImageFile(path, *stream, &error)) {
        result.status = ImageSaveStatus::WriteFailed;
        // The writer's text names the file and the reason.
        result.message = !error.isEmpty() ? error
                                          : QStringLiteral("Cannot save the image file \"%1\".").arg(path);
        return result;
    }
    result.status = ImageSaveStatus::Saved;
    result.fwVersion = version.text;
    return result;
}

void ImageDocument::LoadLedWords()
{
    // Reads relative to the global base key, so LoadImageFile sets that key before calling this.
    auto word = [this](uint32_t n) -> uint32_t { return image_.Param(g_ParamBaseKey + n); };
    // With base 0x30075, the USB 2.0 set reads keys 0x30085 and 0x30086, and the USB 3.0 set reads
    // 0x30089 and 0x3008A. Only the state word is masked, and the last two entries are zeroed.
    diskAccessLedWords_[0] = {word(kLedWordsUsb2) & kLedUsedBitsMask, word(kLedWordsUsb2 + 1), 0, 0};
    diskAccessLedWords_[1] = {word(kLedWordsUsb3) & kLedUsedBitsMask, word(kLedWordsUsb3 + 1), 0, 0};
}

} // namespace zelpro

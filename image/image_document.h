#pragma once
// The Setting page's image: loading an image file (parse, family, layout base key,
// supported-firmware check, LED words) and saving it again. No widget here: the
// page shows the dialogs and messages and fills its edits from the results.

#include "image/firmware_image.h"
#include "util/settings.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelpro {

// Key of parameter word 0 in each layout.
inline constexpr uint32_t kParamBaseKeyOld = 0x30072;              // old layout and unknown families
inline constexpr uint32_t kParamBaseKey2208 = 0x30075;
inline constexpr uint32_t kParamBaseKey2208NewGeneration = 0x30089;
inline constexpr uint32_t kParamBaseKeyQrt1 = 0x301B5;

// Version word of a tailed image, and of the old layout (word 4 of its base).
inline constexpr uint32_t kParamKeyVersion = 0x30002;
inline constexpr uint32_t kParamKeyOldVersion = 0x30076;

// Word n of the loaded image is the parameter with key g_ParamBaseKey + n.
// Set only by ImageDocument::LoadImageFile, on the user-interface thread.
extern uint32_t g_ParamBaseKey;

// Texts the Setting page shows in its message box.
inline constexpr char kLoadImageErrorText[] = "Load the image file Error!";
inline constexpr char kUnsupportedFirmwareText[] = "Do not support this version of firmware!";
inline constexpr char kLoadImageFirstText[] = "Please load an image file first.";

// KV2208 firmware of the newer generation (layout base 0x30089): a major version,
// the version word's top byte taken as signed, of 3 to 127.
bool IsNewerGeneration(uint32_t versionWord);

// The chip page that shows and stores an image of a family.
enum class ChipPage {
    Page2208, // SettingDialog2208: the bridge families (0, 0x22080000 and any unknown one)
    Page2301, // SettingDialog2301: the card controller (QRT1)
};

struct FirmwareVersion {
    int32_t member = 0; // the firmware version the pages keep
    QString text;       // the FW Version edit
};

// "%d.%d.%d.%d" of a version word, or with parts = 3 "%d.%d.%d" of its top three
// bytes (member = word >> 8). The top byte is signed: 0x85 prints as -123.
FirmwareVersion FormatFirmwareVersion(uint32_t versionWord, int parts);

// What a parsed image's family decides.
struct ImageFamilyInfo {
    uint32_t paramBaseKey = kParamBaseKeyOld;
    uint32_t versionWord = 0;
    FirmwareVersion version;
    QString fwName;                   // the FW Name edit
    std::optional<int> newGeneration; // nothing: the flag keeps its value (QRT1)
    ChipPage chipPage = ChipPage::Page2208;
};

// Reads the version word insert-on-miss, so an absent key is added with value 0
// and saved with the image.
ImageFamilyInfo DescribeImageFamily(FirmwareImage& image);

// The key whose word the supported-firmware check and the save read as version:
// 0x30002 for a tailed image, else word 4.
uint32_t VersionWordKey(const FirmwareImage& image, uint32_t paramBaseKey);

// The version word and the firmware id (word 5 >> 8) against the supported list.
// Reads insert-on-miss.
bool IsSupportedFirmware(FirmwareImage& image, uint32_t paramBaseKey,
                         const std::vector<FwVersionEntry>& fwVersions);

// Two sets of four words: set 0 for disk access on a USB 2.0 link, set 1 on USB 3.0.
using DiskAccessLedWords = std::array<std::array<uint32_t, 4>, 2>;

enum class ImageLoadStatus { Loaded, ReadFailed, ParseFailed, UnsupportedFirmware };

struct ImageLoadResult {
    ImageLoadStatus status = ImageLoadStatus::ReadFailed;
    QString message;                   // for the message box; empty when loaded
    std::optional<QString> fwName;     // new FW Name text; nothing: leave the edit as it is
    std::optional<QString> fwVersion;  // new FW Version text; nothing: leave the edit as it is
    ChipPage chipPage = ChipPage::Page2208; // when loaded: the page to show and fill
    bool loaded() const { return status == ImageLoadStatus::Loaded; }
};

enum class ImageSaveStatus { Saved, NotLoaded, EncodeFailed, WriteFailed };

struct ImageSaveResult {
    ImageSaveStatus status = ImageSaveStatus::NotLoaded;
    QString message;   // for the message box; empty when saved
    QString fwVersion; // when saved: the new FW Version text
    bool saved() const { return status == ImageSaveStatus::Saved; }
};

class ImageDocument {
public:
    // Reads the file in the form its name selects, parses it and applies its family.
    // A file that cannot be read or parsed leaves the previous image, base key,
    // version and flags as they were. A refused firmware keeps the new image, base
    // key, version and newGeneration flag. Every failure clears the loaded flag.
    ImageLoadResult LoadImageFile(const QString& path, const std::vector<FwVersionEntry>& fwVersions);

    // Writes the image (after the page has stored its chip page into it) in the form
    // the name selects, replacing the target only once the whole file is written.
    ImageSaveResult SaveImageFile(const QString& path);

    // Refills both disk-access sets from words 16/17 and 20/21, LED-used bits cleared.
    void LoadLedWords();

    bool isLoaded() const { return loaded_; }
    FirmwareImage& image() { return image_; }
    const FirmwareImage& image() const { return image_; }
    int32_t firmwareVersion() const { return firmwareVersion_; }
    int newGeneration() const { return newGeneration_; }
    DiskAccessLedWords& diskAccessLedWords() { return diskAccessLedWords_; }
    const DiskAccessLedWords& diskAccessLedWords() const { return diskAccessLedWords_; }

private:
    FirmwareImage image_;
    bool loaded_ = false;
    int32_t firmwareVersion_ = 0;
    int newGeneration_ = 0;
    DiskAccessLedWords diskAccessLedWords_{};
};

} // namespace zelpro

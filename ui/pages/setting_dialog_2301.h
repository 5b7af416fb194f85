#pragma once
// The chip page of the KV2301 card controller (image family QRT1): the USB
// identity and custom INQUIRY texts, two LEDs, and the controller's storage
// layout in words 82-94: an emulated CD-ROM partition, the disk partition with
// an optional fixed size, a hidden area, and a device password of four 8-byte
// texts. The storage words are read and written only for an image that already
// holds word 82. Everything runs on the GUI thread.

#include "ui/pages/chip_parameter_page.h"
#include "ui/pages/parameter_words.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace zelpro {

// ---- the storage words, without widgets -----------------------------------------------

namespace kv2301 {

inline constexpr int kCdRomWord = 82;       // bits 0-1 type (0 none), bit 2 attribute, bit 3 set when on
inline constexpr int kLastSectorWord = 83;  // big-endian: the CD-ROM's or the fixed disk's last sector
inline constexpr int kCdRomMsfWord = 84;    // bytes 0-2: minutes, seconds, frames of the last sector + 150
inline constexpr int kDiskWord = 85;        // bits 0-1 type, bit 2 attribute, bit 4 option, bit 5 size given
inline constexpr int kHiddenSizeWord = 86;  // big-endian: sectors of 512 bytes, 0 = none
inline constexpr int kFirstPasswordWord = 87;
inline constexpr int kPasswordCount = 4;
inline constexpr int kPasswordBytes = 8;    // each text, zero padded, two words
inline constexpr uint32_t kPasswordOptionKey = 0x301FA;
inline constexpr uint32_t kPasswordOnBit = 1u << 5;

inline constexpr uint32_t kCdRomTypeBits = 0x3;
inline constexpr uint32_t kAttributeBit = 1u << 2;
inline constexpr uint32_t kCdRomOnBit = 1u << 3;
inline constexpr uint32_t kDiskOptionBit = 1u << 4;
inline constexpr uint32_t kDiskSizeGivenBit = 1u << 5;

// Largest sizes the 32-bit words hold. Word 83 holds the last sector, so up to
// 2^32 sectors fit; word 86 holds the count itself, so below 2^32.
inline constexpr int64_t kMaxCdRomMegabytes = 8388608;  // x 512 sectors of 2048 bytes: 2^32
inline constexpr int64_t kMaxHiddenMegabytes = 2097151; // x 2048 sectors of 512 bytes, below 2^32

inline const QString kCdRomSizeRangeText = QStringLiteral("The CD-ROM size must be from 1 to 8388608 MB.");
inline const QString kDiskSizeRangeText =
    QStringLiteral("The disk size must be more than 0 and at most 2048 GB (2097152 MB).");
inline const QString kHiddenSizeRangeText = QStringLiteral("The hidden size must be from 0 to 2097151 MB.");

// A big-endian word holds the number's most significant byte in its byte 0 (the
// stored value's low byte): the bytes reversed, both ways.
constexpr uint32_t SwapWordBytes(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

// Words 83 and 84 for a CD-ROM of `megabytes` MB (t = megabytes x 512 sectors of
// 2048 bytes): the last sector t - 1 big-endian, and the minutes, seconds and
// frames of t + 149. Nothing for 0 or less, or for more than 2^32 sectors.
struct CdRomSizeWords {
    uint32_t lastSector = 0;
    uint32_t msf = 0;
};
std::optional<CdRomSizeWords> CdRomSizeWordsFor(int64_t megabytes);

// The longest leading decimal number of the text (digits, at most one dot, digits);
// 0 when it starts with none.
double LeadingDecimalNumber(const QString& text);

// The disk's size in 512-byte sectors for the size text in megabytes, or in
// gigabytes, truncated toward zero; nothing when that is 0 or more than 2^32
// (word 83 holds the last sector).
std::optional<uint64_t> DiskSectorsFor(const QString& text, bool gigabytes);

// What the size edit and its unit show for a disk of `sectors` sectors (the
// stored last sector + 1, counted in 64 bits, at most 2^32): "%d" megabytes, or
// above 1024 MB "%.2f" gigabytes. The text always saves (DiskSectorsFor takes
// it): below 1 MB it shows "1".
struct DiskSizeText {
    QString text;
    bool gigabytes = false;
    friend bool operator==(const DiskSizeText&, const DiskSizeText&) = default;
};
DiskSizeText DiskSizeTextFor(uint64_t sectors);

// The hidden area's sectors for `megabytes` MB; nothing below 0 or when the
// count does not fit 32 bits.
std::optional<uint32_t> HiddenSectorsFor(int64_t megabytes);

} // namespace kv2301

// ---- the page --------------------------------------------------------------------------

class SettingDialog2301 : public ChipParameterPage {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 131;

    // Control ids of template 131 that this page addresses besides the identity
    // fields and the LED editor.
    enum Control : int {
        kUsbGroup = 3082,
        kLedGroup = 3088,
        kInquiryGroup = 3107,
        kDiskGroup = 1046,
        kLed0Group = 1013,
        kLed1Group = 1017,
        kCdRomGroup = 1047,   // "Partition 2"
        kDiskPartitionGroup = 1051, // "Partition 1"
        kPasswordGroup = 1058,
        kDefaultInquiryText = 1032,
        kInquiryHint = 1039,
        kPasswordOffRadio = 1029,
        kPasswordOnRadio = 1030,
        kFirstPasswordEdit = 1063, // 1063 .. 1066
        kDiskSizeCheck = 1109,
        kDiskOptionCheck = 1110,
        kCdRomCheck = 1111,
        kHiddenSizeCheck = 1112,
        kCdRomSizeEdit = 1011,     // MB
        kHiddenSizeEdit = 1014,    // MB
        kDiskSizeEdit = 1016,
        kDiskUnitCombo = 1070,     // "MB", "GB"
        kCdRomAttributeCombo = 1019,
        kDiskAttributeCombo = 1020,
        kCdRomTypeCombo = 1021,
        kDiskTypeCombo = 1022,
    };

    // Laid out as a child of the Setting page, whose image it edits.
    explicit SettingDialog2301(SettingDialog& setting);

    void LoadParameters() override;
    bool CheckParameters() override;
    void SaveParameters() override;

protected:
    void EnablePageControls(bool on) override;

private:
    // The storage controls read and checked: what step 3 of a save writes.
    struct StorageValues {
        std::optional<kv2301::CdRomSizeWords> cdRom;     // when the CD-ROM is on
        std::optional<uint64_t> diskSectors;     // when the disk size is given
        uint32_t hiddenSectors = 0;              // 0 when the hidden area is off
    };

    void OnInitDialog();
    void OnPasswordOption();
    void OnCdRomCheck();
    void OnHiddenSizeCheck();
    void OnDiskSizeCheck();
    void LoadStorage(ParameterWords& words);
    void StoreStorage(ParameterWords& words, const StorageValues& values);
    std::optional<StorageValues> ReadStorage(QString* refusal) const;
    bool DiskUnitIsGigabytes() const;
    int ComboIndex(int id) const;
    void SetComboIndex(int id, int index);
};

} // namespace zelpro

/*
 * Converts between the KV2301 storage words and the texts of the chip page, and runs that page.
 * The constructor captions the template, fills the combos, builds the identity fields and LED
 * editor, and connects the radios and checks to the enabling handlers. LoadParameters fills the
 * LEDs, the INQUIRY texts and, when the image holds word 82, the storage controls. CheckParameters
 * and SaveParameters both go through ReadStorage, so a save checks every storage field before it
 * writes any word. EnablePageControls turns all storage controls on or off and then re-runs the
 * handlers so dependent controls follow their checks.
 */
#include "ui/pages/setting_dialog_2301.h"

#include "ui/app/module_startup.h"
#include "ui/pages/inquiry_dialog.h"
#include "ui/pages/led_status_editor.h"
#include "ui/pages/setting_dialog.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QLocale>

#include <algorithm>
#include <limits>

namespace zelpro {

using namespace kv2301;

namespace {

using P = SettingDialog2301;

constexpr uint64_t kSectorLimit = uint64_t(1) << 32; // the words hold 32-bit sector numbers
constexpr int64_t kCdRomSectorsPerMegabyte = 512;   // of 2048 bytes
constexpr int64_t kSectorsPerMegabyte = 2048;       // of 512 bytes
// 150 frames at 75 per second put the first sector at 00:02:00 in the MSF count.
constexpr int kMsfLeadIn = 150;                      // frames before the first sector
constexpr int kFramesPerSecond = 75;
constexpr int kFramesPerMinute = 60 * kFramesPerSecond;
constexpr int kMegabytesShownAsGigabytes = 1024;     // above this the disk size shows in GB
constexpr int kGigabyteUnitIndex = 1;                // of the unit combo: "MB", "GB"
const QString kDefaultInquiryIdentity = QStringLiteral("\"TAVRIMEX 2301\"");

// Edit of password i: 1063 for i = 0 up to 1066 for i = 3.
constexpr int PasswordEdit(int i) { return P::kFirstPasswordEdit + i; }
// Each 8-byte password takes two words, so password i starts at word 87 + 2i: 87, 89, 91, 93, and
// the last ends in word 94.
constexpr int PasswordWord(int i) { return kFirstPasswordWord + 2 * i; }

} // namespace

// ---- the storage words ------------------------------------------------------------------------

namespace kv2301 {

std::optional<CdRomSizeWords> CdRomSizeWordsFor(int64_t megabytes)
{
    // The upper bound is 2^32 sectors of 2048 bytes, so sectors - 1 still fits the uint32_t cast
    // below.
    if (megabytes <= 0 || megabytes > kMaxCdRomMegabytes)
        return std::nullopt;
    const int64_t sectors = megabytes * kCdRomSectorsPerMegabyte;
    const int64_t frames = sectors - 1 + kMsfLeadIn;
    CdRomSizeWords words;
    words.lastSector = SwapWordBytes(uint32_t(sectors - 1));
    // For 1 MB: 512 sectors, frames = 511 + 150 = 661, which packs minutes 0 into byte 0, seconds
    // 661 / 75 = 8 into byte 1 and frames 661 % 75 = 61 into byte 2; the last sector 511
    // (0x000001FF) is stored as 0xFF010000.
    words.msf = uint32_t(uint8_t(frames / kFramesPerMinute)) |
                uint32_t(uint8_t(frames % kFramesPerMinute / kFramesPerSecond)) << 8 |
                uint32_t(uint8_t(frames % kFramesPerSecond)) << 16;
    return words;
}

double LeadingDecimalNumber(const QString& text)
{
    qsizetype i = 0;
    QString whole;
    QString fraction;
    // Only ASCII digits count, so other scripts' digits end the number; "12.5 GB" reads as 12.5,
    // ".5" as 0.5, "5." as 5 and "abc" as 0.
    while (i < text.size() && text[i].isDigit() && text[i].unicode() < 0x80)
        whole += text[i++];
    if (i < text.size() && text[i] == QLatin1Char('.')) {
        ++i;
        while (i < text.size() && text[i].isDigit() && text[i].unicode() < 0x80)
            fraction += text[i++];
    }
    if (whole.isEmpty() && fraction.isEmpty())
        return 0;
    // The number is rebuilt from the scanned digits and parsed with the C locale, so the dot is
    // the separator whatever the user's locale is.
    const QString number = (whole.isEmpty() ? QStringLiteral("0") : whole) +
                           (fraction.isEmpty() ? QString() : QLatin1Char('.') + fraction);
    bool ok = false;
    const double value = QLocale::c().toDouble(number, &ok);
    // Digits that do not fit a double are a size far beyond any limit.
    return ok ? value : std::numeric_limits<double>::infinity();
}

std::optional<uint64_t> DiskSectorsFor(const QString& text, bool gigabytes)
{
    // One megabyte is 2048 sectors of 512 bytes, and one gigabyte is 1024 of those: "1.5" in GB
    // gives 1.5 x 2097152 = 3145728 sectors.
    const double perUnit = double(kSectorsPerMegabyte) * (gigabytes ? 1024.0 : 1.0);
    const double sectors = LeadingDecimalNumber(text) * perUnit;
    // Checked as a double, before the cut to an integer can wrap; 2^32 + 0.5 is
    // still 2^32 sectors once cut.
    if (!(sectors >= 1.0) || sectors >= double(kSectorLimit) + 1.0)
        return std::nullopt;
    return uint64_t(sectors);
}

DiskSizeText DiskSizeTextFor(uint64_t sectors)
{
    // An unchanged save stores what the edit shows, so the text must be a size the
    // words can hold: no more than 2^32 sectors (2048.00 GB), and a disk of less
    // than a megabyte, 0 in whole megabytes, shows the smallest size.
    const uint64_t megabytes = std::min(sectors, kSectorLimit) / uint64_t(kSectorsPerMegabyte);
    // 2^32 sectors give 2097152 MB and show as "2048.00" GB; exactly 1024 MB (2097152 sectors) is
    // not above the limit and stays "1024" MB; 1000 sectors are 0 MB and show "1".
    if (megabytes > uint64_t(kMegabytesShownAsGigabytes))
        return {QString::asprintf("%.2f", double(megabytes) / 1024.0), true};
    return {QString::number(std::max<uint64_t>(megabytes, 1)), false};
}

std::optional<uint32_t> HiddenSectorsFor(int64_t megabytes)
{
    if (megabytes < 0 || megabytes > kMaxHiddenMegabytes)
        return std::nullopt;
    // The largest allowed 2097151 MB gives 4294965248 sectors, below 2^32; 0 MB gives 0, which the
    // store writes as no hidden area.
    return uint32_t(megabytes * kSectorsPerMegabyte);
}

} // namespace kv2301

// ---- the page -----------------------------------------------------------------------------------

SettingDialog2301::SettingDialog2301(SettingDialog& setting) : ChipParameterPage(kTemplateId, setting)
{
    OnInitDialog();
}

void SettingDialog2301::OnInitDialog()
{
    const ZelproSettings& settings = Setting().Settings();
    RescaleUnlessAt96(settings, false);
    // The identities of the ids 3083-3097 are not named; they are set bold from the settings
    // alongside the group captions below.
    MakeBold(settings, {3097, 3083, 3084, 3085, 3086, 3087, 3088, 3089, 3090});
    SetGroupLook({kUsbGroup, kLedGroup, kInquiryGroup, kDiskGroup},
                 {kLed0Group, kLed1Group, kCdRomGroup, kDiskPartitionGroup, kPasswordGroup});

    // Pairs of control id and string-resource id; some strings caption two controls.
    const std::pair<int, int> captions[] = {
        {kUsbGroup, 134}, {3085, 137}, {3086, 139}, {3087, 140}, {kLedGroup, 141}, {3089, 142}, {3090, 143},
        {3091, 145}, {3093, 145}, {3092, 146}, {3094, 146}, {3097, 196}, {kDiskGroup, 244}, {1052, 245},
        {1055, 245}, {1054, 264}, {1057, 264}, {1053, 170}, {1059, 170}, {kPasswordGroup, 270},
        {kPasswordOffRadio, 253}, {kPasswordOnRadio, 254}, {kInquiryHint, 235},
        {IdentityFields::kDefaultInquiryRadio, 186}, {IdentityFields::kCustomInquiryRadio, 174},
        {kInquiryGroup, 185}, {kDiskSizeCheck, 274}, {kCdRomCheck, 263}, {kDiskOptionCheck, 246},
        {kHiddenSizeCheck, 271},
    };
    for (const auto& [id, stringId] : captions)
        SetCaption(id, LoadStringResource(stringId));
    SetSharedCaptions(kLedLayout2301.ledCount);
    const QString partition = LoadStringResource(172);
    SetCaption(kCdRomGroup, partition + QStringLiteral(" 2"));
    SetCaption(kDiskPartitionGroup, partition + QStringLiteral(" 1"));
    SetCaption(kDefaultInquiryText, kDefaultInquiryIdentity);

    // Combo items; the type and attribute combos show no choice until a load.
    for (int id : {kDiskAttributeCombo, kCdRomAttributeCombo})
        if (auto* combo = Item<QComboBox>(id))
            combo->addItems({LoadStringResource(257), LoadStringResource(222)});
    if (auto* combo = Item<QComboBox>(kCdRomTypeCombo))
        combo->addItem(QStringLiteral("CD-ROM"));
    if (auto* combo = Item<QComboBox>(kDiskTypeCombo))
        combo->addItem(LoadStringResource(247));
    // Index -1 leaves these four combos blank until LoadStorage picks a choice from the image.
    for (int id : {kDiskAttributeCombo, kCdRomAttributeCombo, kCdRomTypeCombo, kDiskTypeCombo})
        SetComboIndex(id, -1);
    if (auto* unit = Item<QComboBox>(kDiskUnitCombo)) {
        unit->addItems({QStringLiteral("MB"), QStringLiteral("GB")});
        unit->setCurrentIndex(0);
    }

    MakeIdentityAndLeds(EditRules2301(), kLedLayout2301);
    // The schema combo is driven by the LED editor itself, not by this page.
    if (auto* schema = Item<QComboBox>(LedStatusEditor::kSchemaCombo))
        connect(schema, &QComboBox::activated, &Leds(), &LedStatusEditor::OnSelchangeSchema);

    auto* password = new QButtonGroup(this);
    for (int id : {kPasswordOffRadio, kPasswordOnRadio})
        if (auto* radio = Item<QAbstractButton>(id)) {
            password->addButton(radio);
            // Both radios run the same handler, which reads only the Off radio.
            connect(radio, &QAbstractButton::clicked, this, &SettingDialog2301::OnPasswordOption);
        }
    const std::pair<int, void (SettingDialog2301::*)()> checks[] = {
        {kCdRomCheck, &SettingDialog2301::OnCdRomCheck},
        {kHiddenSizeCheck, &SettingDialog2301::OnHiddenSizeCheck},
        {kDiskSizeCheck, &SettingDialog2301::OnDiskSizeCheck},
    };
    for (const auto& [id, handler] : checks)
        if (auto* check = Item<QAbstractButton>(id))
            connect(check, &QAbstractButton::clicked, this, handler);
}

int SettingDialog2301::ComboIndex(int id) const
{
    const auto* combo = Item<QComboBox>(id);
    // -1 when the template lacks the combo, which the type mappings then treat as no choice.
    return combo ? combo->currentIndex() : -1;
}

void SettingDialog2301::SetComboIndex(int id, int index)
{
    if (auto* combo = Item<QComboBox>(id))
        combo->setCurrentIndex(index < combo->count() ? index : -1);
}

bool SettingDialog2301::DiskUnitIsGigabytes() const
{
    return ComboIndex(kDiskUnitCombo) == kGigabyteUnitIndex;
}

// ---- the parameters ----------------------------------------------------------------------------

void SettingDialog2301::LoadParameters()
{
    Leds().LoadParameters();
    ParameterWords words = Setting().Words();
    // Image family 0 has no revision text in its INQUIRY words.
    const bool withRevision = Setting().ImageFamily() != 0;
    Identity().LoadInquiry(words, withRevision);
    // Images without word 82 leave the storage controls as OnInitDialog set them, and Check and
    // Save skip them too.
    if (words.Holds(kCdRomWord))
        LoadStorage(words);
    LoadCustomPageAndEnable();
}

void SettingDialog2301::LoadStorage(ParameterWords& words)
{
    const uint32_t disk = words[kDiskWord];
    SetComboIndex(kDiskAttributeCombo, (disk & kAttributeBit) ? 1 : 0);
    SetChecked(kDiskOptionCheck, (disk & kDiskOptionBit) != 0);
    const uint32_t diskType = disk & kCdRomTypeBits;
    // The disk type combo lists type 2 first, the CD-ROM type combo below lists type 1 first;
    // StoreStorage maps both back the same way.
    SetComboIndex(kDiskTypeCombo, diskType == 2 ? 0 : diskType == 1 ? 1 : -1);

    // The password switch lives in the word map under key 0x301FA, outside the numbered storage
    // words.
    const bool passwordOn = (words.Map()[kPasswordOptionKey] & kPasswordOnBit) != 0;
    SetChecked(passwordOn ? kPasswordOnRadio : kPasswordOffRadio, true);
    for (int i = 0; i < kPasswordCount; ++i)
        Edits().SetText(PasswordEdit(i), ReadAnsiSlot(words, PasswordWord(i), kPasswordBytes));

    const uint32_t cdRom = words[kCdRomWord];
    const uint32_t cdRomType = cdRom & kCdRomTypeBits;
    // Type 3 shows the check off with a blank type combo.
    SetChecked(kCdRomCheck, cdRomType == 1 || cdRomType == 2);
    SetComboIndex(kCdRomTypeCombo, cdRomType == 2 ? 1 : cdRomType == 1 ? 0 : -1);
    SetComboIndex(kCdRomAttributeCombo, (cdRom & kAttributeBit) ? 1 : 0);

    // Counted in 64 bits: the last sector 0xFFFFFFFF is a size of 2^32 sectors.
    const uint64_t sectors = uint64_t(SwapWordBytes(words[kLastSectorWord])) + 1;
    if (disk & kDiskSizeGivenBit) {
        const DiskSizeText size = DiskSizeTextFor(sectors);
        Edits().SetText(kDiskSizeEdit, size.text);
        SetComboIndex(kDiskUnitCombo, size.gigabytes ? kGigabyteUnitIndex : 0);
        SetChecked(kDiskSizeCheck, true);
    } else {
        // Without a fixed disk size, word 83 is read as the CD-ROM's last sector: 512 sectors show
        // 1 MB, and whole megabytes are kept, dropping any remainder.
        Edits().SetText(kCdRomSizeEdit, QString::number(sectors / uint64_t(kCdRomSectorsPerMegabyte)));
        SetChecked(kDiskSizeCheck, false);
    }

    const uint32_t hidden = words[kHiddenSizeWord];
    SetChecked(kHiddenSizeCheck, hidden != 0);
    // The hidden size shows in whole megabytes: 4096 sectors show 2.
    Edits().SetText(kHiddenSizeEdit, QString::number(uint64_t(SwapWordBytes(hidden)) / uint64_t(kSectorsPerMegabyte)));
}

std::optional<SettingDialog2301::StorageValues> SettingDialog2301::ReadStorage(QString* refusal) const
{
    // refusal must not be null; each range failure returns nothing after setting its text.
    const auto refuse = [refusal](const QString& why) -> std::optional<StorageValues> {
        *refusal = why;
        return std::nullopt;
    };
    StorageValues values;
    // Fields are checked in the order CD-ROM, disk size, hidden size; the first failure ends the
    // read.
    if (IsChecked(kCdRomCheck)) {
        // On a failed read ReadDecimalField is handed the refusal and its message is returned as
        // that call left it.
        const auto megabytes = ReadDecimalField(Edits().Text(kCdRomSizeEdit), QStringLiteral("CD-ROM size"), refusal);
        if (!megabytes)
            return std::nullopt;
        values.cdRom = CdRomSizeWordsFor(*megabytes);
        if (!values.cdRom)
            return refuse(kv2301::kCdRomSizeRangeText);
    }
    if (IsChecked(kDiskSizeCheck)) {
        values.diskSectors = DiskSectorsFor(Edits().Text(kDiskSizeEdit), DiskUnitIsGigabytes());
        if (!values.diskSectors)
            return refuse(kDiskSizeRangeText);
    }
    if (IsChecked(kHiddenSizeCheck)) {
        const auto megabytes = ReadDecimalField(Edits().Text(kHiddenSizeEdit), QStringLiteral("hidden size"), refusal);
        if (!megabytes)
            return std::nullopt;
        const std::optional<uint32_t> sectors = HiddenSectorsFor(*megabytes);
        if (!sectors)
            return refuse(kHiddenSizeRangeText);
        values.hiddenSectors = *sectors;
    }
    return values;
}

bool SettingDialog2301::CheckParameters()
{
    // Expert mode and images without word 82 pass without looking at the storage fields.
    if (Setting().UseExpert() || !Setting().Words().Holds(kCdRomWord))
        return true;
    QString refusal;
    if (ReadStorage(&refusal))
        return true;
    Setting().Message(refusal);
    return false;
}

void SettingDialog2301::SaveParameters()
{
    // In expert mode nothing is saved here, not even the LEDs or INQUIRY texts.
    if (Setting().UseExpert())
        return;
    ParameterWords words = Setting().Words();
    // The storage is read before anything is stored, so that a refusal stores nothing.
    std::optional<StorageValues> storage;
    if (words.Holds(kCdRomWord)) {
        QString refusal;
        storage = ReadStorage(&refusal);
        // The refusal text is dropped; CheckParameters is the step that shows it.
        if (!storage)
            return;
    }
    Leds().SaveParameters();
    Identity().StoreInquiry(words, Setting().ImageFamily() != 0);
    if (storage)
        StoreStorage(words, *storage);
    if (InquiryDialog* custom = Setting().CustomPage())
        custom->SaveParameters();
}

void SettingDialog2301::StoreStorage(ParameterWords& words, const StorageValues& values)
{
    // A type the combo cannot show (it offers one of the two) keeps its bits.
    uint32_t& cdRom = words[kCdRomWord];
    const uint32_t cdRomType = cdRom & kCdRomTypeBits;
    // Clears type, attribute and on bit; with the CD-ROM off they stay 0, which LoadStorage reads
    // as no CD-ROM.
    cdRom &= ~0xFu;
    if (values.cdRom) {
        const int type = ComboIndex(kCdRomTypeCombo);
        // Combo 1 stores type 2 and combo 0 type 1, the reverse of the disk combo below; a blank
        // combo keeps the old type.
        cdRom |= type == 1 ? 2u : type == 0 ? 1u : cdRomType;
        if (ComboIndex(kCdRomAttributeCombo) == 1)
            cdRom |= kAttributeBit;
        cdRom |= kv2301::kCdRomOnBit;
        words[kLastSectorWord] = values.cdRom->lastSector;
        words[kCdRomMsfWord] = values.cdRom->msf;
    }

    uint32_t& disk = words[kDiskWord];
    const uint32_t diskType = disk & kCdRomTypeBits;
    // Bit 3 is not in the mask, so the disk word keeps it as it was.
    disk &= ~(kCdRomTypeBits | kAttributeBit | kDiskOptionBit | kDiskSizeGivenBit);
    const int type = ComboIndex(kDiskTypeCombo);
    disk |= type == 0 ? 2u : type == 1 ? 1u : diskType;
    if (ComboIndex(kDiskAttributeCombo) == 1)
        disk |= kAttributeBit;
    if (IsChecked(kDiskOptionCheck))
        disk |= kDiskOptionBit;
    if (values.diskSectors) {
        // Word 83 is written after the CD-ROM's, so if both were read the disk size wins;
        // OnCdRomCheck unchecks the disk size to keep them apart.
        disk |= kDiskSizeGivenBit;
        // 2^32 sectors store last sector 0xFFFFFFFF, swapped.
        words[kLastSectorWord] = SwapWordBytes(uint32_t(*values.diskSectors - 1));
    }

    uint32_t& option = words.Map()[kPasswordOptionKey];
    if (IsChecked(kPasswordOffRadio)) {
        option &= ~kPasswordOnBit;
        // Four 8-byte texts are 32 / 4 = 8 words, so words 87 to 94 are zeroed along with the
        // switch.
        for (int i = 0; i < kPasswordCount * kPasswordBytes / 4; ++i)
            words[kFirstPasswordWord + i] = 0;
    } else {
        option |= kPasswordOnBit;
        for (int i = 0; i < kPasswordCount; ++i)
            WriteAnsiSlot(words, PasswordWord(i), kPasswordBytes, Edits().Text(PasswordEdit(i)));
    }

    // An unchecked hidden size stores 0, whatever ReadStorage held.
    words[kHiddenSizeWord] = IsChecked(kHiddenSizeCheck) ? SwapWordBytes(values.hiddenSectors) : 0;
}

// ---- enabling ------------------------------------------------------------------------------------

void SettingDialog2301::OnPasswordOption()
{
    // With neither radio checked the edits count as on.
    const bool on = !IsChecked(kPasswordOffRadio);
    for (int i = 0; i < kPasswordCount; ++i)
        EnableItem(PasswordEdit(i), on);
}

void SettingDialog2301::OnCdRomCheck()
{
    const bool cdRom = IsChecked(kCdRomCheck);
    for (int id : {kCdRomAttributeCombo, kCdRomTypeCombo, kCdRomSizeEdit})
        EnableItem(id, cdRom);
    // A CD-ROM disables the disk size check; unchecking the CD-ROM re-enables the check but leaves
    // it unchecked.
    EnableItem(kDiskSizeCheck, !cdRom);
    if (cdRom) {
        // The CD-ROM and a fixed disk size share word 83.
        SetChecked(kDiskSizeCheck, false);
        // Done directly because unchecking by code does not run OnDiskSizeCheck.
        EnableItem(kDiskSizeEdit, false);
        EnableItem(kDiskUnitCombo, false);
    }
}

void SettingDialog2301::OnHiddenSizeCheck()
{
    EnableItem(kHiddenSizeEdit, IsChecked(kHiddenSizeCheck));
}

void SettingDialog2301::OnDiskSizeCheck()
{
    const bool given = IsChecked(kDiskSizeCheck);
    EnableItem(kDiskSizeEdit, given);
    EnableItem(kDiskUnitCombo, given);
}

void SettingDialog2301::EnablePageControls(bool on)
{
    const int ids[] = {PasswordEdit(0),     PasswordEdit(1),      PasswordEdit(2),     PasswordEdit(3),
                       kDiskSizeCheck,      kDiskOptionCheck,     kCdRomCheck,         kHiddenSizeCheck,
                       kPasswordOffRadio,   kPasswordOnRadio,     kDiskUnitCombo,      kCdRomAttributeCombo,
                       kDiskAttributeCombo, kCdRomTypeCombo,      kDiskTypeCombo,      kCdRomSizeEdit,
                       kHiddenSizeEdit,     kDiskSizeEdit};
    for (int id : ids)
        EnableItem(id, on);
    // When turned on, the handlers narrow the enabling to what the checks and radios allow;
    // OnCdRomCheck runs before OnDiskSizeCheck, and either leaves the size edit off while the
    // CD-ROM is checked.
    if (on) {
        OnPasswordOption();
        OnCdRomCheck();
        OnHiddenSizeCheck();
        OnDiskSizeCheck();
    }
}

} // namespace zelpro

/*
 * Implements the KV2208 chip page, mapping its radios and edits onto parameter words of the image
 * through ParameterWords. Tables describe each pin row (word, byte, and the byte value of each
 * radio) and each two-state option (word, bit), so loading and storing walk the same tables;
 * pinGroups_ holds one button group per pin row at the matching index. Loading reads the words
 * into radios and hands the LEDs, identity and Custom page to shared helpers; saving is gated by
 * the expert flag and the drive-sleep check and writes each field back into its byte or bit.
 * Schema and pin clicks keep the LED pages consistent with the GPIO2 and GPIO3 choices.
 */
#include "ui/pages/setting_dialog_2208.h"

#include "ui/app/module_startup.h"
#include "ui/pages/inquiry_dialog.h"
#include "ui/pages/led_status_editor.h"
#include "ui/pages/setting_dialog.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>

#include <span>

namespace zelpro {

namespace {

using D = SettingDialog2208;

// ---- parameter words of the page ---------------------------------------------------------

constexpr int kOptionWord = 36;      // bit 17: option 1, bit 18: option 3, byte 3: drive sleep
constexpr int kOption2Word = 37;     // bit 27: option 2
constexpr uint32_t kOption1Bit = 1u << 17;
constexpr uint32_t kOption3Bit = 1u << 18;
constexpr uint32_t kOption2Bit = 1u << 27;
// Byte 3 of kOptionWord, bits 24 to 31, holds the drive-sleep value; 0 means drive sleep is off.
constexpr int kDriveSleepByte = 3;

// One choice of a pin's function: its radio and the byte value it stores.
struct PinChoice {
    int radio;
    // value is both the byte this radio writes and the byte that checks it on load.
    uint8_t value;
};

// A pin's row: the byte of a parameter word that holds its function, and its radios.
struct PinRow {
    int word;
    int byte; // 0 = the least significant
    std::span<const PinChoice> choices;
};

// GPIO7 is read only for an image of the KV2208 family; for any other family its
// radios store only the value 0.
constexpr int kGpio7Word = 58;

// A stored byte that matches no choice of its row leaves that row with no radio checked, and a
// save then keeps the byte unchanged.
constexpr PinChoice kGpio2[] = {{D::kGpio2Io, 0}, {D::kGpio2Led1, 2}};
constexpr PinChoice kGpio3[] = {{D::kGpio3Io, 0}, {D::kGpio3Button0, 1}, {D::kGpio3Led2, 2}, {D::kGpio3Function9, 9}};
constexpr PinChoice kGpio4[] = {
    {D::kGpio4Io, 0}, {D::kGpio4UartRx, 3}, {D::kGpio4Function4, 4}, {D::kGpio4Function5, 5}};
constexpr PinChoice kGpio5[] = {{D::kGpio5Io, 0}, {D::kGpio5UartTx, 3}};
constexpr PinChoice kGpio6[] = {
    {D::kGpio6Io, 0}, {D::kGpio6Button1, 1}, {D::kGpio6Function6, 6}, {D::kGpio6Button0, 8}};
constexpr PinChoice kGpio7[] = {{D::kGpio7Io, 0}, {D::kGpio7Function7, 7}};

// GPIO2, GPIO3, GPIO4, GPIO5, GPIO6 and GPIO7.
constexpr PinRow kPinRows[] = {
    {5, 3, kGpio2}, {6, 0, kGpio3}, {6, 1, kGpio4}, {6, 2, kGpio5}, {6, 3, kGpio6}, {kGpio7Word, 0, kGpio7},
};

// The pin radios whose click rewires a LED.
constexpr int kLedPinRadios[] = {D::kGpio3Button0, D::kGpio2Io, D::kGpio2Led1, D::kGpio3Io, D::kGpio3Led2};

// The two-state options: their "off" and "on" radios and the bit they set.
struct OptionBit {
    int off;
    int on;
    int word;
    uint32_t bit;
};
// Options 1 and 3 share kOptionWord, so each store changes only its own bit.
constexpr OptionBit kOptions[] = {
    {D::kOption1Off, D::kOption1On, kOptionWord, kOption1Bit},
    {D::kOption2Off, D::kOption2On, kOption2Word, kOption2Bit},
    {D::kOption3Off, D::kOption3On, kOptionWord, kOption3Bit},
};

// Preset rows below this wire neither LED 1 nor LED 2; rows from 7 on wire both.
constexpr int kFirstTwoLedPreset = 3;
// Schema row 5 sets GPIO2 to LED 1 and leaves GPIO3 as plain IO; row 7 sets both pins to their
// LEDs.
constexpr int kFirstCombinedPreset = 7;

constexpr int kMainGroups[] = {D::kUsbGroup, D::kLedGroup, D::kPinGroup, D::kOptionGroup, D::kInquiryGroup};
constexpr int kInnerGroups[] = {D::kLed0Group, D::kLed1Group, D::kLed2Group, D::kOption1Group,
                                D::kOption2Group, D::kOption3Group, D::kDriveSleepGroup};

uint8_t ByteOf(uint32_t word, int byte)
{
    // Byte 2 of 0x00AB1234 gives 0xAB; the cast drops the higher bytes.
    return uint8_t(word >> (8 * byte));
}

void SetByte(uint32_t& word, int byte, uint8_t value)
{
    const int shift = 8 * byte;
    // Setting byte 1 of 0x11223344 to 0x55 gives 0x11225544; the other bytes are kept.
    word = (word & ~(0xFFu << shift)) | uint32_t(value) << shift;
}

void SetBit(uint32_t& word, uint32_t bit, bool on)
{
    word = on ? word | bit : word & ~bit;
}

// The radio of a row that a stored byte shows; nothing for a value the row lacks.
std::optional<int> PinRadioFor(const PinRow& row, uint8_t value)
{
    // The values within each row are distinct, so at most one radio matches.
    for (const PinChoice& choice : row.choices)
        if (choice.value == value)
            return choice.radio;
    return std::nullopt;
}

// Unchecks every radio of an exclusive group.
void ClearRadios(QButtonGroup* group)
{
    // An exclusive group will not uncheck its checked radio, so exclusivity is lifted while all
    // radios are cleared and then restored.
    group->setExclusive(false);
    for (QAbstractButton* radio : group->buttons())
        radio->setChecked(false);
    group->setExclusive(true);
}

} // namespace

// ---- the drive-sleep value ------------------------------------------------------------------

std::optional<uint8_t> ReadDriveSleepValue(bool on, const QString& text, QString* message)
{
    // Off stores 0 whatever the edit holds, so text in the disabled edit is never refused.
    if (!on)
        return uint8_t(0);
    const std::optional<int32_t> value = ReadDecimalField(text, QStringLiteral("drive-sleep value"), message);
    if (!value)
        return std::nullopt;
    // The bound keeps the result within the single byte it is stored in.
    if (*value > 255) {
        if (message)
            *message = QStringLiteral("The drive-sleep value must be from 0 to 255.");
        return std::nullopt;
    }
    return uint8_t(*value);
}

// ---- the page ----------------------------------------------------------------------------------

SettingDialog2208::SettingDialog2208(SettingDialog& setting) : ChipParameterPage(kTemplateId, setting)
{
    OnInitDialog();
}

void SettingDialog2208::OnInitDialog()
{
    const ZelproSettings& settings = Setting().Settings();
    RescaleUnlessAt96(settings, false);
    MakeBold(settings, {3097, 1022, 1023, 1024, 1029, 1030, 1031, 3083, 3084, 3085, 3086, 3087, 3088, 3089, 3090});
    SetGroupLook({std::begin(kMainGroups), std::end(kMainGroups)}, {std::begin(kInnerGroups), std::end(kInnerGroups)});
    SetCaptions();

    MakeIdentityAndLeds(EditRules2208(), kLedLayout2208);
    // LED 1 and LED 2 count as wired only while GPIO2 or GPIO3 has its LED radio checked; any
    // other LED counts as wired.
    Leds().SetLedWiredCheck([this](int led) {
        if (led == 1)
            return IsChecked(kGpio2Led1);
        if (led == 2)
            return IsChecked(kGpio3Led2);
        return true;
    });
    // activated is emitted only on a user choice, so setting the schema from code does not run the
    // preset logic.
    if (auto* schema = Item<QComboBox>(LedStatusEditor::kSchemaCombo))
        connect(schema, &QComboBox::activated, this, &SettingDialog2208::OnSelchangeSchema);
    GroupRadios();
}

void SettingDialog2208::SetCaptions()
{
    const auto groupText = [this](int id, int stringId) { SetCaption(id, LoadStringResource(stringId)); };
    groupText(kUsbGroup, 134);
    groupText(kLedGroup, 141);
    groupText(kPinGroup, 160);
    groupText(kOptionGroup, 225);
    groupText(kInquiryGroup, 185);
    groupText(kOption1Group, 226);
    groupText(kOption2Group, 232);
    groupText(kOption3Group, 229);
    groupText(kDriveSleepGroup, 216);

    static constexpr std::pair<int, int> kTexts[] = {
        {3085, 137}, {3086, 139}, {3087, 140}, {3089, 142}, {3090, 143}, {3091, 145}, {3093, 145}, {3095, 145},
        {3092, 146}, {3094, 146}, {3096, 146}, {3097, 196}, {kDefaultInquiryText, 199}, {kInquiryTextUnit, 235},
        {kInquiryVendorCaption, 135}, {kInquiryProductCaption, 136}, {kInquiryRevisionCaption, 233},
        {kGpio4Function5, 241}, {kGpio6Function6, 242}, {kGpio7Function7, 243}, {kGpio3Function9, 269},
        {kGpio6Button0, 161}, {kGpio4Function4, 211}, {IdentityFields::kDefaultInquiryRadio, 186},
        {IdentityFields::kCustomInquiryRadio, 174}, {kOption2Off, 227}, {kOption2On, 228}, {kOption3Off, 230},
        {kOption3On, 231}, {kDriveSleepOff, 217}, {kDriveSleepUnit, 218},
    };
    for (const auto& [id, stringId] : kTexts)
        SetItemTextFromString(id, stringId);
    SetSharedCaptions(kLedLayout2208.ledCount);
}

void SettingDialog2208::GroupRadios()
{
    // One group per row, pushed in kPinRows order; a group is kept even when none of its radios
    // exist, preserving the pairing by index.
    for (const PinRow& row : kPinRows) {
        auto* group = new QButtonGroup(this);
        for (const PinChoice& choice : row.choices)
            if (auto* radio = Item<QAbstractButton>(choice.radio))
                group->addButton(radio);
        pinGroups_.push_back(group);
    }
    // A click on any of these reruns OnPinOption, which matches the LED pages to the new wiring.
    for (int id : kLedPinRadios)
        if (auto* radio = Item<QAbstractButton>(id))
            connect(radio, &QAbstractButton::clicked, this, &SettingDialog2208::OnPinOption);
    // These groups only enforce exclusivity; the page owns them and reads the radios by id, so no
    // pointer is kept.
    for (const OptionBit& option : kOptions) {
        auto* group = new QButtonGroup(this);
        for (int id : {option.off, option.on})
            if (auto* radio = Item<QAbstractButton>(id))
                group->addButton(radio);
    }
    auto* sleep = new QButtonGroup(this);
    for (int id : {kDriveSleepOff, kDriveSleepOn})
        if (auto* radio = Item<QAbstractButton>(id)) {
            sleep->addButton(radio);
            // Both drive-sleep radios update whether the value edit is enabled.
            connect(radio, &QAbstractButton::clicked, this, &SettingDialog2208::OnHddSleepRadio);
        }
}

bool SettingDialog2208::ImageIs2208() const
{
    return Setting().ImageFamily() == uint32_t(kChipFamily2208);
}

int SettingDialog2208::DescriptorBase() const
{
    // A non-zero generation moves the descriptor fields to kNewGenerationDescriptorBase; otherwise
    // they start at 0.
    return Setting().Document().newGeneration() != 0 ? kNewGenerationDescriptorBase : 0;
}

// ---- parameters --------------------------------------------------------------------------------

void SettingDialog2208::LoadPins()
{
    ParameterWords words = Setting().Words();
    for (size_t i = 0; i < std::size(kPinRows); ++i) {
        // Each row is cleared first, so a value the row lacks shows no radio instead of the
        // previous image's choice.
        ClearRadios(pinGroups_[i]);
        const PinRow& row = kPinRows[i];
        // Skipped before the word is read, so for a non-KV2208 image the GPIO7 word is not even
        // inserted.
        if (row.word == kGpio7Word && !ImageIs2208())
            continue;
        if (const auto radio = PinRadioFor(row, ByteOf(words[row.word], row.byte)))
            SetChecked(*radio, true);
    }
}

void SettingDialog2208::StorePins()
{
    ParameterWords words = Setting().Words();
    for (size_t i = 0; i < std::size(kPinRows); ++i) {
        const PinRow& row = kPinRows[i];
        const QAbstractButton* checked = pinGroups_[i]->checkedButton();
        // A row with no radio checked keeps its byte.
        const PinChoice* choice = nullptr;
        // The checked button is matched back to its choice by id, which yields the byte to write.
        for (const PinChoice& each : row.choices)
            if (checked && checked == Item<QAbstractButton>(each.radio))
                choice = &each;
        // For a non-KV2208 image GPIO7 writes only 0: Function7 checked on a KV2301 image leaves
        // the byte as it is.
        if (!choice || (row.word == kGpio7Word && choice->value != 0 && !ImageIs2208()))
            continue;
        SetByte(words[row.word], row.byte, choice->value);
    }
}

void SettingDialog2208::LoadParameters()
{
    Leds().LoadParameters();
    LoadPins();
    ParameterWords words = Setting().Words();
    // The flag passed is whether an image is loaded, since ImageFamily is 0 before any load.
    Identity().LoadInquiry(words, Setting().ImageFamily() != 0);

    // A word of 0x1E000000 gives 30, checking On and showing 30; 0 checks Off and leaves the edit
    // text as it was.
    const uint8_t sleep = ByteOf(words[kOptionWord], kDriveSleepByte);
    SetChecked(sleep != 0 ? kDriveSleepOn : kDriveSleepOff, true);
    // The loaded value is also the one a refused keystroke goes back to.
    if (sleep != 0)
        Edits().SetText(kDriveSleepEdit, QString::number(sleep));

    // Each option follows its bit: set checks On, clear checks Off.
    for (const OptionBit& option : kOptions)
        SetChecked((words[option.word] & option.bit) ? option.on : option.off, true);

    LoadCustomPageAndEnable();
}

std::optional<uint8_t> SettingDialog2208::DriveSleepValue(QString* message) const
{
    return ReadDriveSleepValue(IsChecked(kDriveSleepOn), Edits().Text(kDriveSleepEdit), message);
}

bool SettingDialog2208::CheckParameters()
{
    // With the expert window in charge nothing here is stored, so nothing needs checking;
    // otherwise only the drive-sleep value can be refused, with its message shown through the
    // Setting page.
    if (Setting().UseExpert())
        return true;
    QString message;
    if (DriveSleepValue(&message))
        return true;
    Setting().Message(message);
    return false;
}

void SettingDialog2208::SaveParameters()
{
    if (Setting().UseExpert())
        return;
    // Read before anything is stored: a value CheckParameters would refuse stores nothing.
    const std::optional<uint8_t> sleep = DriveSleepValue(nullptr);
    if (!sleep)
        return;
    Leds().SaveParameters();
    StorePins();
    ParameterWords words = Setting().Words();
    Identity().StoreInquiry(words, Setting().ImageFamily() != 0);
    // Off writes 0 into the byte, which LoadParameters reads back as Off.
    SetByte(words[kOptionWord], kDriveSleepByte, *sleep);
    for (const OptionBit& option : kOptions)
        SetBit(words[option.word], option.bit, IsChecked(option.on));
    // The Custom page is stored only once an image is loaded.
    if (Setting().ImageFamily() != 0)
        if (InquiryDialog* custom = Setting().CustomPage())
            custom->SaveParameters();
}

// ---- handlers ---------------------------------------------------------------------------------

void SettingDialog2208::OnSelchangeSchema()
{
    // The row is read before the preset is applied; a custom schema or an empty selection leaves
    // the pin radios alone.
    const int row = Leds().SchemaIndex();
    Leds().ApplySchemaPreset();
    if (!Leds().IsCustomSchema() && row >= 0) {
        const bool twoLeds = row >= kFirstTwoLedPreset;
        const bool combined = row >= kFirstCombinedPreset;
        SetChecked(twoLeds ? kGpio2Led1 : kGpio2Io, true);
        SetChecked(combined ? kGpio3Led2 : kGpio3Io, true);
    }
    // Stores and reloads the LED pages against the pin choice just set.
    OnPinOption();
}

void SettingDialog2208::OnPinOption()
{
    // The status page being edited is stored first, so its edits survive the reload below.
    Leds().StoreLedPage(Leds().CurrentStatus());
    // The click stored the status page over the preset: the preset goes back in.
    Leds().ApplySchemaPreset();
    ParameterWords words = Setting().Words();
    DiskAccessLedWords& sets = Setting().Document().diskAccessLedWords();
    // An LED whose pin no longer carries it has its use cleared from the words and from the
    // disk-access LED sets.
    if (!IsChecked(kGpio2Led1))
        ClearLedUse(1, words, sets);
    if (!IsChecked(kGpio3Led2))
        ClearLedUse(2, words, sets);
    const auto* status = Item<QComboBox>(LedStatusEditor::kStatusCombo);
    // Reloads the page the status combo now shows, or the current status when the combo is missing
    // or has no selection.
    Leds().LoadLedPage(status && status->currentIndex() >= 0 ? status->currentIndex() : Leds().CurrentStatus());
}

void SettingDialog2208::OnHddSleepRadio()
{
    EnableItem(kDriveSleepEdit, !IsChecked(kDriveSleepOff));
}

void SettingDialog2208::EnablePageControls(bool on)
{
    for (const PinRow& row : kPinRows)
        for (const PinChoice& choice : row.choices)
            EnableItem(choice.radio, on);
    for (const OptionBit& option : kOptions) {
        EnableItem(option.off, on);
        EnableItem(option.on, on);
    }
    for (int id : {kDriveSleepOff, kDriveSleepOn, kDriveSleepEdit})
        EnableItem(id, on);
    // Only when enabling: the edit then follows the drive-sleep radios instead of the blanket
    // enable.
    if (on)
        OnHddSleepRadio();
}

} // namespace zelpro

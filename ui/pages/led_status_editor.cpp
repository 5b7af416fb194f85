/*
 * Turns each LED's radio and brightness choice into the packed words of one device status and
 * back, and keeps a chip page's LED controls in step with those words. ComposeLedState builds a
 * state word and a brightness word, StoreLedStatus places them in a disk-access set or a four-word
 * group, and ReadLedStatus reverses that for display. LedStatusEditor shows one status at a time:
 * it stores the status being left before loading the next one. On save it stores the shown status
 * first, then MergeDiskAccessSets folds both disk-access sets into words 16-23.
 */
#include "ui/pages/led_status_editor.h"

#include "ui/app/dialog_template.h"
#include "ui/app/module_startup.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QSlider>

namespace zelpro {

namespace {

// Status 1's group starts at word 16 and status 2's at word 20, so the disk-access sets are ORed
// into the same words as the connected statuses' groups.
constexpr int kDiskAccessSetWord[2] = {16, 20}; // where set 0 and set 1 are merged in
constexpr uint32_t kPowerSavingWords[4] = {2, 0, 0, 0};
// 0x1C is bits 2-4, the disk-access used bits UsedBit(true, k) of all three LEDs; ComposeLedState
// clears the bits of LEDs left off.
constexpr uint32_t kDiskAccessStart = 0x1C; // LEDs 0-2 used
// 0xE00 is bits 9-11, UsedBit(false, k); StoreLedStatus shifts g left by 16, which moves them to
// bits 25-27 of W0.
constexpr uint32_t kGroupStart = 0xE00;     // LEDs 0-2 used, before the shift into W0
// A LED that is lit while connected and off for disk access is stored as fixed (mode 4).
constexpr uint32_t kFixedForDiskAccess[kMaxLeds] = {0x10040104, 0x20200208, 0x41000410};

// LED 0's mode is bits 16-18, LED 1's 19-21, LED 2's 22-24, in the disk-access state word and in
// W2 alike.
constexpr int ModeShift(int led) { return 16 + 3 * led; }
constexpr uint32_t ModeMask(int led) { return 7u << ModeShift(led); }
// Where "LED used" sits in a state word: bit 2 + k (disk-access form) or 9 + k.
constexpr uint32_t UsedBit(bool diskAccess, int led) { return 1u << (diskAccess ? 2 + led : 9 + led); }
// The disk-access form's "LED not off" bits.
constexpr uint32_t LitBits(int led) { return (1u << (28 + led)) | (1u << (8 + led)); }
constexpr uint32_t ByteMask(int led) { return 0xFFu << (8 * led); }

// Status 3 selects set 0 and every other status selects set 1, so callers check IsDiskAccessStatus
// first.
int DiskAccessSet(int status) { return status == kLedDiskAccessUsb2 ? 0 : 1; }

} // namespace

// ---- words of one status ---------------------------------------------------------------------

bool IsDiskAccessStatus(int status)
{
    return status == kLedDiskAccessUsb2 || status == kLedDiskAccessUsb3;
}

int LedGroupFirstWord(int status)
{
    // Example: status 2 gives 12 + 8 = 20 and status 5 gives 4 + 20 = 24; statuses 3 and 4 would
    // give 24 and 28, the asleep groups' words.
    return status < kLedAsleepUsb2 ? kFirstLedWord + 4 * status : 4 + 4 * status;
}

LedStateWords ComposeLedState(bool diskAccess, const LedChoices& leds, int ledCount)
{
    // Example in group form, ledCount 1, LED 0 fixed at 32: LEDs 1 and 2 lose bits 10 and 11, so g
    // = 0x200 | 4 << 16 = 0x40200 and d = 0x20.
    uint32_t g = diskAccess ? kDiskAccessStart : kGroupStart;
    uint32_t d = 0;
    for (int k = 0; k < kMaxLeds; ++k) {
        const LedChoice& led = leds[size_t(k)];
        if (k >= ledCount || led.radio == kLedOff) {
            g &= ~(ModeMask(k) | UsedBit(diskAccess, k));
            continue;
        }
        g &= ~ModeMask(k);
        if (diskAccess)
            g |= LitBits(k);
        uint32_t mode = 0;
        bool keepsBrightness = false;
        if (led.radio == kLedFixed) {
            // Full brightness (64) is stored as mode 0 and any other as mode 4; both keep the
            // brightness byte, and ReadLedStatus shows either as fixed.
            mode = led.brightness != kLedBrightnessMax ? 4 : 0;
            keepsBrightness = true;
        } else if (led.radio >= kLedBlink100ms && led.radio <= kLedBlink1s) {
            mode = uint32_t(led.radio);
        } else if (led.radio >= kLedFade2s && led.radio <= kLedFade8s) {
            // Fades take modes 5-7: kLedFade2s (4) becomes 5 and kLedFade8s (6) becomes 7, leaving
            // mode 4 to fixed.
            mode = uint32_t(led.radio) + 1;
            keepsBrightness = true;
        }
        g |= mode << ModeShift(k);
        // The trackbar value goes into byte k, e.g. LED 1 at 32 adds 0x2000.
        if (keepsBrightness)
            d |= (uint32_t(led.brightness) & 0xFF) << (8 * k);
    }
    return {g, d};
}

void StoreLedStatus(int status, const LedChoices& leds, int ledCount, ParameterWords& words,
                    DiskAccessLedWords& sets)
{
    const LedStateWords composed = ComposeLedState(IsDiskAccessStatus(status), leds, ledCount);
    if (IsDiskAccessStatus(status)) {
        auto& set = sets[size_t(DiskAccessSet(status))];
        set[0] = composed.state;
        set[1] = composed.brightness;
    } else {
        const int first = LedGroupFirstWord(status);
        // Shifting g by 16 keeps its low half (the used bits, now 25-27) in W0 and drops the mode
        // bits, which W2 takes from g's high half; g = 0x40200 gives W0 = 0x02000000 and W2 =
        // 0x40000.
        const uint32_t group[4] = {composed.state << 16, 0, composed.state & 0xFFFF0000u, composed.brightness};
        // The power-saving status ignores the choices.
        const uint32_t* values = status == kLedPowerSaving ? kPowerSavingWords : group;
        for (int i = 0; i < 4; ++i)
            words[first + i] = values[i];
    }
    // Because every store zeroes elements 2 and 3 of both sets, the merge's OR into words 18-19
    // and 22-23 adds nothing from the sets.
    for (auto& set : sets)
        set[2] = set[3] = 0;
}

LedShownSet ReadLedStatus(int status, ParameterWords& words, const DiskAccessLedWords& sets, int ledCount)
{
    const bool diskAccess = IsDiskAccessStatus(status);
    uint32_t flags = 0;
    uint32_t brightness = 0;
    if (diskAccess) {
        const auto& set = sets[size_t(DiskAccessSet(status))];
        flags = set[0];
        brightness = set[1];
    } else {
        const int first = LedGroupFirstWord(status);
        // Rebuilds g from the group: W0's bits 25-27 return to 9-11 and W2 supplies the mode bits,
        // so W0 = 0x02000000 and W2 = 0x40000 give 0x40200.
        flags = ((words[first] >> 16) & 0xFFFF) | (words[first + 2] & 0xFFFF0000u);
        brightness = words[first + 3];
    }
    LedShownSet shown{};
    for (int k = 0; k < ledCount && k < kMaxLeds; ++k) {
        LedShown& led = shown[size_t(k)];
        // An unused LED keeps the default off radio and no brightness, so LoadLedPage leaves its
        // trackbar where it was.
        if (!(flags & UsedBit(diskAccess, k)))
            continue; // off
        const int mode = int((flags >> ModeShift(k)) & 7);
        const int ownBrightness = int((brightness >> (8 * k)) & 0xFF);
        if (mode >= 1 && mode <= 3) {
            led.radio = mode;
        } else if (mode >= 5) {
            led.radio = mode - 1;
            led.brightness = ownBrightness;
        } else {
            led.radio = kLedFixed;
            led.brightness = ownBrightness;
        }
    }
    return shown;
}

void MergeDiskAccessSets(ParameterWords& words, DiskAccessLedWords& sets)
{
    for (int k = 0; k < kMaxLeds; ++k)
        for (int s = 0; s < 2; ++s) {
            auto& set = sets[size_t(s)];
            // Bit 25 + k of word 16 or 20 is the used bit in W0 of status 1's or status 2's group.
            const bool litWhileConnected = words[kDiskAccessSetWord[s]] & (1u << (25 + k));
            if (litWhileConnected && !(set[0] & UsedBit(true, k))) {
                set[0] = (set[0] & ~ModeMask(k)) | kFixedForDiskAccess[k];
                // The brightness byte becomes 1.
                set[1] = (set[1] & ~ByteMask(k)) | (1u << (8 * k));
            }
        }
    for (int s = 0; s < 2; ++s) {
        const int first = kDiskAccessSetWord[s];
        // Only bits 25-27 survive before the set is ORed in.
        words[first] &= 0x0E000000u;
        words[first + 1] = 0;
        for (int i = 0; i < 4; ++i)
            words[first + i] |= sets[size_t(s)][size_t(i)];
    }
}

void CopyLedPreset(const LedPresetRow& row, ParameterWords& words)
{
    for (int i = 0; i < kLedWordCount; ++i)
        words[kFirstLedWord + i] = row[size_t(i)];
}

void ClearLedUse(int led, ParameterWords& words, DiskAccessLedWords& sets)
{
    const uint32_t bits = (1u << (2 + led)) | (1u << (25 + led));
    // These statuses' first words are 12, 16, 20, 24, 28 and 32.
    for (int status : {0, 1, 2, 5, 6, 7})
        words[LedGroupFirstWord(status)] &= ~bits;
    for (auto& set : sets)
        set[0] &= ~UsedBit(true, led);
}

bool LedControlsEnabled(bool customSchema, int status, bool ledWired)
{
    // The power-saving status is never editable, since it is always stored as {2, 0, 0, 0}.
    return customSchema && status != kLastLedStatus && ledWired;
}

// ---- the controls -------------------------------------------------------------------------------

LedStatusEditor::LedStatusEditor(QWidget* page, const LedPageLayout& layout, ImageDocument& document)
    : QObject(page), page_(page), layout_(layout), document_(document)
{
    if (QComboBox* schema = Combo(kSchemaCombo)) {
        // Combo row r is preset row r and "Custom" is last, which IsCustomSchema and
        // ApplySchemaPreset rely on.
        for (size_t row = 0; row < layout_.presets.size(); ++row)
            schema->addItem(LoadStringResource(kFirstLedPresetStringId + int(row)));
        schema->addItem(LoadStringResource(kCustomSchemaStringId));
        schema->setCurrentIndex(schema->count() - 1);
    }
    if (QComboBox* status = Combo(kStatusCombo)) {
        for (int id : kLedStatusStringIds)
            status->addItem(LoadStringResource(id));
        status->setCurrentIndex(current_);
        connect(status, &QComboBox::activated, this, &LedStatusEditor::OnSelchangeStatus);
    }
    for (int k = 0; k < layout_.ledCount; ++k) {
        if (QSlider* trackbar = Trackbar(k))
            trackbar->setRange(kLedBrightnessMin, kLedBrightnessMax);
        // Button ids equal the radio index, so checkedId yields a LedRadio value and button(radio)
        // finds the radio to check.
        groups_[size_t(k)] = new QButtonGroup(this);
        for (int r = 0; r < kLedRadioCount; ++r)
            if (QAbstractButton* radio = Radio(k, r))
                groups_[size_t(k)]->addButton(radio, r);
    }
}

ParameterWords LedStatusEditor::Words()
{
    return ParameterWords(document_.image().parameters, g_ParamBaseKey);
}

QComboBox* LedStatusEditor::Combo(int id) const
{
    return qobject_cast<QComboBox*>(DialogItem(page_, id));
}

QAbstractButton* LedStatusEditor::Radio(int led, int radio) const
{
    return qobject_cast<QAbstractButton*>(DialogItem(page_, RadioId(led, radio)));
}

QSlider* LedStatusEditor::Trackbar(int led) const
{
    return qobject_cast<QSlider*>(DialogItem(page_, TrackbarId(led)));
}

LedChoices LedStatusEditor::Choices() const
{
    LedChoices choices{};
    for (int k = 0; k < layout_.ledCount; ++k) {
        LedChoice& choice = choices[size_t(k)];
        // With no radio checked, checkedId gives -1, which is kLedNoRadio.
        if (groups_[size_t(k)])
            choice.radio = groups_[size_t(k)]->checkedId();
        if (const QSlider* trackbar = Trackbar(k))
            choice.brightness = trackbar->value();
    }
    return choices;
}

void LedStatusEditor::StoreLedPage(int status)
{
    ParameterWords words = Words();
    StoreLedStatus(status, Choices(), layout_.ledCount, words, document_.diskAccessLedWords());
}

void LedStatusEditor::LoadLedPage(int status)
{
    ParameterWords words = Words();
    const LedShownSet shown = ReadLedStatus(status, words, document_.diskAccessLedWords(), layout_.ledCount);
    for (int k = 0; k < layout_.ledCount; ++k) {
        QButtonGroup* group = groups_[size_t(k)];
        // An exclusive group keeps one radio checked; let go of it to clear them all.
        group->setExclusive(false);
        for (QAbstractButton* radio : group->buttons())
            radio->setChecked(false);
        group->setExclusive(true);
        const LedShown& led = shown[size_t(k)];
        if (QAbstractButton* radio = group->button(led.radio))
            radio->setChecked(true);
        // Blink modes and unused LEDs carry no brightness, so their trackbar keeps its position.
        if (QSlider* trackbar = Trackbar(k); trackbar && led.brightness)
            trackbar->setValue(*led.brightness);
    }
    UpdateLedControls();
}

void LedStatusEditor::UpdateLedControls()
{
    const bool custom = IsCustomSchema();
    for (int k = 0; k < layout_.ledCount; ++k) {
        // Without a wired check, every LED counts as wired.
        const bool enabled = LedControlsEnabled(custom, current_, !ledWired_ || ledWired_(k));
        for (QAbstractButton* radio : groups_[size_t(k)]->buttons())
            radio->setEnabled(enabled);
        if (QSlider* trackbar = Trackbar(k))
            trackbar->setEnabled(enabled);
    }
}

void LedStatusEditor::OnSelchangeStatus()
{
    const QComboBox* status = Combo(kStatusCombo);
    if (!status || status->currentIndex() < 0)
        return;
    // The status being left must be stored before current_ changes; LoadLedPage overwrites the
    // controls, so its edits would otherwise be lost.
    StoreLedPage(current_);
    current_ = status->currentIndex();
    // With its words zeroed, no LED of the power-saving status has a used bit, so all show off.
    if (current_ == kLastLedStatus) {
        ParameterWords words = Words();
        for (int i = 0; i < 4; ++i)
            words[LedGroupFirstWord(kLastLedStatus) + i] = 0;
    }
    LoadLedPage(current_);
}

int LedStatusEditor::SchemaIndex() const
{
    const QComboBox* schema = Combo(kSchemaCombo);
    return schema ? schema->currentIndex() : -1;
}

bool LedStatusEditor::IsCustomSchema() const
{
    const QComboBox* schema = Combo(kSchemaCombo);
    return schema && schema->currentIndex() == schema->count() - 1;
}

bool LedStatusEditor::ApplySchemaPreset()
{
    const int row = SchemaIndex();
    // A row outside the preset table, or no selection (-1), also returns false without touching
    // the words.
    if (IsCustomSchema() || row < 0 || size_t(row) >= layout_.presets.size())
        return false;
    ParameterWords words = Words();
    CopyLedPreset(layout_.presets[size_t(row)], words);
    // After the copy, LoadLedWords refills the disk-access sets from the new words.
    document_.LoadLedWords();
    return true;
}

void LedStatusEditor::OnSelchangeSchema()
{
    ApplySchemaPreset();
    const QComboBox* status = Combo(kStatusCombo);
    // Falls back to current_ when the status combo is missing or has no selection.
    LoadLedPage(status && status->currentIndex() >= 0 ? status->currentIndex() : current_);
}

void LedStatusEditor::LoadParameters()
{
    // Selecting "Custom" means no preset is applied when the image is loaded.
    if (QComboBox* schema = Combo(kSchemaCombo))
        schema->setCurrentIndex(schema->count() - 1);
    if (QComboBox* status = Combo(kStatusCombo))
        status->setCurrentIndex(current_);
    LoadLedPage(current_);
}

void LedStatusEditor::SaveParameters()
{
    // The shown status must be stored before the merge, so that the sets carry its edits and their
    // elements 2 and 3 are zero.
    StoreLedPage(current_);
    ParameterWords words = Words();
    MergeDiskAccessSets(words, document_.diskAccessLedWords());
}

void LedStatusEditor::EnableControls(bool on)
{
    for (int id : {kSchemaCombo, kStatusCombo})
        if (QWidget* combo = DialogItem(page_, id))
            combo->setEnabled(on);
    for (int k = 0; k < layout_.ledCount; ++k) {
        for (QAbstractButton* radio : groups_[size_t(k)]->buttons())
            radio->setEnabled(on);
        if (QSlider* trackbar = Trackbar(k))
            trackbar->setEnabled(on);
    }
    // When disabling, the finer rules are skipped because every control is already off.
    if (on)
        UpdateLedControls();
}

} // namespace zelpro

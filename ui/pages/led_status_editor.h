#pragma once
// The LED editor of the chip pages: a schema combo (presets, then "Custom"), a
// device-status combo and, per LED, eight mode radios and a brightness trackbar.
// It edits the LED words 12-35 of the loaded image and the two disk-access word
// sets that the Setting page's image document keeps beside it; the KV2208 page has
// three LEDs, the KV2301 page two (its LED 2 is always stored as off).
//
// Each device status has its own place: statuses 0, 1, 2, 5, 6 and 7 a group of
// four words (W0: bit 25 + k = LED k used; W2: bits 16 + 3k .. 18 + 3k = its mode;
// W3: byte k = its brightness), the two disk-access statuses 3 and 4 one set each
// (state word: bit 2 + k = used, bits 8 + k and 28 + k = not off, the mode bits as
// in W2; brightness word: byte k), merged into words 16-19 and 20-23 on save.
//
// The widget-free part comes first; LedStatusEditor binds it to a page's
// controls. Everything here runs on the GUI thread.

#include "image/image_document.h"
#include "ui/pages/parameter_words.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QSlider;
class QWidget;

namespace zelpro {

// ---- words and tables ---------------------------------------------------------------

inline constexpr int kFirstLedWord = 12;
inline constexpr int kLedWordCount = 24; // words 12-35
inline constexpr int kMaxLeds = 3;

// Device statuses, in the order of the status combo.
enum LedStatus : int {
    kLedNotConnected = 0,
    kLedConnectedUsb2 = 1,
    kLedConnectedUsb3 = 2,
    kLedDiskAccessUsb2 = 3, // disk-access set 0
    kLedDiskAccessUsb3 = 4, // disk-access set 1
    kLedAsleepUsb2 = 5,
    kLedAsleepUsb3 = 6,
    kLedPowerSaving = 7,    // always stored as {2, 0, 0, 0}
};
inline constexpr int kLedStatusCount = 8;
inline constexpr int kLastLedStatus = kLedPowerSaving;
// Captions of the statuses, by string id, in combo order.
inline constexpr std::array<int, kLedStatusCount> kLedStatusStringIds = {175, 176, 177, 178, 212, 223, 224, 179};
// Captions of the presets: string 202 + row; "Custom" last.
inline constexpr int kFirstLedPresetStringId = 202;
inline constexpr int kCustomSchemaStringId = 174;

// The radios of one LED, in template order (radio index r).
enum LedRadio : int {
    kLedNoRadio = -1, // none checked (only before anything was loaded)
    kLedFixed = 0,    // mode 4, or mode 0 at full brightness (64)
    kLedBlink100ms = 1,
    kLedBlink500ms = 2,
    kLedBlink1s = 3,
    kLedFade2s = 4,   // modes 5 to 7
    kLedFade4s = 5,
    kLedFade8s = 6,
    kLedOff = 7,
};
inline constexpr int kLedRadioCount = 8;
inline constexpr int kLedBrightnessMin = 1;
inline constexpr int kLedBrightnessMax = 64;

// Words 12-35 of one schema preset, by status group: 12-15 | 16-19 | 20-23 |
// 24-27 | 28-31 | 32-35. Words 16 and 20 hold the disk-access sets merged in.
using LedPresetRow = std::array<uint32_t, kLedWordCount>;
// The KV2208 page's nine presets (strings 202-210).
inline constexpr std::array<LedPresetRow, 9> g_ledSchemaPresets2208 = {{
    {0, 0, 0, 0, 0x12010104, 0, 0, 0x40, 0x12010104, 0, 0, 0x40,
     0x02000000, 0, 0x00070000, 0x40, 0x02000000, 0, 0x00070000, 0x40, 2, 0, 0, 0},
    {0, 0, 0, 0, 0x12020104, 0, 0, 0x40, 0x12020104, 0, 0, 0x40,
     0x02000000, 0, 0x00070000, 0x40, 0x02000000, 0, 0x00070000, 0x40, 2, 0, 0, 0},
    {0, 0, 0, 0, 0x12050104, 0x40, 0, 0x40, 0x12050104, 0x40, 0, 0x40,
     0x02000000, 0, 0x00070000, 0x40, 0x02000000, 0, 0x00070000, 0x40, 2, 0, 0, 0},
    {0, 0, 0, 0, 0x12010104, 0, 0, 0x40, 0x24080208, 0, 0, 0x4000,
     0x02000000, 0, 0x00070000, 0x40, 0x04000000, 0, 0x00380000, 0x4000, 2, 0, 0, 0},
    {0, 0, 0, 0, 0x12020104, 0, 0, 0x40, 0x24100208, 0, 0, 0x4000,
     0x02000000, 0, 0x00070000, 0x40, 0x04000000, 0, 0x00380000, 0x4000, 2, 0, 0, 0},
    {0, 0, 0, 0, 0x12050104, 0x40, 0, 0x40, 0x24280208, 0x4000, 0, 0x4000,
     0x02000000, 0, 0x00070000, 0x40, 0x04000000, 0, 0x00380000, 0x4000, 2, 0, 0, 0},
    {0, 0, 0, 0, 0x3235030C, 0x4040, 0, 0x40, 0x3435030C, 0x4040, 0, 0x4000,
     0x02000000, 0, 0x00070000, 0x40, 0x04000000, 0, 0x00380000, 0x4000, 2, 0, 0, 0},
    {0x08000000, 0, 0, 0x400000, 0x72D1071C, 0, 0, 0x40, 0x74D1071C, 0, 0, 0x4000,
     0x02000000, 0, 0x00070000, 0x40, 0x04000000, 0, 0x00380000, 0x4000, 2, 0, 0, 0},
    {0x08000000, 0, 0, 0x400000, 0x73F5071C, 0x404040, 0, 0x40, 0x75F5071C, 0x404040, 0, 0x4000,
     0x02000000, 0, 0x00070000, 0x40, 0x04000000, 0, 0x00380000, 0x4000, 2, 0, 0, 0},
}};
// The KV2301 page's seven: the first seven rows of the KV2208 table.
inline constexpr std::span<const LedPresetRow> g_ledSchemaPresets2301{g_ledSchemaPresets2208.data(), 7};

// ---- the words of one status ------------------------------------------------------------

// What one LED's controls show: its radio and its trackbar position.
struct LedChoice {
    int radio = kLedNoRadio;
    int brightness = kLedBrightnessMax;
    friend bool operator==(const LedChoice&, const LedChoice&) = default;
};
using LedChoices = std::array<LedChoice, kMaxLeds>;

// What loading a status shows for one LED: the radio, and the trackbar position
// when the mode carries one (fixed and fade modes); a blink mode or an unused LED
// leaves the trackbar as it is.
struct LedShown {
    int radio = kLedOff;
    std::optional<int> brightness;
    friend bool operator==(const LedShown&, const LedShown&) = default;
};
using LedShownSet = std::array<LedShown, kMaxLeds>;

bool IsDiskAccessStatus(int status);
// First word of the status's group: 12 + 4s below status 5, 4 + 4s from 5 on.
// Not for the disk-access statuses.
int LedGroupFirstWord(int status);

// State word g and brightness word d of the LED choices, in the disk-access form
// (diskAccess) or the form a group's W0/W2 are made from. LEDs from ledCount on
// are stored as off.
struct LedStateWords {
    uint32_t state = 0;
    uint32_t brightness = 0;
    friend bool operator==(const LedStateWords&, const LedStateWords&) = default;
};
LedStateWords ComposeLedState(bool diskAccess, const LedChoices& leds, int ledCount);

// Stores the choices as the words of the status: a disk-access set, the group
// {2, 0, 0, 0} for the power-saving status, else W0 = g << 16, W1 = 0,
// W2 = g & 0xFFFF0000, W3 = d. Elements 2 and 3 of both sets are zeroed in every case.
void StoreLedStatus(int status, const LedChoices& leds, int ledCount, ParameterWords& words,
                    DiskAccessLedWords& sets);
// What the status's words show for LEDs 0 .. ledCount - 1 (the rest: off).
LedShownSet ReadLedStatus(int status, ParameterWords& words, const DiskAccessLedWords& sets, int ledCount);

// The save's merge: a LED lit while connected (bit 25 + k of word 16 or 20) whose
// disk-access set has it unused is stored in that set as fixed at brightness 1;
// then words 16 and 20 keep only their LED-used bits, words 17 and 21 are cleared,
// and words 16-19 and 20-23 take sets 0 and 1 ORed in. Changes the sets too.
void MergeDiskAccessSets(ParameterWords& words, DiskAccessLedWords& sets);

// Words 12-35 = the row.
void CopyLedPreset(const LedPresetRow& row, ParameterWords& words);

// LED k no longer used in any status: bits 2 + k and 25 + k of the first word of
// every group (12, 16, ..., 32) and bit 2 + k of both sets' state words cleared
// (the KV2208 page, when a LED's pin is no longer a LED).
void ClearLedUse(int led, ParameterWords& words, DiskAccessLedWords& sets);

// A LED's radios and trackbar take input only with the "Custom" schema, outside
// the power-saving status, and when the LED is wired.
bool LedControlsEnabled(bool customSchema, int status, bool ledWired);

// ---- the controls of a chip page ------------------------------------------------------------

struct LedPageLayout {
    int ledCount;
    std::span<const LedPresetRow> presets;
};
inline constexpr LedPageLayout kLedLayout2208{3, g_ledSchemaPresets2208};
inline constexpr LedPageLayout kLedLayout2301{2, g_ledSchemaPresets2301};

class LedStatusEditor : public QObject {
    Q_OBJECT
public:
    enum Control : int {
        kSchemaCombo = 1012,
        kStatusCombo = 1018,
        kFirstLedRadio = 2000, // LED k's radio r: 2000 + 8k + r
        kFirstTrackbar = 2024, // LED k's trackbar: 2024 + k
    };
    static constexpr int RadioId(int led, int radio) { return kFirstLedRadio + 8 * led + radio; }
    static constexpr int TrackbarId(int led) { return kFirstTrackbar + led; }

    // Binds the page's LED controls: fills the schema combo (the layout's presets,
    // then "Custom", selected) and the status combo (current status 0), gives the
    // trackbars the range 1-64, groups each LED's radios, and runs
    // OnSelchangeStatus when the operator picks a status. The schema combo is left
    // to the page (its handler differs per page; the KV2301 page's is
    // OnSelchangeSchema). document must outlive the editor; word n of its image is
    // the key g_ParamBaseKey + n. Owned by `page`.
    LedStatusEditor(QWidget* page, const LedPageLayout& layout, ImageDocument& document);

    // The status whose words the controls show.
    int CurrentStatus() const { return current_; }

    // The controls' choices stored as the words of `status`.
    void StoreLedPage(int status);
    // The words of `status` shown in the controls, then UpdateLedControls.
    void LoadLedPage(int status);
    // The enabling rules (LedControlsEnabled) for each LED of the page.
    void UpdateLedControls();

    // The status combo: stores the current status, moves to the chosen one (whose
    // words are zeroed first when it is the power-saving status) and shows it.
    void OnSelchangeStatus();

    bool IsCustomSchema() const;
    // The schema combo's selection.
    int SchemaIndex() const;
    // Unless "Custom" is chosen: words 12-35 = the chosen preset and the
    // disk-access sets refilled from them. False when "Custom".
    bool ApplySchemaPreset();
    // The KV2301 page's schema handler: ApplySchemaPreset, then the status combo's
    // status shown (the current status is not stored first).
    void OnSelchangeSchema();

    // The LED part of the page's LoadParameters: "Custom" selected, the status
    // combo at the current status, and that status shown.
    void LoadParameters();
    // The LED part of the page's SaveParameters: the current status stored, then
    // the disk-access sets merged into words 16-23.
    void SaveParameters();

    // The LED part of the page's EnablePage: the combos, radios and trackbars
    // enabled or disabled; when on, UpdateLedControls follows.
    void EnableControls(bool on);

    // Whether LED k is wired as a LED (the KV2208 page: LED 1 when GPIO2 is a LED,
    // LED 2 when GPIO3 is). Unset: every LED is.
    void SetLedWiredCheck(std::function<bool(int led)> wired) { ledWired_ = std::move(wired); }

    // The choices the controls show now.
    LedChoices Choices() const;

private:
    ParameterWords Words();
    QComboBox* Combo(int id) const;
    QAbstractButton* Radio(int led, int radio) const;
    QSlider* Trackbar(int led) const;

    QWidget* page_;
    LedPageLayout layout_;
    ImageDocument& document_;
    int current_ = 0;
    std::array<QButtonGroup*, kMaxLeds> groups_{};
    std::function<bool(int led)> ledWired_;
};

} // namespace zelpro

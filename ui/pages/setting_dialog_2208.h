#pragma once
// The chip page of the bridge families (KV2206/KV2208 and the old image form): the
// USB identity and custom INQUIRY texts, the LEDs, the functions of the chip's
// general-purpose pins GPIO2-GPIO7, three on/off options, the drive-sleep value,
// and through the Custom page the INQUIRY pages and the CD-ROM partition. It edits
// the Setting page's image; everything runs on the GUI thread.

#include "ui/pages/chip_parameter_page.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QButtonGroup;

namespace zelpro {

// ---- the drive-sleep value, without widgets ---------------------------------------------

// The drive-sleep value as a save stores it: 0 when off, else the edit's decimal
// text (empty reads as 0). Nothing, with *message set, for a text that is not
// decimal or a value above 255. Never throws.
std::optional<uint8_t> ReadDriveSleepValue(bool on, const QString& text, QString* message);

// ---- the page ----------------------------------------------------------------------------

class SettingDialog2208 : public ChipParameterPage {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 121;

    // Control ids of template 121 that the code addresses besides those of the
    // identity fields and the LED editor.
    enum Control : int {
        // groups
        kUsbGroup = 3082,
        kLedGroup = 3088,
        kPinGroup = 3098,
        kInquiryGroup = 3107,
        kOptionGroup = 3115,
        kLed0Group = 1013,
        kLed1Group = 1017,
        kLed2Group = 1019,
        kOption1Group = 1043,
        kOption2Group = 1045,
        kOption3Group = 1046,
        kDriveSleepGroup = 1044,
        // pins
        kGpio2Io = 1055,
        kGpio2Led1 = 1056,
        kGpio3Io = 1057,
        kGpio3Button0 = 1054,
        kGpio3Led2 = 1058,
        kGpio3Function9 = 1070,
        kGpio4Io = 1059,
        kGpio4UartRx = 1060,
        kGpio4Function4 = 1066,
        kGpio4Function5 = 1067,
        kGpio5Io = 1061,
        kGpio5UartTx = 1062,
        kGpio6Io = 1063,
        kGpio6Button1 = 1064,
        kGpio6Function6 = 1068,
        kGpio6Button0 = 1053,
        kGpio7Io = 1065,
        kGpio7Function7 = 1069,
        // options
        kOption1Off = 1033,
        kOption1On = 1034,
        kOption2Off = 1035,
        kOption2On = 1040,
        kOption3Off = 1041,
        kOption3On = 1042,
        kDriveSleepOff = 1600,
        kDriveSleepOn = 1601,
        kDriveSleepEdit = 1050,
        kDriveSleepUnit = 1051,
        // captions the code sets
        kDefaultInquiryText = 1032,
        kInquiryTextUnit = 1039,
        kInquiryVendorCaption = 1036,
        kInquiryProductCaption = 1037,
        kInquiryRevisionCaption = 1047,
    };

    // Laid out from template 121 as a child of the Setting page, which must outlive it.
    explicit SettingDialog2208(SettingDialog& setting);

    void LoadParameters() override;
    bool CheckParameters() override;
    void SaveParameters() override;

    // The schema combo: unless "Custom", the preset's LED words and the pins it
    // wires (GPIO2 and GPIO3 as LEDs or not), then OnPinOption.
    void OnSelchangeSchema();
    // A click on GPIO2's or GPIO3's radios: a LED whose pin is no longer a LED is
    // used in no status, and the LED controls follow.
    void OnPinOption();
    // The drive-sleep edit takes input only while the drive sleeps.
    void OnHddSleepRadio();

protected:
    // 80 for the newer KV2208 firmware, else 0.
    int DescriptorBase() const override;
    void EnablePageControls(bool on) override;

private:
    void OnInitDialog();
    void SetCaptions();
    void GroupRadios();
    std::optional<uint8_t> DriveSleepValue(QString* message) const;
    void LoadPins();
    void StorePins();
    bool ImageIs2208() const;

    std::vector<QButtonGroup*> pinGroups_; // one per pin, GPIO2 to GPIO7
};

} // namespace zelpro

#pragma once
// The place a chip parameter page plugs into on the Setting page. The Setting page
// owns one page per chip page kind (the KV2208 page for the bridge families, the
// KV2301 page for the card controller), shows the one of the image's family and
// fills and stores it through these operations; the expert window stores and
// reloads it around its own edits.
//
// The program makes the pages through DialogHooks::makeChipPage.
// A page reaches the image through the Setting page it is made for: the image,
// its words, the LED words, the use-expert flag and the Custom page.
//
// Storing goes in two steps, so that a refused save leaves the image untouched:
// every check of a save runs before anything is stored, and the store steps that
// follow cannot fail. Everything runs on the GUI thread.
//
// What both chip pages have is here: the USB identity fields with their validated
// edits, the LED editor, the Custom page's part of loading and enabling, the
// group boxes and their look.

#include "ui/app/dialog_template.h"
#include "ui/pages/identity_fields.h"
#include "ui/pages/template_dialog.h"

#include <QPixmap>

#include <optional>
#include <vector>

namespace zelpro {

class LedStatusEditor;
class SettingDialog;
struct LedPageLayout;

class ChipParameterPage : public TemplateDialog {
    Q_OBJECT
public:
    // Fill the page from the image: the Setting page runs LoadUsbDescriptor, then
    // LoadParameters after a load. LoadParameters also fills the Custom page and
    // enables the page by the use-expert flag (EnablePage(!flag)).
    virtual void LoadUsbDescriptor();
    virtual void LoadParameters() = 0;

    // The checks of the two saves, storing nothing: true when the save would store
    // every field, else the page shows its message and returns false.
    // CheckParameters is true while the use-expert flag is set (SaveParameters then
    // stores nothing); the Custom page's fields are checked by the Setting page.
    virtual bool CheckUsbDescriptor();
    virtual bool CheckParameters() = 0;

    // Store the page into the image. SaveUsbDescriptor refuses what
    // CheckUsbDescriptor refuses (false, nothing stored). SaveParameters stores
    // nothing while the use-expert flag is set, also runs the Custom page's save,
    // and is called only after CheckParameters passed.
    virtual bool SaveUsbDescriptor();
    virtual void SaveParameters() = 0;

    // Enables or disables the page's parameter controls (the LEDs, the INQUIRY
    // choice and texts, and the page's own through EnablePageControls; the USB
    // descriptor edits stay as they are), then the Custom page's controls alike.
    virtual void EnablePage(bool on);

protected:
    // Laid out from the template as a child of the Setting page (not a window);
    // the template's group boxes become CXGroupBox with the template's captions.
    ChipParameterPage(int templateId, SettingDialog& setting);

    SettingDialog& Setting() const { return setting_; }

    // Makes the identity fields, their validated edits (checked by `rules`) and
    // the LED editor (as `layout` has the LEDs) on the page's controls.
    void MakeIdentityAndLeds(EditRules rules, const LedPageLayout& layout);
    ValidatedEdits& Edits() const { return *edits_; }
    IdentityFields& Identity() const { return *identity_; }
    LedStatusEditor& Leds() const { return *leds_; }

    // Offset B of the second id copy and the string descriptors.
    virtual int DescriptorBase() const { return 0; }

    // EnablePage's part of the page's own controls: each enabled or disabled, and
    // when on, the finer rules between them.
    virtual void EnablePageControls(bool) {}

    // The end of LoadParameters: the Custom page's radio 1026 enabled by the
    // image's family and its fields filled, then EnablePage(not the use-expert flag).
    void LoadCustomPageAndEnable();

    // A caption by control: a group box's own caption, else the control's text.
    void SetCaption(int id, const QString& text);
    // The captions both templates share: the LED mode radios of `ledCount` LEDs and
    // the "(hex)" labels of the USB ids.
    void SetSharedCaptions(int ledCount);

    // The look both chip pages share: each main group gets a title band behind its
    // caption row and the page body colour below it, each inner group (an LED's or
    // an option's) a patterned band (bitmap 151) and a lighter body; their captions
    // are bold, in the colours that go with those bands. The rest of the page shows
    // the window's background.
    void SetGroupLook(std::vector<int> mainGroups, std::vector<int> innerGroups);
    void paintEvent(QPaintEvent* event) override;

private:
    // The identity fields' check with its message shown; nothing when refused.
    std::optional<UsbDescriptorUpdate> PrepareUsbDescriptor();

    SettingDialog& setting_;
    ValidatedEdits* edits_ = nullptr;
    IdentityFields* identity_ = nullptr;
    LedStatusEditor* leds_ = nullptr;
    std::vector<int> mainGroups_;
    std::vector<int> innerGroups_;
    QPixmap pattern_;
};

} // namespace zelpro

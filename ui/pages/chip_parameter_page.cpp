/*
 * Implements the shared base of the chip parameter pages: a child of the Setting page, laid out
 * from a template whose group boxes become CXGroupBox. A subclass must call MakeIdentityAndLeds
 * before any load, check or enable, because edits_, identity_ and leds_ start null and every
 * operation here dereferences them. USB descriptor saves go through PrepareUsbDescriptor, which
 * builds the whole byte update before anything is written, so a refused field leaves the image's
 * block untouched. SetGroupLook records which groups are main and which are inner, and paintEvent
 * reads those lists on each repaint to draw the bands and bodies behind the group boxes.
 */
#include "ui/pages/chip_parameter_page.h"

#include "ui/app/module_startup.h"
#include "ui/controls/gdi_look.h"
#include "ui/controls/x_group_box.h"
#include "ui/pages/inquiry_dialog.h"
#include "ui/pages/led_status_editor.h"
#include "ui/pages/setting_dialog.h"

#include <QPainter>

#include <utility>

namespace zelpro {

namespace {

// COLORREF values (0x00BBGGRR), as the pages' brushes and group boxes take them.
constexpr uint32_t kTitleBandColour = 0x7A776F;
constexpr uint32_t kPageBodyColour = 0xE5E5E5;
constexpr uint32_t kLedGroupBodyColour = 0xEFEFF1;
constexpr uint32_t kMainCaptionColour = 0xE1DDD3;
constexpr uint32_t kMainBorderColour = 0xC7C7C7;
constexpr uint32_t kInnerCaptionColour = 0x000000;
constexpr uint32_t kInnerBorderColour = 0xFFFFFF;
constexpr int kPatternBitmap = 151;

// Pixels around a group's top edge: the main groups' band, the inner groups' band.
constexpr int kMainBandAbove = 2;
constexpr int kMainBandBelow = 22;
constexpr int kInnerBandAbove = 1;
constexpr int kInnerBandBelow = 20;

// Captions of a LED's mode radios, in radio order.
constexpr int kLedRadioStrings[kLedRadioCount] = {144, 147, 148, 149, 150, 151, 152, 153};
// The "(hex)" labels beside the USB ids.
constexpr int kHexUnitLabels[] = {3104, 3105, 3106, 3108};

// The template's group boxes are the pages' own; each keeps the template's caption
// until the page sets one.
QWidget* MakeGroupBox(const TemplateItem& item, QWidget* parent)
{
    // Only QGroupBox items are made here; the template's title property, when present, becomes the
    // CXGroupBox caption.
    if (item.className != QLatin1String("QGroupBox"))
        return nullptr;
    auto* group = new CXGroupBox(parent);
    for (const auto& [name, value] : item.properties)
        if (name == "title")
            group->setText(value.toString());
    return group;
}

} // namespace

// The factory goes to the base so group boxes are replaced while the template is laid out;
// Qt::Widget keeps the page embedded in the Setting page instead of standing as its own window.
ChipParameterPage::ChipParameterPage(int templateId, SettingDialog& setting)
    : TemplateDialog(templateId, &setting, MakeGroupBox), setting_(setting)
{
    setWindowFlags(Qt::Widget);
}

void ChipParameterPage::MakeIdentityAndLeds(EditRules rules, const LedPageLayout& layout)
{
    // The edits come first because IdentityFields keeps a reference to them; ValidatedEdits and
    // IdentityFields are QObject children of the page, so Qt deletes them with it.
    edits_ = new ValidatedEdits(this, std::move(rules), setting_.Settings());
    identity_ = new IdentityFields(this, *edits_);
    leds_ = new LedStatusEditor(this, layout, setting_.Document());
}

// ---- the USB identity ---------------------------------------------------------------------

void ChipParameterPage::LoadUsbDescriptor()
{
    // DescriptorBase shifts the string descriptors and the second id copy; the base class uses 0
    // and a subclass overrides it for its own block layout.
    identity_->LoadUsbDescriptor(setting_.Image().descriptor, DescriptorBase());
}

std::optional<UsbDescriptorUpdate> ChipParameterPage::PrepareUsbDescriptor()
{
    QString message;
    // Prepared against the block's current size, so every byte in the update lies inside the block
    // that StoreInto later writes.
    auto update = identity_->CheckUsbDescriptor(setting_.Image().descriptor.size(), DescriptorBase(), &message);
    if (!update)
        setting_.Message(message);
    return update;
}

bool ChipParameterPage::CheckUsbDescriptor()
{
    // Runs the full preparation and then discards the bytes, so a check and a later save refuse
    // exactly the same inputs and show the same message.
    return PrepareUsbDescriptor().has_value();
}

bool ChipParameterPage::SaveUsbDescriptor()
{
    // The image is written only after the whole update was built; any refusal returns before
    // StoreInto runs.
    const auto update = PrepareUsbDescriptor();
    if (!update)
        return false;
    update->StoreInto(setting_.Image().descriptor);
    return true;
}

// ---- loading and enabling -----------------------------------------------------------------

void ChipParameterPage::LoadCustomPageAndEnable()
{
    // The Custom page is optional; its radio is enabled only when the image family is non-zero.
    if (InquiryDialog* custom = setting_.CustomPage()) {
        custom->EnablePagesOnRadio(setting_.ImageFamily() != 0);
        custom->LoadParameters();
    }
    // While the use-expert flag is set the page is disabled, so its controls cannot be edited over
    // values the expert window wrote.
    EnablePage(!setting_.UseExpert());
}

void ChipParameterPage::EnablePage(bool on)
{
    leds_->EnableControls(on);
    for (int id : {IdentityFields::kDefaultInquiryRadio, IdentityFields::kCustomInquiryRadio,
                   IdentityFields::kInquiryVendorEdit, IdentityFields::kInquiryProductEdit,
                   IdentityFields::kInquiryRevisionEdit})
        EnableItem(id, on);
    EnablePageControls(on);
    // The INQUIRY texts were just enabled unconditionally; OnInquiryOption disables them again
    // while the default radio is chosen, so a default-INQUIRY page does not leave them editable.
    if (on)
        identity_->OnInquiryOption();
    if (InquiryDialog* custom = setting_.CustomPage())
        custom->EnableControls(on);
}

// ---- look ---------------------------------------------------------------------------------

void ChipParameterPage::SetCaption(int id, const QString& text)
{
    // A group box keeps its caption in CXGroupBox's own text, so the generic "text" property is
    // used only for other controls; an id with no control does nothing.
    QWidget* control = DialogItem(this, id);
    if (auto* group = qobject_cast<CXGroupBox*>(control))
        group->setText(text);
    else if (control)
        control->setProperty("text", text);
}

void ChipParameterPage::SetSharedCaptions(int ledCount)
{
    // Each LED owns kLedRadioCount radios, and the radio index picks the caption: with ledCount 2,
    // radio 3 of both LEDs gets string kLedRadioStrings[3].
    for (int led = 0; led < ledCount; ++led)
        for (int radio = 0; radio < kLedRadioCount; ++radio)
            SetCaption(LedStatusEditor::RadioId(led, radio), LoadStringResource(kLedRadioStrings[radio]));
    const QString hex = HexUnitLabel();
    for (int id : kHexUnitLabels)
        SetCaption(id, hex);
}

void ChipParameterPage::SetGroupLook(std::vector<int> mainGroups, std::vector<int> innerGroups)
{
    mainGroups_ = std::move(mainGroups);
    innerGroups_ = std::move(innerGroups);
    const auto style = [this](int id, uint32_t caption, uint32_t border) {
        if (auto* group = Item<CXGroupBox>(id)) {
            group->SetCaptionColour(ColorFromColorRef(caption));
            group->SetBorderColour(ColorFromColorRef(border));
            group->SetFontBold();
        }
    };
    for (int id : mainGroups_)
        style(id, kMainCaptionColour, kMainBorderColour);
    for (int id : innerGroups_)
        style(id, kInnerCaptionColour, kInnerBorderColour);
    // Without a current resource module pattern_ stays null, and paintEvent then falls back to the
    // solid title colour for the inner bands.
    if (const ResourceModule* module = CurrentResourceModule())
        pattern_ = QPixmap::fromImage(module->Bitmap(kPatternBitmap));
    // Schedules a repaint so the bands follow the new lists.
    update();
}

void ChipParameterPage::paintEvent(QPaintEvent*)
{
    // The page's own background stays the window's; only the groups are painted.
    QPainter painter(this);
    for (int id : mainGroups_) {
        const QWidget* group = DialogItem(this, id);
        if (!group)
            continue;
        const QRect box = group->geometry();
        // QRect from two points is inclusive: for a group whose top is at y=100 the band covers
        // rows 98 to 121, inset one pixel at both sides, and the body starts at row 122.
        painter.fillRect(QRect(QPoint(box.left() + 1, box.top() - kMainBandAbove),
                               QPoint(box.right() - 1, box.top() + kMainBandBelow - 1)),
                         ColorFromColorRef(kTitleBandColour));
        painter.fillRect(QRect(QPoint(box.left(), box.top() + kMainBandBelow), box.bottomRight()),
                         ColorFromColorRef(kPageBodyColour));
    }
    for (int id : innerGroups_) {
        const QWidget* group = DialogItem(this, id);
        if (!group)
            continue;
        const QRect box = group->geometry();
        // Inner band: for a top at y=100 it covers rows 99 to 119 across the full width, and the
        // lighter body starts at row 120.
        const QRect band(QPoint(box.left(), box.top() - kInnerBandAbove),
                         QPoint(box.right(), box.top() + kInnerBandBelow - 1));
        if (pattern_.isNull())
            painter.fillRect(band, ColorFromColorRef(kTitleBandColour));
        else
            painter.drawTiledPixmap(band, pattern_); // the pattern starts at the band's corner
        painter.fillRect(QRect(QPoint(box.left(), box.top() + kInnerBandBelow), box.bottomRight()),
                         ColorFromColorRef(kLedGroupBodyColour));
    }
}

} // namespace zelpro

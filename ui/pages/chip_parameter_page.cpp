#include "ui/pages/chip_parameter_page.h"

#include "ui/app/module_startup.h"
#include "ui/controls/gdi_look.h"
#include "ui/controls/x_group_box.h"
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

} // namespace

ChipParameterPage::ChipParameterPage(int templateId, SettingDialog& setting, const ControlFactory& factory)
    : TemplateDialog(templateId, &setting, factory), setting_(setting)
{
    setWindowFlags(Qt::Widget);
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
    if (const ResourceModule* module = CurrentResourceModule())
        pattern_ = QPixmap::fromImage(module->Bitmap(kPatternBitmap));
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

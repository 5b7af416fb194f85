#include "ui/pages/about_dialog.h"

#include "ui/app/module_startup.h"

#include <QPainter>

namespace zelpro {

namespace {

constexpr int kTitleString = 189;
constexpr int kVersionString = 190;
constexpr int kSupportString = 201;
constexpr int kCopyrightString = 214;

} // namespace

CAboutDlg::CAboutDlg(const ZelproSettings& settings, QWidget* parent)
    : TemplateDialog(kTemplateId, parent), settings_(settings)
{
    if (const ResourceModule* module = CurrentResourceModule())
        background_ = QPixmap::fromImage(module->Bitmap(kBackgroundBitmap));
    // Runs after the background is loaded, so the dialog's first paint already has it.
    OnInitDialog();
}

void CAboutDlg::OnInitDialog()
{
    RescaleUnlessAt96(settings_);
    setWindowTitle(LoadStringResource(kTitleString) + QStringLiteral(" Zelpro"));
    // An item that is absent is skipped. The text is set through the "text" property, so any
    // widget type with that property works.
    if (QWidget* version = DialogItem(this, kVersionId))
        version->setProperty("text", LoadStringResource(kVersionString) + settings_.FileVersion);
    SetItemTextFromString(kSupportId, kSupportString);
    SetItemTextFromString(kCopyrightId, kCopyrightString);
}

void CAboutDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    OnEraseBkgnd(painter);
}

void CAboutDlg::OnEraseBkgnd(QPainter& painter)
{
    // Draws only the pixmap at the origin; without a resource module the pixmap is null and
    // nothing is drawn.
    painter.drawPixmap(0, 0, background_);
}

} // namespace zelpro

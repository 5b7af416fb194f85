/*
 * Builds a dialog's controls from a template in the current resource module, connects the OK and
 * Cancel items to accept and reject, and gives subclasses lookups by item id for text, check state
 * and enabling. Each accessor finds its control through DialogItem, so an id the template lacks is
 * skipped without error. The scaler is attached only by RescaleUnlessAt96 and detached in the
 * destructor, and MakeBold reads the scaled font from it, so the bold copy matches the scaling
 * only when the rescale comes first.
 */
#include "ui/pages/template_dialog.h"

#include "ui/app/module_startup.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QMessageBox>

namespace zelpro {

namespace {

// The DPI the templates are laid out for; a screen at exactly this DPI gets no scaling.
constexpr int kDpiOfTheLayouts = 96;

} // namespace

TemplateDialog::TemplateDialog(int templateId, QWidget* parent, const ControlFactory& factory)
    : QDialog(parent), templateId_(templateId)
{
    const ResourceModule* module = CurrentResourceModule();
    const auto dialogTemplate = module ? module->Template(templateId) : std::nullopt;
    // Returning here also skips the OK and Cancel connections, so such a dialog has no buttons
    // wired.
    if (!dialogTemplate) {
        qWarning("the resource module lacks dialog template %d", templateId);
        return;
    }
    QString error;
    // A failed build only logs; the lookups below still run and connect whichever of the two items
    // were made.
    if (!CreateDialogFromTemplate(this, *dialogTemplate, 0, factory, &error))
        qWarning("dialog template %d: %s", templateId, qPrintable(error));
    if (auto* ok = Item<QAbstractButton>(kIdOk))
        connect(ok, &QAbstractButton::clicked, this, &QDialog::accept);
    if (auto* cancel = Item<QAbstractButton>(kIdCancel))
        connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
}

TemplateDialog::~TemplateDialog()
{
    scaler_.Detach();
}

void TemplateDialog::RescaleUnlessAt96(const ZelproSettings& settings, bool fixedSize)
{
    const ResourceModule* module = CurrentResourceModule();
    // The scaler is attached only when the DPI differs and a module exists, but the fixed size is
    // applied either way, from whatever size the dialog has at this point.
    if (settings.ScreenDpi != kDpiOfTheLayouts && module)
        scaler_.Attach(this, templateId_, kDpiOfTheLayouts, *module);
    if (fixedSize)
        setFixedSize(size());
}

void TemplateDialog::MakeBold(const ZelproSettings& settings, std::initializer_list<int> ids)
{
    // The scaled font counts only when the DPI differs and the scaler holds one; otherwise the
    // dialog's own font is copied. Keeping the copy in boldFont_ gives every named control the
    // same font.
    const bool scaled = settings.ScreenDpi != kDpiOfTheLayouts && scaler_.ScaledFont();
    boldFont_ = scaled ? *scaler_.ScaledFont() : font();
    boldFont_.setWeight(QFont::Bold);
    for (int id : ids)
        if (QWidget* control = DialogItem(this, id))
            control->setFont(boldFont_);
}

void TemplateDialog::SetTitleFromString(int stringId)
{
    setWindowTitle(LoadStringResource(stringId));
}

void TemplateDialog::SetItemTextFromString(int id, int stringId)
{
    if (QWidget* control = DialogItem(this, id))
        control->setProperty("text", LoadStringResource(stringId));
}

QString TemplateDialog::ItemText(int id) const
{
    const QWidget* control = DialogItem(this, id);
    return control ? control->property("text").toString() : QString();
}

bool TemplateDialog::IsChecked(int id) const
{
    const auto* button = Item<QAbstractButton>(id);
    return button && button->isChecked();
}

void TemplateDialog::SetChecked(int id, bool checked)
{
    if (auto* button = Item<QAbstractButton>(id))
        button->setChecked(checked);
}

void TemplateDialog::EnableItem(int id, bool enable)
{
    if (QWidget* control = DialogItem(this, id))
        control->setEnabled(enable);
}

void TemplateDialog::keyPressEvent(QKeyEvent* event)
{
    // As a window, QDialog's handling of Escape and Enter applies; embedded, QWidget's handler
    // lets the key travel on to the parent.
    if (isWindow())
        QDialog::keyPressEvent(event);
    else
        QWidget::keyPressEvent(event);
}

void TemplateDialog::ShowMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, this);
    box.exec();
}

} // namespace zelpro

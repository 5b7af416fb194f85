#pragma once
// What the small dialogs share: the layout from the resource module's template,
// IDOK and IDCANCEL wired to accept() and reject(), the 96-DPI re-layout, the
// bold copy of the dialog font, texts by string id and the caption-less message.

#include "ui/app/dialog_scaler.h"
#include "ui/app/dialog_template.h"
#include "util/settings.h"

#include <QDialog>
#include <QFont>
#include <QString>

#include <initializer_list>

namespace zelpro {

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

class TemplateDialog : public QDialog {
    Q_OBJECT
public:
    ~TemplateDialog() override;

protected:
    // Lays the dialog out from the program's resource module. A module that lacks
    // the template (start-up refuses such a module) leaves the dialog without
    // controls; every accessor below then finds nothing and does nothing.
    TemplateDialog(int templateId, QWidget* parent, const ControlFactory& factory = {});

    int TemplateId() const { return templateId_; }

    // The control made for the template item `id`, when it has that class.
    template <class Control>
    Control* Item(int id) const
    {
        return qobject_cast<Control*>(DialogItem(this, id));
    }

    // Re-lays the dialog out as at 96 DPI unless the screen was found to be 96 DPI,
    // then keeps its size fixed as a dialog box's is (a page placed by its window does not).
    void RescaleUnlessAt96(const ZelproSettings& settings, bool fixedSize = true);

    // The dialog font in bold, given to each of the named controls.
    void MakeBold(const ZelproSettings& settings, std::initializer_list<int> ids);

    void SetTitleFromString(int stringId);
    // Empty when the module and the program both lack the string.
    void SetItemTextFromString(int id, int stringId);
    QString ItemText(int id) const;

    // A check box's or radio button's state; false when the dialog lacks it.
    bool IsChecked(int id) const;
    void SetChecked(int id, bool checked);
    void EnableItem(int id, bool enable);

    // A message box with an OK button and no caption, modal to this dialog.
    void ShowMessage(const QString& text);

    // A dialog placed as a page of a window is no dialog of its own: Escape and
    // Enter go on to the window instead of hiding the page or pressing a button.
    void keyPressEvent(QKeyEvent* event) override;

private:
    int templateId_;
    DialogScaler scaler_;
    QFont boldFont_;
};

} // namespace zelpro

#pragma once
// The chip-family chooser that runs before the main window: one picture per chip
// family; OK (or a double click in the list) sets ZelproSettings::ChipFamily to
// the family of the selected picture.

#include "ui/pages/template_dialog.h"
#include "util/settings.h"

#include <QPixmap>

#include <array>

class QListWidget;

namespace zelpro {

class ProductDialog : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 123;
    static constexpr int kListId = 1001;

    // exec(): Accepted after OK or a double click in the list, with
    // settings.ChipFamily set to the selected family (unchanged when nothing is
    // selected); Rejected after Cancel or the close box, with ChipFamily unchanged.
    explicit ProductDialog(ZelproSettings& settings, QWidget* parent = nullptr);

    // IDOK.
    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();
    void OnBnClickedOk();
    void OnNMDblclkList();

    ZelproSettings& settings_;
    QListWidget* list_ = nullptr;
    std::array<QPixmap, 2> bitmaps_; // the families' pictures, magenta transparent
};

} // namespace zelpro

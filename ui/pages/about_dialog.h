#pragma once
// The About box: the program's version over the module's background picture.

#include "ui/pages/template_dialog.h"
#include "util/settings.h"

#include <QPixmap>

class QPainter;

namespace zelpro {

class CAboutDlg : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 100;
    static constexpr int kBackgroundBitmap = 154;
    static constexpr int kVersionId = 3108;
    static constexpr int kSupportId = 3113;
    static constexpr int kCopyrightId = 3114;

    // settings.FileVersion is shown after the product text. exec(): Accepted after OK,
    // Rejected after Escape or the close box; nothing else.
    explicit CAboutDlg(const ZelproSettings& settings, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void OnInitDialog();
    // The background picture at (0, 0), unscaled; the labels draw no background
    // of their own, so it shows through them.
    void OnEraseBkgnd(QPainter& painter);

    const ZelproSettings& settings_;
    QPixmap background_;
};

} // namespace zelpro

// The About box: its texts with the compiled-in version, and the background
// picture showing through its labels.

#include "dialog_test_support.h"

#include "ui/pages/about_dialog.h"

#include <QLabel>

using namespace zelpro;
using namespace zelpro::testing_support;

class AboutDialogTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void showsTheVersionAndTheStrings();
    void backgroundShowsThroughTheLabels();
    void okEndsIt();
};

void AboutDialogTest::showsTheVersionAndTheStrings()
{
    ZelproSettings settings;
    settings.FileVersion = QStringLiteral(ZELPRO_FILE_VERSION);
    CAboutDlg dialog(settings);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About Tavrimex Zelpro"));
    const std::pair<int, QString> texts[] = {
        {CAboutDlg::kVersionId, QStringLiteral("Tavrimex USB Mass Production Tool, version " ZELPRO_FILE_VERSION)},
        {CAboutDlg::kSupportId, QStringLiteral("Support Chip VX-Linker series, FW version 1.0.0")},
        {CAboutDlg::kCopyrightId, QStringLiteral("Copyright (C) Tavrimex. All rights reserved.")},
    };
    for (const auto& [id, text] : texts) {
        auto* label = qobject_cast<QLabel*>(DialogItem(&dialog, id));
        QVERIFY(label);
        QCOMPARE(label->text(), text);
    }
}

// Where no text is drawn, the dialog shows bitmap 154 pixel for pixel, inside the
// labels as beside them.
void AboutDialogTest::backgroundShowsThroughTheLabels()
{
    ZelproSettings settings;
    CAboutDlg dialog(settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QImage shown = dialog.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage background =
        CurrentResourceModule()->Bitmap(CAboutDlg::kBackgroundBitmap).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!background.isNull());

    QWidget* copyright = DialogItem(&dialog, CAboutDlg::kCopyrightId);
    QVERIFY(copyright);
    const QRect label = copyright->geometry();
    const QPoint points[] = {
        {2, 2},                                  // the top band
        {shown.width() / 2, shown.height() / 2}, // between the labels and the button
        label.topRight() - QPoint(2, -1),        // inside the label, right of its text
    };
    for (const QPoint& point : points) {
        QVERIFY(background.rect().contains(point));
        QCOMPARE(QColor(shown.pixel(point)), QColor(background.pixel(point)));
    }
    QVERIFY(background.pixel(2, 2) != background.pixel(label.topRight() - QPoint(2, -1))); // two different places
}

void AboutDialogTest::okEndsIt()
{
    ZelproSettings settings;
    CAboutDlg dialog(settings);
    QCOMPARE(ExecWith(dialog, [&] { Click(DialogItem(&dialog, kIdOk)); }), int(QDialog::Accepted));
}

ZELPRO_DIALOG_TEST_MAIN(AboutDialogTest)
#include "about_dialog_test.moc"

// The small dialogs on a screen of any DPI: unless the screen was found to be
// 96 DPI they are laid out again as at 96 DPI, their bold captions included; the
// device-information dialog never is. Runs on a 96-DPI and a 120-DPI screen.

#include "dialog_test_support.h"

#include "ui/pages/about_dialog.h"
#include "ui/pages/device_info_dialog.h"
#include "ui/pages/password_dialogs.h"
#include "ui/pages/product_dialog.h"

#include <memory>

using namespace zelpro;
using namespace zelpro::testing_support;

namespace {

using DialogMaker = std::function<std::unique_ptr<QDialog>(ZelproSettings&)>;

struct DialogKind {
    const char* name;
    int templateId;
    // Whether a screen that is not 96 DPI has the dialog laid out again as at 96 DPI.
    bool rescaled;
    int captionId; // a bold caption, 0 for none
    DialogMaker make;
};

const std::vector<DialogKind>& Kinds()
{
    // Built once and shared by the data function and the test, so a row's index always names the
    // same kind.
    static const std::vector<DialogKind> kinds{
        {"chooser", ProductDialog::kTemplateId, true, 3083,
         [](ZelproSettings& s) { return std::make_unique<ProductDialog>(s); }},
        {"password prompt", PasswordDlg1::kTemplateId, true, 3083,
         [](ZelproSettings& s) { return std::make_unique<PasswordDlg1>(s); }},
        {"password change", PasswordDlg2::kTemplateId, true, 3085,
         [](ZelproSettings& s) { return std::make_unique<PasswordDlg2>(s); }},
        {"about", CAboutDlg::kTemplateId, true, 0, [](ZelproSettings& s) { return std::make_unique<CAboutDlg>(s); }},
        {"device information", DeviceInfoDialog::kTemplateId, false, 0,
         [](ZelproSettings&) { return std::make_unique<DeviceInfoDialog>(0); }},
    };
    return kinds;
}

QSize TemplateSizeAt(int templateId, double dpi)
{
    // A plain widget built from the same template at the given DPI gives the size the dialog
    // should have.
    QWidget reference;
    const auto dialogTemplate = CurrentResourceModule()->Template(templateId);
    if (!dialogTemplate || !CreateDialogFromTemplate(&reference, *dialogTemplate, dpi))
        return {};
    return reference.size();
}

} // namespace

class DialogRescaleTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void laidOutAsAt96UnlessTheScreenIs96_data();
    void laidOutAsAt96UnlessTheScreenIs96();
};

void DialogRescaleTest::laidOutAsAt96UnlessTheScreenIs96_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("screenDpiSetting");
    // Every kind at settings 0, 96 and 120, for example the row "about, ScreenDpi 120".
    for (int kind = 0; kind < int(Kinds().size()); ++kind)
        for (int setting : {0, 96, 120})
            QTest::addRow("%s, ScreenDpi %d", Kinds()[kind].name, setting) << kind << setting;
}

void DialogRescaleTest::laidOutAsAt96UnlessTheScreenIs96()
{
    QFETCH(int, kind);
    QFETCH(int, screenDpiSetting);
    const DialogKind& dialogKind = Kinds()[size_t(kind)];

    ZelproSettings settings;
    settings.ScreenDpi = screenDpiSetting;
    const std::unique_ptr<QDialog> dialog = dialogKind.make(settings);
    // The DPI of the screen the test runs on; it is used only for a dialog that is not laid out
    // again.
    const double screenDpi = dialog->logicalDpiY();
    // Only a setting of exactly 96 leaves the layout alone; with 0 or 120 a rescaled kind is laid
    // out as at 96.
    const bool rescaled = dialogKind.rescaled && screenDpiSetting != 96;
    const double layoutDpi = rescaled ? 96.0 : screenDpi;

    QCOMPARE(dialog->size(), TemplateSizeAt(dialogKind.templateId, layoutDpi));
    QCOMPARE(dialog->minimumSize(), dialog->size()); // a dialog box keeps its size
    QCOMPARE(dialog->maximumSize(), dialog->size());
    if (dialogKind.captionId) {
        const QFont caption = DialogItem(dialog.get(), dialogKind.captionId)->font();
        QCOMPARE(caption.weight(), QFont::Bold);
        // The bold caption is sized as a 9-point font at the same DPI as the layout.
        QCOMPARE(caption.pixelSize(), FontPixelHeight(9, layoutDpi));
    }
}

ZELPRO_DIALOG_TEST_MAIN(DialogRescaleTest)
#include "dialog_rescale_test.moc"

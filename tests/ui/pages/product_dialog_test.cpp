// The chip-family chooser: what each way of closing it chooses, and its pictures
// with their magenta surroundings transparent.

#include "dialog_test_support.h"

#include "ui/pages/product_dialog.h"

#include <QLabel>
#include <QListWidget>

using namespace zelpro;
using namespace zelpro::testing_support;

namespace {

// The ways the chooser can be closed. Each data row pairs one of them with the dialog result and
// the chip family the settings should hold afterwards.
enum class Ending { OkButton, ReturnKey, DoubleClickItem, DoubleClickBeside, CancelButton, EscapeKey, CloseBox };

// Finds the list by its id. qobject_cast gives null if that item is not a QListWidget, which is
// why the callers QVERIFY the pointer before using it.
QListWidget* ListOf(const ProductDialog& dialog)
{
    return qobject_cast<QListWidget*>(DialogItem(&dialog, ProductDialog::kListId));
}

// Clears first so that exactly one row, or none, ends up selected. A row of -1 leaves the list
// empty of selection, as in the "OK without a selection" rows. Any other row must be below the
// list's count, or item(row) is null.
void SelectRow(QListWidget* list, int row)
{
    list->clearSelection();
    if (row >= 0)
        list->item(row)->setSelected(true);
}

// As the system delivers a double click: a click, then the second press as a double click.
void DoubleClick(QWidget* viewport, QPoint point)
{
    QTest::mouseClick(viewport, Qt::LeftButton, {}, point);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, point);
}

// The row is read only for DoubleClickItem; the other endings ignore it, and their data rows pass
// -1.
void End(ProductDialog& dialog, Ending ending, int row)
{
    QListWidget* list = ListOf(dialog);
    // In a void helper a failed QVERIFY returns from End only, but the failure is still recorded
    // against the running test.
    QVERIFY(list);
    switch (ending) {
    case Ending::OkButton:
        Click(DialogItem(&dialog, kIdOk));
        break;
    case Ending::ReturnKey:
        QTest::keyClick(&dialog, Qt::Key_Return);
        break;
    case Ending::DoubleClickItem:
        DoubleClick(list->viewport(), list->visualItemRect(list->item(row)).center());
        break;
    case Ending::DoubleClickBeside: {
        // This point is four pixels in from the viewport's bottom-right corner. The next line
        // checks that no item lies there, so the double click lands on empty space rather than on
        // a row.
        const QPoint beside = list->viewport()->rect().bottomRight() - QPoint(4, 4);
        QVERIFY(!list->itemAt(beside));
        DoubleClick(list->viewport(), beside);
        break;
    }
    case Ending::CancelButton:
        Click(DialogItem(&dialog, kIdCancel));
        break;
    case Ending::EscapeKey:
        QTest::keyClick(&dialog, Qt::Key_Escape);
        break;
    case Ending::CloseBox:
        // Closing the window this way stands for the close box, and the data expects it to reject
        // the dialog.
        dialog.close();
        break;
    }
}

} // namespace

// Registers Ending as a metatype so that QTest::addColumn<Ending> and QFETCH can carry it.
Q_DECLARE_METATYPE(Ending)

class ProductDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Every test needs the program module, so it is installed once before the first test and
    // released after the last.
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void eachEndingChoosesItsFamily_data();
    void eachEndingChoosesItsFamily();
    void showsTheFamiliesWithTheirTexts();
    void picturesAreTransparentWhereMagenta();
};

void ProductDialogTest::eachEndingChoosesItsFamily_data()
{
    QTest::addColumn<int>("selectedBefore"); // -1: nothing selected
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("doubleClickedRow");
    QTest::addColumn<int>("result");
    QTest::addColumn<ChipFamilyTag>("family");

    // Row 0 (KV2206/KV2208) maps to kChipFamily2208 and row 1 (KV2301) to kChipFamilyQrt1,
    // matching the item texts checked in showsTheFamiliesWithTheirTexts.
    QTest::newRow("OK with KV2206/KV2208") << 0 << Ending::OkButton << -1 << int(QDialog::Accepted) << kChipFamily2208;
    QTest::newRow("OK with KV2301") << 1 << Ending::OkButton << -1 << int(QDialog::Accepted) << kChipFamilyQrt1;
    QTest::newRow("Return with KV2301") << 1 << Ending::ReturnKey << -1 << int(QDialog::Accepted) << kChipFamilyQrt1;
    // The preselected row differs from the double-clicked one, so the family that results can only
    // come from the double click.
    QTest::newRow("double click on KV2206/KV2208")
        << 1 << Ending::DoubleClickItem << 0 << int(QDialog::Accepted) << kChipFamily2208;
    QTest::newRow("double click on KV2301")
        << 0 << Ending::DoubleClickItem << 1 << int(QDialog::Accepted) << kChipFamilyQrt1;
    // OK without a selection ends the chooser all the same, with the family unset
    QTest::newRow("OK without a selection")
        << -1 << Ending::OkButton << -1 << int(QDialog::Accepted) << kChipFamilyUnset;
    QTest::newRow("double click beside the items")
        << -1 << Ending::DoubleClickBeside << -1 << int(QDialog::Accepted) << kChipFamilyUnset;
    // A selection exists when Cancel is pressed, yet the family stays unset: only an accepting
    // ending stores the choice.
    QTest::newRow("Cancel with KV2301")
        << 1 << Ending::CancelButton << -1 << int(QDialog::Rejected) << kChipFamilyUnset;
    QTest::newRow("Escape with KV2206/KV2208")
        << 0 << Ending::EscapeKey << -1 << int(QDialog::Rejected) << kChipFamilyUnset;
    QTest::newRow("close box with KV2301") << 1 << Ending::CloseBox << -1 << int(QDialog::Rejected) << kChipFamilyUnset;
}

void ProductDialogTest::eachEndingChoosesItsFamily()
{
    QFETCH(int, selectedBefore);
    QFETCH(Ending, ending);
    QFETCH(int, doubleClickedRow);
    QFETCH(int, result);
    QFETCH(ChipFamilyTag, family);

    ZelproSettings settings;
    ProductDialog dialog(settings);
    const int ended = ExecWith(dialog, [&] {
        SelectRow(ListOf(dialog), selectedBefore);
        End(dialog, ending, doubleClickedRow);
    });
    QCOMPARE(ended, result);
    // The dialog writes its choice into the settings object given to its constructor, so the
    // outcome is read from there.
    QCOMPARE(settings.ChipFamily, family);
}

void ProductDialogTest::showsTheFamiliesWithTheirTexts()
{
    ZelproSettings settings;
    ProductDialog dialog(settings);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Choose Chip Family"));
    auto* caption = qobject_cast<QLabel*>(DialogItem(&dialog, 3083));
    QVERIFY(caption);
    QCOMPARE(caption->text(), QStringLiteral("Please choose the chip family of the devices:"));
    QCOMPARE(caption->font().weight(), QFont::Bold);
    QCOMPARE(DialogItem(&dialog, kIdOk)->font().weight(), QFont::Normal);

    QListWidget* list = ListOf(dialog);
    QVERIFY(list);
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QStringLiteral("KV2206/KV2208"));
    QCOMPARE(list->item(1)->text(), QStringLiteral("KV2301"));
    QCOMPARE(list->iconSize(), QSize(64, 64));
    // Nothing is preselected when the chooser opens, which is why OK pressed at once yields an
    // unset family.
    QVERIFY(list->selectedItems().isEmpty());
}

// Item 0 shows bitmap 125, item 1 bitmap 124: every magenta pixel of the bitmap is
// transparent in the item's picture, every other pixel opaque and unchanged; and
// no magenta shows anywhere on the chooser.
void ProductDialogTest::picturesAreTransparentWhereMagenta()
{
    ZelproSettings settings;
    ProductDialog dialog(settings);
    QListWidget* list = ListOf(dialog);
    QVERIFY(list);
    const QRgb magenta = qRgb(255, 0, 255);
    const std::pair<int, int> rowsAndBitmaps[] = {{0, 125}, {1, 124}};
    for (const auto& [row, bitmapId] : rowsAndBitmaps) {
        // RGB32 makes every bitmap pixel opaque (alpha 255). An opaque shown pixel must therefore
        // equal the source as a whole QRgb, alpha included.
        const QImage bitmap = CurrentResourceModule()->Bitmap(bitmapId).convertToFormat(QImage::Format_RGB32);
        const QImage picture =
            list->item(row)->icon().pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32);
        // This size check keeps the 64×64 pixel loop inside the picture.
        QCOMPARE(picture.size(), QSize(64, 64));
        int transparent = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const QRgb source = bitmap.pixel(x, y);
                const QRgb shown = picture.pixel(x, y);
                if (source == magenta) {
                    QCOMPARE(qAlpha(shown), 0);
                    ++transparent;
                } else {
                    QCOMPARE(qAlpha(shown), 255);
                    QCOMPARE(shown, source);
                }
            }
        // Guards against a bitmap with no magenta, for which the per-pixel checks would pass
        // without testing any transparency.
        QVERIFY2(transparent > 0, "the bitmap has magenta surroundings to hide");
    }

    // Waits until the window is exposed so that grab() renders the laid-out chooser with its
    // pictures.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Converting to RGB32 drops alpha. Transparent picture pixels then show the background beneath
    // them, and any exact magenta that remains means the key colour was left visible.
    const QImage shown = dialog.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            QVERIFY2(shown.pixel(x, y) != magenta, qPrintable(QStringLiteral("magenta at %1,%2").arg(x).arg(y)));
}

ZELPRO_DIALOG_TEST_MAIN(ProductDialogTest)
#include "product_dialog_test.moc"

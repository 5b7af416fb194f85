/*
 * Drives CListCtrlCl on the offscreen screen and checks what it draws by reading pixels: the
 * header's bottom-up gradient and separators, each cell's colour, weight and size, selection, and
 * literal ampersands. ShownList builds a four-column list shaped like the Testing page and shows
 * it. It hands out grabbed viewport images and cell rectangles in the same coordinates, which the
 * ink helpers compare against the background. Further tests check the per-cell style records, a
 * ListReporter fed from a worker thread, and the fallback font face.
 */
#include "ui/controls/list_ctrl_cl.h"
#include "ui/controls/list_reporter.h"
#include "ui/controls/gdi_look.h"

#include "pixel_checks.h"

#include <QAbstractItemModel>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QTest>
#include <QThread>

#include <thread>
#include <vector>

using namespace zelpro;
using namespace zelpro::test;

namespace {

// The low byte is red: the tests expect kRed to draw as QColor(255, 0, 0) and kGreen as QColor(0,
// 255, 0).
constexpr uint32_t kGreen = 0x0000FF00;    // a pass
constexpr uint32_t kRed = 0x000000FF;      // a failure
constexpr uint32_t kOrange = 0x0000A5FF;   // 32 GiB capacity, RGB(0xFF, 0xA5, 0x00)

// The list as the Testing page lays it out, shown on the offscreen screen.
struct ShownList {
    CListCtrlCl list;
    // Columns are 50, 80, 80 and 70 pixels wide, so column 0 spans x 0..50 and column 1 spans
    // 50..130. The header tests rely on these edges.
    explicit ShownList(int rows)
    {
        list.InsertColumn(0, "Port", 50);
        list.InsertColumn(1, "Status", 80);
        list.InsertColumn(2, "VID", 80);
        list.InsertColumn(3, "Capacity", 70);
        for (int row = 0; row < rows; ++row)
            list.InsertItem(row, QString::number(row + 1));
        list.SetRowHeight(28);
        list.resize(400, 250);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
    }
    // Converted to RGB32 so that pixel colours compare without an alpha channel.
    QImage Cells() const { return list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    // visualRect is in viewport coordinates, the same ones as the grabbed viewport image from
    // Cells.
    QRect Cell(int row, int column) const { return list.visualRect(list.model()->index(row, column)); }
    QColor Background() const { return list.palette().color(QPalette::Base); }
};

// Worker-side reporter: the page's half is not under test here.
class TestReporter final : public ListReporter {
public:
    using ListReporter::ListReporter;
    void ShowScanProgress(bool) override {}
    void SetScanProgress(int) override {}
    void SetThreadCountChoices(int) override {}
    void SetPassTotalText(const QString&) override {}
    // Runs the callback at once, since no page is here to finish a run.
    void FinishRun(std::function<void()> clearRunning) override { clearRunning(); }
};

// The colour of line `k` above a header's bottom, computed independently.
QColor ExpectedGradient(int red, int green, int blue, int step, int k)
{
    // Each channel drops by step per line up from the bottom and stops at 0. Default blue at k =
    // 22 gives 171 - 176 -> 0, 199 - 176 = 23 and 235 - 176 = 59, the QColor(0, 23, 59) checked
    // below. Red 20 with step 9 gives 20, 11, 2, then 0 from k = 3 on.
    const auto channel = [&](int base) { return std::max(base - step * k, 0); };
    return QColor(channel(red), channel(green), channel(blue));
}

} // namespace

class ListCtrlClTest : public QObject {
    Q_OBJECT
private slots:
    void headerGradientRunsBottomToTopAndClampsAtZero_data();
    void headerGradientRunsBottomToTopAndClampsAtZero();
    void headerSeparatorsAndAlignment();
    void styledCellsDrawInTheirColourAndWeight();
    void resetStyleDrawsExactlyLikeAnUnstyledCell();
    void selectedRowKeepsTheStyleColour();
    void ampersandIsDrawnLiterally();
    void cellStyleRecordsOnePerCell();
    void reporterAppliesWorkerCallsInOrderOnTheGuiThread();
    void listFaceIsAnInstalledCjkSansFace();
};

void ListCtrlClTest::headerGradientRunsBottomToTopAndClampsAtZero_data()
{
    QTest::addColumn<int>("red");
    QTest::addColumn<int>("green");
    QTest::addColumn<int>("blue");
    QTest::addColumn<int>("step");
    QTest::newRow("default blue") << 171 << 199 << 235 << 8;
    QTest::newRow("testing page white") << 255 << 255 << 255 << 2;
    QTest::newRow("red clamps after two lines") << 20 << 200 << 100 << 9;
}

void ListCtrlClTest::headerGradientRunsBottomToTopAndClampsAtZero()
{
    QFETCH(int, red);
    QFETCH(int, green);
    QFETCH(int, blue);
    QFETCH(int, step);
    ShownList shown(1);
    CHeaderCtrlCl* header = shown.list.GetHeaderCtrl();
    // Setters are called only for non-default rows, so the default row checks the header's own
    // initial colour and step.
    if (red != 171)
        header->SetBaseColour(red, green, blue);
    if (step != 8)
        header->SetGradientStep(step);
    // A tall header shows many steps of the gradient.
    QFont tall = header->font();
    tall.setPixelSize(30);
    header->setFont(tall);
    // Waits for the header to re-lay out at the larger font before grabbing it.
    QTRY_VERIFY(header->height() > 30);
    const QImage image = header->viewport()->grab().toImage();
    const int bottom = image.height();

    // Inside column 0 right of its short heading, and right of the last column.
    const int lastRight = header->sectionViewportPosition(3) + header->sectionSize(3);
    // x = 45 lies in column 0 past its short heading. The second x lies past all columns, so the
    // gradient must also fill the empty header area.
    for (int x : {45, lastRight + 10}) {
        // The bottom line is the separator; the gradient starts above it.
        for (int y = bottom - 2; y >= 0; --y) {
            // The bottom image row is k = 0 and holds the separator, so the first gradient line
            // checked, at bottom - 2, is k = 1.
            const int k = bottom - 1 - y;
            QCOMPARE(image.pixelColor(x, y), ExpectedGradient(red, green, blue, step, k));
        }
        QCOMPARE(image.pixelColor(x, bottom - 1), QColor(183, 183, 183));
    }
    // A fixed colour is checked only for the default row, as a cross-check of ExpectedGradient
    // itself.
    if (red == 171)
        QCOMPARE(image.pixelColor(lastRight + 10, bottom - 1 - 22), QColor(0, 23, 59));
}

void ListCtrlClTest::headerSeparatorsAndAlignment()
{
    ShownList shown(1);
    CHeaderCtrlCl* header = shown.list.GetHeaderCtrl();
    // One character per column. "0200" sets column 1 apart from the others, and the test comments
    // below call that right-aligned.
    QCOMPARE(header->Alignment(), QString("0000"));
    header->SetAlignment("0200");
    const QImage image = header->viewport()->grab().toImage();
    const int middle = image.height() / 2 + 2;
    const QColor grey(183, 183, 183);

    // Left-aligned column 0 (0..50): grey at 49, white at 50.
    QCOMPARE(image.pixelColor(49, middle), grey);
    QCOMPARE(image.pixelColor(50, middle), QColor(Qt::white));
    // Right-aligned column 1 (50..130): both lines 3 pixels further left.
    QCOMPARE(image.pixelColor(126, middle), grey);
    QCOMPARE(image.pixelColor(127, middle), QColor(Qt::white));
    QVERIFY(image.pixelColor(129, middle) != grey);

    // Heading ink: "Port" hugs the left of column 0, "Status" the right of column 1.
    const auto inkOf = [&](QRect area) {
        QRect ink;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (image.pixelColor(x, y) != ExpectedGradient(171, 199, 235, 8, image.height() - 1 - y))
                    ink |= QRect(x, y, 1, 1);
        return ink;
    };
    // The scanned areas stop short of the separators at 49 and 126..127, so only heading text is
    // measured.
    const QRect port = inkOf(QRect(1, 0, 47, image.height() - 1));
    const QRect status = inkOf(QRect(51, 0, 74, image.height() - 1));
    QVERIFY(!port.isNull() && !status.isNull());
    QVERIFY2(port.left() <= 6, qPrintable(QString::number(port.left())));
    // "Status" must reach x >= 118, and its gap to the column's right edge must be smaller than
    // its gap to the left edge.
    QVERIFY2(status.right() >= 118 && 130 - status.right() < status.left() - 50,
             qPrintable(QString("%1..%2").arg(status.left()).arg(status.right())));
}

void ListCtrlClTest::styledCellsDrawInTheirColourAndWeight()
{
    ShownList shown(3);
    CListCtrlCl& list = shown.list;
    // Arguments after the cell are colour, bold and a font-size delta. Row 2 repeats the green
    // text unbolded to compare weight.
    list.SetCellStyle(0, 1, kGreen, true, -4);
    list.SetItemText(0, 1, "Pass");
    list.SetCellStyle(1, 1, kRed, true, -4);
    list.SetItemText(1, 1, "Fail");
    list.SetCellStyle(0, 3, kOrange, false, 0);
    list.SetItemText(0, 3, "29.30 G");
    list.SetCellStyle(2, 1, kGreen, false, -4); // the same green, not bold
    list.SetItemText(2, 1, "Pass");
    list.SetItemText(2, 2, "Pass");            // no style: black, 12 pixels
    const QImage image = shown.Cells();
    const QColor background = shown.Background();

    const struct {
        int row, column;
        QColor colour;
    } cells[] = {{0, 1, QColor(0, 255, 0)}, {1, 1, QColor(255, 0, 0)}, {0, 3, QColor(255, 165, 0)},
                 {2, 2, QColor(0, 0, 0)}};
    for (const auto& cell : cells) {
        const QRect area = shown.Cell(cell.row, cell.column);
        QVERIFY(InkCount(image, area, background) > 0);
        // A distance of up to 40 allows for antialiased edge pixels around the dominant colour.
        QVERIFY2(ColourDistance(MostInked(image, area, background), cell.colour) <= 40,
                 qPrintable(MostInked(image, area, background).name() + " in " +
                            QString("%1,%2").arg(cell.row).arg(cell.column)));
    }
    // Bold has more ink than the same text, colour and size in normal weight.
    QVERIFY(InkCount(image, shown.Cell(0, 1), background) > InkCount(image, shown.Cell(2, 1), background));
    // Delta -4 draws smaller than the 12-pixel default.
    QVERIFY(InkBounds(image, shown.Cell(2, 1), background).height() <
            InkBounds(image, shown.Cell(2, 2), background).height());
}

void ListCtrlClTest::resetStyleDrawsExactlyLikeAnUnstyledCell()
{
    ShownList shown(2);
    CListCtrlCl& list = shown.list;
    list.SetCellStyle(1, 1, kRed, true, 6);
    list.SetItemText(1, 1, "Ready");
    list.SetItemText(1, 2, "Ready");
    const QImage before = shown.Cells();
    // Confirms that the style made a visible difference before it is reset, so the later equality
    // is meaningful.
    QVERIFY(before.copy(shown.Cell(1, 1)) != before.copy(shown.Cell(1, 2)));

    // Colour 0, not bold and delta 0 is the reset.
    list.SetCellStyle(1, 1, 0, false, 0);
    const QImage after = shown.Cells();
    // Columns 1 and 2 have the same width and alignment.
    QCOMPARE(after.copy(shown.Cell(1, 1)), after.copy(shown.Cell(1, 2)));
}

void ListCtrlClTest::selectedRowKeepsTheStyleColour()
{
    ShownList shown(2);
    CListCtrlCl& list = shown.list;
    list.SetCellStyle(0, 1, kGreen, true, 0);
    list.SetItemText(0, 1, "Pass");
    list.SetItemText(0, 2, "Pass");
    list.selectRow(0);
    const QImage image = shown.Cells();
    const QColor highlight = list.palette().color(QPalette::Highlight);
    const QRect cell = shown.Cell(0, 1);
    // The inner bottom-right pixel shows the cell's background. Ink is then measured against the
    // highlight colour rather than the list's base colour.
    QCOMPARE(image.pixelColor(cell.right() - 1, cell.bottom() - 1), highlight);
    QVERIFY(InkCount(image, cell, highlight) > 0);
    QVERIFY(ColourDistance(MostInked(image, cell, highlight), QColor(0, 255, 0)) <= 40);
    QVERIFY(ColourDistance(MostInked(image, shown.Cell(0, 2), highlight), QColor(0, 0, 0)) <= 40);
    // The unselected row keeps the list's background.
    const QRect other = shown.Cell(1, 1);
    QCOMPARE(image.pixelColor(other.right() - 1, other.bottom() - 1), shown.Background());
}

void ListCtrlClTest::ampersandIsDrawnLiterally()
{
    ShownList shown(1);
    // The text goes into column 2, which has no style, so the reference below can draw it in plain
    // black.
    shown.list.SetItemText(0, 2, "R&D");
    const QImage image = shown.Cells();
    const QColor background = shown.Background();
    const QRect cellInk = InkBounds(image, shown.Cell(0, 2), background);
    QVERIFY(!cellInk.isNull());

    // The same text drawn plainly with the cell's font.
    const auto plain = [&](const QString& text) {
        // The reference is drawn with QPainter::drawText given no mnemonic flag, which paints '&'
        // as a character. The cell's ink must match it exactly.
        QImage reference(200, 60, QImage::Format_RGB32);
        reference.fill(background);
        QPainter painter(&reference);
        painter.setFont(shown.list.CellFont(0, 2));
        painter.setPen(Qt::black);
        painter.drawText(QPoint(10, 40), text);
        painter.end();
        return reference.copy(InkBounds(reference, reference.rect(), background));
    };
    QCOMPARE(image.copy(cellInk), plain("R&D"));
    // Proves the comparison can tell the two texts apart.
    QVERIFY(image.copy(cellInk) != plain("RD"));
}

void ListCtrlClTest::cellStyleRecordsOnePerCell()
{
    CListCtrlCl list;
    list.InsertColumn(0, "Port", 50);
    list.InsertColumn(1, "Status", 80);
    list.InsertItem(0, "1");
    QVERIFY(!list.GetCellStyle(0, 1));

    // A second style on the same cell replaces the first. Its fontHeight is 12 - 4 = 8, with the
    // default base height shown as 12.
    list.SetCellStyle(0, 1, kRed, false, 2);
    list.SetCellStyle(0, 1, kGreen, true, -4);
    const auto style = list.GetCellStyle(0, 1);
    QVERIFY(style);
    QCOMPARE(*style, (CListCtrlCl::CellStyle{0, 1, kGreen, true, 8, 0}));

    // Outside the list nothing is kept; rows dropped take their styles along.
    list.SetCellStyle(5, 1, kRed, true, 0);
    list.SetCellStyle(0, 7, kRed, true, 0);
    QVERIFY(!list.GetCellStyle(5, 1));
    QVERIFY(!list.GetCellStyle(0, 7));
    // Writing to a missing column fails.
    QVERIFY(!list.SetItemText(0, 2, "x"));
    list.DeleteAllItems();
    list.InsertItem(0, "1");
    // After DeleteAllItems, a reinserted row 0 starts without the old row's style.
    QVERIFY(!list.GetCellStyle(0, 1));

    // The base font counts from when the style is set.
    list.SetBaseFont(-16, 0);
    list.SetCellStyle(0, 1, 0, false, 2);
    // A delta of 2 on a base height of -16 gives -14. The height is worked out when the style is
    // set, not when the cell is drawn.
    QCOMPARE(list.GetCellStyle(0, 1)->fontHeight, -14);
}

void ListCtrlClTest::reporterAppliesWorkerCallsInOrderOnTheGuiThread()
{
    CListCtrlCl list;
    for (int column = 0; column < kListColumnCount; ++column)
        list.InsertColumn(column, QString::number(column), 40);
    TestReporter reporter(list);

    std::vector<QString> seen;
    bool offThread = false;
    // A direct connection runs the lambda on whichever thread emits, so any change made from the
    // worker would set offThread.
    connect(list.model(), &QAbstractItemModel::dataChanged, this,
            [&](const QModelIndex& from, const QModelIndex&, const QList<int>& roles) {
                offThread |= QThread::currentThread() != list.thread();
                if (roles.contains(Qt::DisplayRole) && from.column() == kColumnStatus)
                    seen.push_back(from.data().toString());
            },
            Qt::DirectConnection);

    constexpr int kCalls = 400;
    // The worker cycles 400 text and style calls over rows 0..2, then resets row 2's style and
    // writes one serial text.
    std::thread worker([&] {
        reporter.ResetRows(3);
        for (int i = 0; i < kCalls; ++i) {
            reporter.SetCellStyle(i % 3, kColumnStatus, CellStyle{kRed, true, -4});
            reporter.SetCellText(i % 3, kColumnStatus, QString::number(i));
        }
        reporter.SetCellStyle(2, kColumnStatus, CellStyle{});
        reporter.SetCellText(1, kColumnSerial, "from the worker");
    });
    worker.join();
    // Nothing reached the list while the worker ran.
    QCOMPARE(list.GetItemCount(), 0);

    // A call made on the GUI thread afterwards lands after the worker's.
    reporter.SetCellText(1, kColumnSerial, "from the page");
    // Even a call from the GUI thread is queued behind the worker's, so the text is not there yet.
    // QTRY_COMPARE then spins the event loop until it arrives.
    QCOMPARE(list.GetItemText(1, kColumnSerial), QString());
    QTRY_COMPARE(list.GetItemText(1, kColumnSerial), QString("from the page"));

    QVERIFY(!offThread);
    // Each SetCellText gives exactly one Status display change, in the worker's order 0..399.
    QCOMPARE(int(seen.size()), kCalls);
    for (int i = 0; i < kCalls; ++i)
        QCOMPARE(seen[size_t(i)], QString::number(i));
    QCOMPARE(list.GetItemCount(), 3);
    QCOMPARE(list.GetItemText(0, kColumnPort), QString("1"));
    QCOMPARE(list.GetItemText(2, kColumnPort), QString("3"));
    QCOMPARE(list.GetCellStyle(1, kColumnStatus)->textColour, kRed);
    // CellStyle{} applied through the reporter leaves colour 0, normal weight and the default
    // height 12.
    QCOMPARE(*list.GetCellStyle(2, kColumnStatus), (CListCtrlCl::CellStyle{2, kColumnStatus, 0, false, 12, 0}));
}

// Without SimSun the list must not fall back to a serif face: the setup's CJK
// sans face draws both Latin and Chinese texts.
void ListCtrlClTest::listFaceIsAnInstalledCjkSansFace()
{
    QStringList substitutes;
    for (const char* face : kListFontSubstitutes)
        substitutes << QString::fromLatin1(face);
    const bool simSunInstalled = QFontDatabase::families().contains(QString::fromLatin1(kListFontFace));
    if (simSunInstalled)
        QSKIP("SimSun itself is installed here");

    ShownList shown(2);
    // 0x0000FF is kRed. Styled and bold, the cell must still resolve to a substitute face.
    shown.list.SetCellStyle(1, 1, 0x0000FF, true, -4);
    const QFont fonts[] = {shown.list.CellFont(0, 1), shown.list.CellFont(1, 1),
                           MakePixelFont(QString::fromLatin1(kListFontFace), 12, 0, false)};
    for (const QFont& font : fonts) {
        const QString family = QFontInfo(font).family();
        QVERIFY2(substitutes.contains(family), qPrintable(family));
        // Each font must cover both the CJK character U+4E2D and Latin 'P', so one face draws
        // mixed texts.
        QVERIFY(QFontMetrics(font).inFontUcs4(0x4E2D)); // 中
        QVERIFY(QFontMetrics(font).inFontUcs4(u'P'));
    }
}

QTEST_MAIN(ListCtrlClTest)
#include "list_ctrl_cl_test.moc"

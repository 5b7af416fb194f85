// The expert window: the rows of each family, each edit bound to the word its
// label names (the KV2208 rows 70-74 included), what OK writes with and without
// "Use Expert Setting", the window before any load and for an unknown family, the
// typed hex values, the scroll of the rows, Enter and Escape, and the chip page
// stored first (or the window refused) when it opens.

#include "editor_page_support.h"

#include "image/image_document.h"
#include "ui/pages/expert_dialog.h"
#include "ui/pages/identity_fields.h"
#include "util/text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>

using namespace zelpro;
using namespace zelpro::testing_support;

namespace {

// A family for which ExpertRowsFor has no rows, as the "unknown family" data row checks; the
// unknown-family test puts it into a loaded image.
constexpr uint32_t kOtherFamily = 0x12345678;

// Finds the "Use Expert Setting" box by its dialog id. Each test clicks it through here, because
// clicking is how the operator sets the flag.
QAbstractButton* UseExpertBox(ExpertFrameDlg& frame)
{
    return qobject_cast<QAbstractButton*>(DialogItem(&frame, ExpertFrameDlg::kUseExpertCheck));
}

// Reads the row's label through its "text" property, so it works whatever widget class the label
// is. Labels are numbered from kFirstExpertLabel, one id per row, and edits likewise from
// kFirstExpertEdit.
QString RowLabel(ExpertFrameDlg& frame, int row)
{
    return DialogItem(frame.Page(), kFirstExpertLabel + row)->property("text").toString();
}

// A row counts as shown when neither its label nor its edit is hidden. isHidden is used rather
// than isVisible so the answer holds while the frame itself is never shown, as in most tests here.
bool RowShown(ExpertFrameDlg& frame, int row)
{
    return !DialogItem(frame.Page(), kFirstExpertLabel + row)->isHidden()
           && !DialogItem(frame.Page(), kFirstExpertEdit + row)->isHidden();
}

// Sends a vertical wheel turn of `notch` eighths of a degree (120 is one notch; negative turns
// towards the operator) at point (5, 5) of the target. It goes straight to the widget, so the
// pointer need not be over it.
void Wheel(QWidget* target, int notch)
{
    const QPointF at(5, 5);
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
}

// The KV2208 sample made into an image of the newer generation (major version 3,
// layout base 0x30089), with a value of its own in each word the test looks at.
QString NewerGenerationImage(const QString& folder)
{
    // Goes through the same read-and-parse path as the program. An empty path tells the caller
    // that something failed.
    std::optional<FirmwareImage> image = ReadBackImage(SampleImage("kv2208-sample.img"));
    if (!image)
        return QString();
    ParameterMap& words = image->parameters;
    // Only the major version changes: its top byte becomes 3. The values the sample keeps at
    // offsets 4 and 5 of the old layout are then carried to the same offsets of the new layout.
    words[kParamKeyVersion] = 0x03000000;
    words[kParamBaseKey2208NewGeneration + 4] = words[kParamBaseKey2208 + 4];
    words[kParamBaseKey2208NewGeneration + 5] = words[kParamBaseKey2208 + 5];
    // Each value equals the low byte of its key, so the text of an edit names the word it read.
    // The base 0x30089 is row 0; 0x300CE is base + 69, row 69's word; 0x300D0 is base + 71, row
    // 70's word.
    words[0x30089] = 0x89;
    words[0x300CE] = 0xCE;
    words[0x300CF] = 0xCF; // base + 70, which no row names
    words[0x300D0] = 0xD0;
    // Rebuilds the stream from the edited map and writes it into the test's folder. Any failure
    // gives the empty path.
    const std::optional<std::vector<uint8_t>> stream = BuildImageStream(*image, nullptr);
    const QString path = folder + QStringLiteral("/newer.img");
    return stream && WriteImageFile(path, *stream, nullptr) ? path : QString();
}

} // namespace

class ExpertDialogTest : public QObject {
    Q_OBJECT
private slots:
    // The program's resource module is installed once for all the tests and released after the
    // last one.
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void rowsOfEachFamily_data();
    void rowsOfEachFamily();
    void opensWithTheImagesWords();
    void okWithoutTheBoxWritesNothing();
    void okWithTheBoxWritesEachRowsOwnWord();
    void newerGenerationRows();
    void cardRowsPastTheLayoutKeepTheirText();
    void beforeAnyLoad();
    void unknownFamilyShowsNoRow();
    void typedValuesTakeEightHexDigits();
    void rowsScroll();
    void enterNeverClosesEscapeWritesNothing();
    void openingStoresTheChipPageFirstOrIsRefused();
};

// Each data row gives a family, the newer-generation flag, the number of rows expected, one row to
// look at, that row's label and its zeroWhenAbsent. A row of -1 checks only the count. Each label
// begins with its key in ten characters, which the test parses.
void ExpertDialogTest::rowsOfEachFamily_data()
{
    QTest::addColumn<uint>("family");
    QTest::addColumn<bool>("newer");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("zeroWhenAbsent");

    // Family 0 gets the 48 rows of the old layout, and the newer flag changes nothing for it.
    const uint base = 0, bridge = uint(kChipFamily2208), card = uint(kChipFamilyQrt1);
    QTest::newRow("old layout, first") << base << false << 48 << 0 << "0x00030072 [u2_buf_size u3_buf_size]" << true;
    QTest::newRow("old layout, last") << base << false << 48 << 47 << "0x000300A1 [RX EQ]" << true;
    QTest::newRow("KV2208, row 69") << bridge << false << 75 << 69 << "0x000300BA [mode power adapter led 3-2]"
                                    << true;
    // Row 69 is 0x300BA (0x30075 + 69), but row 70 is 0x300BC, not 0x300BB. From row 70 on, each
    // row's key is its index plus 72 rather than 71 past the base, so row 74 lands on 0x300C0.
    QTest::newRow("KV2208, row 70: its own key") << bridge << false << 75 << 70
                                                 << "0x000300BC [mode power adapter led 5-4]" << true;
    QTest::newRow("KV2208, row 74") << bridge << false << 75 << 74 << "0x000300C0 [uasp option]" << true;
    QTest::newRow("KV2208 newer, first") << bridge << true << 75 << 0 << "0x00030089 [u2_buf_size u3_buf_size]"
                                         << true;
    QTest::newRow("KV2208 newer, row 70") << bridge << true << 75 << 70 << "0x000300D0 [mode power adapter led 5-4]"
                                          << true;
    QTest::newRow("newer flag on the old layout") << base << true << 48 << 0
                                                  << "0x00030072 [u2_buf_size u3_buf_size]" << true;
    // The card rows jump from 0x301EF to 0x301FA between rows 58 and 59. From row 59 on, an absent
    // word is not shown as zero.
    QTest::newRow("card, row 58") << card << false << 85 << 58 << "0x000301EF [gpio 10-7]" << true;
    QTest::newRow("card, row 59") << card << false << 85 << 59 << "0x000301FA [QRT1 option]" << false;
    QTest::newRow("card, last") << card << false << 85 << 84 << "0x00030213 [Password]" << false;
    QTest::newRow("unknown family") << uint(kOtherFamily) << false << 0 << -1 << "" << true;
}

void ExpertDialogTest::rowsOfEachFamily()
{
    QFETCH(uint, family);
    QFETCH(bool, newer);
    QFETCH(int, count);
    QFETCH(int, row);
    QFETCH(QString, label);
    QFETCH(bool, zeroWhenAbsent);

    const std::vector<ExpertRow> rows = ExpertRowsFor(family, newer);
    QCOMPARE(int(rows.size()), count);
    // Each row's index must equal its position, because the frame finds a row's edit by that
    // index.
    for (int i = 0; i < count; ++i)
        QCOMPARE(rows[size_t(i)].index, i);
    if (row < 0)
        return;
    QCOMPARE(rows[size_t(row)].label, label);
    // The key must agree with the hex number its label starts with.
    QCOMPARE(rows[size_t(row)].key, label.left(10).toUInt(nullptr, 16));
    QCOMPARE(rows[size_t(row)].zeroWhenAbsent, zeroWhenAbsent);
}

void ExpertDialogTest::opensWithTheImagesWords()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    ParameterMap& words = pages.setting->Image().parameters;
    // Row 74's word is absent and its row has zeroWhenAbsent, so its edit shows "0".
    words.erase(0x300C0); // row 74's word, absent
    words[0x300BC] = 0xBC;
    ExpertFrameDlg frame(*pages.setting, pages.settings);

    QCOMPARE(frame.windowTitle(), QStringLiteral("Expert Setting"));
    QCOMPARE(UseExpertBox(frame)->text(), QStringLiteral("Use Expert Setting"));
    QVERIFY(!UseExpertBox(frame)->isChecked());
    // The rows page sits 20 pixels in from each side, 60 from the top, and leaves 60 at the
    // bottom.
    QCOMPARE(frame.Page()->geometry(), QRect(20, 60, frame.width() - 40, frame.height() - 120));
    QCOMPARE(RowLabel(frame, 0), QStringLiteral("0x00030075 [u2_buf_size u3_buf_size]"));
    // KV2208 has 75 rows. Every row id from 75 up to kExpertRowCount is hidden.
    for (int row = 0; row < kExpertRowCount; ++row)
        QCOMPARE(RowShown(frame, row), row < 75);
    for (const ExpertRow& row : frame.Page()->Rows()) {
        QLineEdit* edit = frame.Page()->RowEdit(row.index);
        const auto word = words.find(row.key);
        // A present word shows as IntToHexString of the word read as signed 32 bits; an absent one
        // shows "0".
        QCOMPARE(edit->text(), word != words.end() ? IntToHexString(int32_t(word->second)) : QStringLiteral("0"));
        QVERIFY(!edit->isEnabled()); // the box is clear
    }
    // 0xBC shows as "BC": upper case, with no leading zeros.
    QCOMPARE(frame.Page()->RowEdit(70)->text(), QStringLiteral("BC"));
    QCOMPARE(frame.Page()->RowEdit(74)->text(), QStringLiteral("0"));
    // Clicking the box enables the edits. This includes row 84, which this family hides.
    UseExpertBox(frame)->click();
    QVERIFY(frame.Page()->RowEdit(0)->isEnabled());
    QVERIFY(frame.Page()->RowEdit(84)->isEnabled());
}

void ExpertDialogTest::okWithoutTheBoxWritesNothing()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    // The log is cleared so that it holds only the calls the OK makes.
    pages.log.clear();
    const FirmwareImage before = pages.setting->Image();
    ExpertFrameDlg frame(*pages.setting, pages.settings);
    // The text is set through the page's edit table with the box clear; the check after OK shows
    // it is not written.
    frame.Page()->Edits().SetText(kFirstExpertEdit, QStringLiteral("FFFF"));
    const int result = ExecWith(frame, [&] { Click(DialogItem(&frame, kIdOk)); });
    QCOMPARE(result, int(QDialog::Accepted));
    QVERIFY(!pages.setting->UseExpert());
    QVERIFY(pages.setting->Image() == before);
    // The chip page is filled again all the same, and enabled.
    QCOMPARE(pages.log, QStringList{QStringLiteral("2208:LoadParameters")});
    QCOMPARE(pages.page2208->enabled, std::optional<bool>(true));
}

void ExpertDialogTest::okWithTheBoxWritesEachRowsOwnWord()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    ParameterMap& words = pages.setting->Image().parameters;
    // 0x300BB lies between rows 69 and 70 and no row names it, so it must keep 0xBB. Row 74's word
    // is removed, and LED word 16 starts at 0.
    words[0x300BB] = 0xBB;
    words[0x300BC] = 0xBC;
    words.erase(0x300C0);
    words[kParamBaseKey2208 + 16] = 0;
    const ParameterMap before = words;
    pages.log.clear();

    ExpertFrameDlg frame(*pages.setting, pages.settings);
    const int result = ExecWith(frame, [&] {
        UseExpertBox(frame)->click();
        // keyClicks appends to the "BC" the edit already shows. The text becomes "BC1234", and the
        // word becomes 0xBC1234.
        QTest::keyClicks(frame.Page()->RowEdit(70), QStringLiteral("1234"));    // 0x300BC
        frame.Page()->RowEdit(3)->clear();                                       // emptied: 0
        // Typed into, yet its absent word stays absent after OK, as checked below.
        QTest::keyClicks(frame.Page()->RowEdit(74), QStringLiteral("55"));      // 0x300C0: absent
        frame.Page()->RowEdit(16)->setText(QStringLiteral("FFFFFFFF"));         // LED word 16
        Click(DialogItem(&frame, kIdOk));
    });
    QCOMPARE(result, int(QDialog::Accepted));
    QVERIFY(pages.setting->UseExpert());
    QCOMPARE(words.at(0x300BC), 0xBC1234u);
    QCOMPARE(words.at(0x300BB), 0xBBu); // the word beside it, which no row names
    QCOMPARE(words.at(kParamBaseKey2208 + 3), 0u);
    QVERIFY(!words.contains(0x300C0));
    QCOMPARE(words.at(kParamBaseKey2208 + 16), 0xFFFFFFFFu);
    // The stored word keeps 0xFFFFFFFF, while the document's LED view of that word reads
    // 0xF1FFFFFF.
    QCOMPARE(pages.setting->Document().diskAccessLedWords()[0][0], 0xF1FFFFFFu);
    // Nothing else changed.
    for (const auto& [key, value] : before)
        if (key != 0x300BC && key != kParamBaseKey2208 + 3 && key != kParamBaseKey2208 + 16)
            QCOMPARE(words.at(key), value);
    // Together with the loop, this shows that no key was added or dropped.
    QCOMPARE(words.size(), before.size());
    // The chip page, reloaded, is disabled, and its save now stores nothing.
    QCOMPARE(pages.page2208->enabled, std::optional<bool>(false));
    const ParameterMap expert = words;
    pages.Save(QStringLiteral("expert.img"));
    QVERIFY(pages.messages.isEmpty());
    QVERIFY(ReadBackImage(pages.Path(QStringLiteral("expert.img")))->parameters == expert);

    // Opened again, the box shows the flag.
    ExpertFrameDlg again(*pages.setting, pages.settings);
    // The flag is kept by the Setting page, so a new window starts checked and enabled.
    QVERIFY(UseExpertBox(again)->isChecked());
    QVERIFY(again.Page()->RowEdit(0)->isEnabled());
}

void ExpertDialogTest::newerGenerationRows()
{
    EditorPages pages;
    // An entry with major version 3 is added to the firmware list for the newer image.
    pages.settings.FwVersions.push_back({8712, 3, 0});
    pages.openChoice = NewerGenerationImage(pages.folder.path());
    QVERIFY(!pages.openChoice.isEmpty());
    pages.setting->OnLoadImage();
    QVERIFY2(pages.setting->Document().isLoaded(), qPrintable(pages.messages.join('\n')));
    // Loading the newer image moves the global base key to the new layout. The rows below are
    // computed from that base.
    QCOMPARE(g_ParamBaseKey, kParamBaseKey2208NewGeneration);

    ExpertFrameDlg frame(*pages.setting, pages.settings);
    QCOMPARE(RowLabel(frame, 0), QStringLiteral("0x00030089 [u2_buf_size u3_buf_size]"));
    QCOMPARE(frame.Page()->RowEdit(0)->text(), QStringLiteral("89"));
    QCOMPARE(RowLabel(frame, 70), QStringLiteral("0x000300D0 [mode power adapter led 5-4]"));
    QCOMPARE(frame.Page()->RowEdit(70)->text(), QStringLiteral("D0"));
    // Row 69 reads base + 69 and row 70 reads base + 71. No row shows "CF", the value of base +
    // 70.
    QCOMPARE(frame.Page()->RowEdit(69)->text(), QStringLiteral("CE"));
    for (const ExpertRow& row : frame.Page()->Rows())
        QVERIFY(frame.Page()->RowEdit(row.index)->text() != QStringLiteral("CF"));
}

void ExpertDialogTest::cardRowsPastTheLayoutKeepTheirText()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2301-sample.img"));
    ParameterMap& words = pages.setting->Image().parameters;
    // Row 60 lies past the layout and has no zeroWhenAbsent, so its absent word shows as an empty
    // edit. Row 57's absent word shows "0".
    words.erase(0x301FB); // row 60
    words.erase(0x301EE); // row 57
    words[0x30213] = 0x13;
    const ParameterMap before = words;
    ExpertFrameDlg frame(*pages.setting, pages.settings);
    // Every row id is shown for the card family.
    for (int row = 0; row < kExpertRowCount; ++row)
        QVERIFY(RowShown(frame, row));
    QCOMPARE(frame.Page()->RowEdit(57)->text(), QStringLiteral("0"));
    QCOMPARE(frame.Page()->RowEdit(60)->text(), QString());
    QCOMPARE(frame.Page()->RowEdit(84)->text(), QStringLiteral("13"));
    QCOMPARE(ExecWith(frame, [&] {
                 UseExpertBox(frame)->click();
                 // Typing into the empty row 60 does not add its word on OK.
                 QTest::keyClicks(frame.Page()->RowEdit(60), QStringLiteral("77"));
                 Click(DialogItem(&frame, kIdOk));
             }),
             int(QDialog::Accepted));
    QVERIFY(!words.contains(0x301FB));
    QVERIFY(!words.contains(0x301EE));
    // Only LED words 16, 17, 20 and 21 are left out of this comparison; every other word keeps its
    // value.
    for (const auto& [key, value] : before)
        if (key != kParamBaseKeyQrt1 + 16 && key != kParamBaseKeyQrt1 + 17 && key != kParamBaseKeyQrt1 + 20
            && key != kParamBaseKeyQrt1 + 21)
            QCOMPARE(words.at(key), value);
}

void ExpertDialogTest::beforeAnyLoad()
{
    EditorPages pages;
    // g_ParamBaseKey is global, and a load in an earlier test can leave the new layout's base in
    // it. This test therefore puts the old base back itself.
    g_ParamBaseKey = kParamBaseKeyOld;
    ExpertFrameDlg frame(*pages.setting, pages.settings);
    for (int row = 0; row < kExpertRowCount; ++row)
        QCOMPARE(RowShown(frame, row), row < 48);
    QCOMPARE(RowLabel(frame, 0), QStringLiteral("0x00030072 [u2_buf_size u3_buf_size]"));
    QCOMPARE(RowLabel(frame, 47), QStringLiteral("0x000300A1 [RX EQ]"));
    for (int row = 0; row < 48; ++row)
        QCOMPARE(frame.Page()->RowEdit(row)->text(), QStringLiteral("0"));
    QCOMPARE(ExecWith(frame, [&] {
                 UseExpertBox(frame)->click();
                 Click(DialogItem(&frame, kIdOk));
             }),
             int(QDialog::Accepted));
    // No word is written; the LED words are read, which adds them with 0.
    const ParameterMap expected{{0x30072 + 16, 0}, {0x30072 + 17, 0}, {0x30072 + 20, 0}, {0x30072 + 21, 0}};
    QVERIFY(pages.setting->Image().parameters == expected);
}

void ExpertDialogTest::unknownFamilyShowsNoRow()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    // The family is changed after the load, so the window meets an image it has no rows for.
    pages.setting->Image().chipFamily = kOtherFamily;
    const ParameterMap before = pages.setting->Image().parameters;
    ExpertFrameDlg frame(*pages.setting, pages.settings);
    QVERIFY(frame.Page()->Rows().empty());
    for (int row = 0; row < kExpertRowCount; ++row)
        QVERIFY(!RowShown(frame, row));
    QCOMPARE(ExecWith(frame, [&] {
                 UseExpertBox(frame)->click();
                 Click(DialogItem(&frame, kIdOk));
             }),
             int(QDialog::Accepted));
    // With no rows, OK with the box checked writes nothing.
    QVERIFY(pages.setting->Image().parameters == before);
}

void ExpertDialogTest::typedValuesTakeEightHexDigits()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    ExpertFrameDlg frame(*pages.setting, pages.settings);
    UseExpertBox(frame)->click();
    QLineEdit* edit = frame.Page()->RowEdit(10);
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("ab"));
    QCOMPARE(edit->text(), QStringLiteral("ab"));
    edit->setCursorPosition(1);
    // G is not a hex digit, so the keystroke is refused and the cursor stays at 1.
    QTest::keyClick(edit, Qt::Key_G);
    QCOMPARE(edit->text(), QStringLiteral("ab"));
    QCOMPARE(edit->cursorPosition(), 1); // back where it was before the keystroke
    edit->setCursorPosition(2);
    QTest::keyClicks(edit, QStringLiteral("cdef01"));
    QCOMPARE(edit->text(), QStringLiteral("abcdef01"));
    // Eight digits is the limit: the ninth is refused and the cursor stays at the end.
    QTest::keyClicks(edit, QStringLiteral("2")); // a ninth digit
    QCOMPARE(edit->text(), QStringLiteral("abcdef01"));
    QCOMPARE(edit->cursorPosition(), 8);
    // The page's edit table records the accepted text per edit id, in the case it was typed.
    QCOMPARE(frame.Page()->Edits().AcceptedTexts().at(kFirstExpertEdit + 10), QStringLiteral("abcdef01"));
}

void ExpertDialogTest::rowsScroll()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2301-sample.img"));
    ExpertFrameDlg frame(*pages.setting, pages.settings);
    // The frame is shown and exposed so the page has its real size, and with it a scroll range.
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    ExpertDialog* page = frame.Page();
    QWidget* firstLabel = DialogItem(page, kFirstExpertLabel);
    const int top = firstLabel->y();
    const int range = page->ScrollRange();
    QVERIFY(range > 100);
    QCOMPARE(range, frame.Page()->ScrollBar()->maximum());

    // A notch towards the operator, over the rows or over the frame: a tenth of the range.
    Wheel(page, -120);
    // A notch moves a tenth of the range, rounded down. With a range of 1000: two notches reach
    // 200, the arrow step reaches 300, one page step (half the range) reaches 800, and a second
    // page step stops at 1000.
    QCOMPARE(page->ScrollPosition(), range / 10);
    Wheel(&frame, -120);
    QCOMPARE(page->ScrollPosition(), 2 * (range / 10));
    QCOMPARE(firstLabel->y(), top - 2 * (range / 10));
    // The bar's arrow and page steps, and its thumb when let go.
    page->ScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QCOMPARE(page->ScrollPosition(), 3 * (range / 10));
    QCOMPARE(page->ScrollBar()->value(), 3 * (range / 10));
    page->ScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    QCOMPARE(page->ScrollPosition(), 3 * (range / 10) + range / 2);
    page->ScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    QCOMPARE(page->ScrollPosition(), range);
    QCOMPARE(firstLabel->y(), top - range);
    // While the thumb is held down, moving it does not scroll the rows; the position is applied
    // only when it is let go.
    page->ScrollBar()->setSliderDown(true);
    page->ScrollBar()->setSliderPosition(range / 4);
    QCOMPARE(page->ScrollPosition(), range); // only when let go
    page->ScrollBar()->setSliderDown(false);
    QCOMPARE(page->ScrollPosition(), range / 4);
    // A notch away from the operator, over the bar itself, scrolls back by the same tenth.
    Wheel(page->ScrollBar(), 120);
    QCOMPARE(page->ScrollPosition(), range / 4 - range / 10);
    QCOMPARE(page->ScrollBar()->value(), page->ScrollPosition());
    QCOMPARE(firstLabel->y(), top - page->ScrollPosition());
    // The bar itself stays.
    QCOMPARE(page->ScrollBar()->geometry().top(), 0);
    QCOMPARE(page->ScrollBar()->geometry().right(), page->width() - 1);
}

void ExpertDialogTest::enterNeverClosesEscapeWritesNothing()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    const FirmwareImage before = pages.setting->Image();
    ExpertFrameDlg frame(*pages.setting, pages.settings);
    bool openAfterEnter = false;
    const int result = ExecWith(frame, [&] {
        UseExpertBox(frame)->click();
        frame.Page()->RowEdit(2)->setText(QStringLiteral("FE"));
        QWidget* ok = DialogItem(&frame, kIdOk);
        // Return and Enter are pressed both in a row edit and on OK itself. Neither closes the
        // frame.
        for (QWidget* target : {static_cast<QWidget*>(frame.Page()->RowEdit(2)), ok}) {
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter);
        }
        openAfterEnter = frame.isVisible();
        // Escape rejects the frame. The edited row and the clicked box are both dropped, so
        // neither the image nor the flag changes.
        QTest::keyClick(frame.Page()->RowEdit(2), Qt::Key_Escape);
    });
    QVERIFY(openAfterEnter);
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(pages.setting->Image() == before);
    QVERIFY(!pages.setting->UseExpert());
}

void ExpertDialogTest::openingStoresTheChipPageFirstOrIsRefused()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    QStringList seenWhenOpen;
    int opened = 0;
    // Queues a zero-delay timer, which runs inside the modal loop that Open starts. It records the
    // log as it stands while the frame is open, then rejects the frame.
    const auto closeWhenOpen = [&] {
        QTimer::singleShot(0, [&] {
            if (auto* frame = qobject_cast<ExpertFrameDlg*>(QApplication::activeModalWidget())) {
                ++opened;
                seenWhenOpen = pages.log;
                frame->reject();
            }
        });
    };

    pages.page2208->refuseParameters = true;
    pages.log.clear();
    const FirmwareImage before = pages.setting->Image();
    closeWhenOpen();
    ExpertFrameDlg::Open(*pages.setting, pages.settings, nullptr);
    QCOMPARE(opened, 0);
    QCOMPARE(pages.messages, QStringList{QStringLiteral("parameters refused")});
    QVERIFY(pages.setting->Image() == before);
    // Runs the first round's timer now, while no frame is open, so that it does nothing. Only the
    // second round's timer then meets the second frame.
    QCoreApplication::processEvents();

    pages.page2208->refuseParameters = false;
    pages.page2208->wordValue = 0x600D;
    pages.log.clear();
    closeWhenOpen();
    ExpertFrameDlg::Open(*pages.setting, pages.settings, nullptr);
    QCOMPARE(opened, 1);
    // The chip page is checked and then saved before the frame opens.
    QCOMPARE(seenWhenOpen, QStringList({QStringLiteral("2208:CheckParameters"), QStringLiteral("2208:SaveParameters")}));
    QCOMPARE(pages.setting->Words()[1], 0x600Du);
}

ZELPRO_DIALOG_TEST_MAIN(ExpertDialogTest)
#include "expert_dialog_test.moc"

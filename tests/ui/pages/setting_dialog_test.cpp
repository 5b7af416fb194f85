// The Setting page: the chip page of the start-up family and of a loaded image,
// loading the sample images and the failures of a load, saving in both file forms
// (read back and the tail checked by an independent CRC), a refused save that
// leaves the image and the file as they were, a file that cannot be written, the
// cancelled file dialogs and Enter on the buttons.

#include "editor_page_support.h"

#include "image/image_document.h"
#include "tests/support/file_size_limit.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>
#include <sys/wait.h>

using namespace zelpro;
using namespace zelpro::testing_support;
using S = SettingDialog;
using zelpro::test::FileSizeLimit;

Q_DECLARE_METATYPE(zelpro::ChipFamilyTag)
Q_DECLARE_METATYPE(zelpro::ChipPage)

class SettingDialogTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void captionsAndPlaceOfTheChipPages();
    void startUpFamilyAndLoadedImageChooseThePage_data();
    void startUpFamilyAndLoadedImageChooseThePage();
    void failedLoads_data();
    void failedLoads();
    void savesInTheFormTheNameSelects_data();
    void savesInTheFormTheNameSelects();
    void refusedSaveLeavesImageAndFileUntouched_data();
    void refusedSaveLeavesImageAndFileUntouched();
    void fileThatCannotBeWrittenKeepsTheOldOneAndSaysSo();
    void cancelledDialogsChangeNothing();
    void enterActsOnlyOnTheButtons();
    void withoutChipPagesTheImageIsSavedAsLoaded();
};

void SettingDialogTest::captionsAndPlaceOfTheChipPages()
{
    EditorPages pages;
    const auto text = [&](int id) { return DialogItem(pages.setting.get(), id)->property("text").toString(); };
    QCOMPARE(text(S::kLoadButton), QStringLiteral("Load Image ..."));
    QCOMPARE(text(S::kSaveButton), QStringLiteral("Save Image ..."));
    QCOMPARE(text(S::kFwNameCaption), QStringLiteral("FW Name"));
    QCOMPARE(text(S::kFwVersionCaption), QStringLiteral("FW Version"));
    QVERIFY(DialogItem(pages.setting.get(), S::kLoadButton)->font().bold());
    // Both chip pages take the place 4 pixels below the save button, 2 from the left.
    const QWidget* save = DialogItem(pages.setting.get(), S::kSaveButton);
    const QRect place(2, save->geometry().bottom() + 1 + 4, 400, 200);
    QCOMPARE(pages.page2208->geometry(), place);
    QCOMPARE(pages.page2301->geometry(), place);
    QCOMPARE(pages.page2208->parentWidget(), pages.setting.get());
    QVERIFY(pages.log.isEmpty());
}

void SettingDialogTest::startUpFamilyAndLoadedImageChooseThePage_data()
{
    QTest::addColumn<ChipFamilyTag>("startFamily");
    QTest::addColumn<QString>("sample");
    QTest::addColumn<ChipPage>("startPage");
    QTest::addColumn<ChipPage>("loadedPage");
    QTest::addColumn<QString>("fwName");
    QTest::addColumn<QString>("fwVersion");
    QTest::addColumn<uint>("baseKey");

    QTest::newRow("QRT1 start, KV2208 image") << kChipFamilyQrt1 << "kv2208-sample.img" << ChipPage::Page2301
                                              << ChipPage::Page2208 << "VX-Linker" << "2.3.0.0" << 0x30075u;
    QTest::newRow("KV2208 start, card image") << kChipFamily2208 << "kv2301-sample.img" << ChipPage::Page2208
                                              << ChipPage::Page2301 << "VX-Dispatcher" << "1.2.0.0" << 0x301B5u;
    QTest::newRow("base start, old-layout image") << kChipFamilyBase << "kv2206-sample.img" << ChipPage::Page2208
                                                  << ChipPage::Page2208 << "VX-Linker" << "1.3.0" << 0x30072u;
}

void SettingDialogTest::startUpFamilyAndLoadedImageChooseThePage()
{
    QFETCH(ChipFamilyTag, startFamily);
    QFETCH(QString, sample);
    QFETCH(ChipPage, startPage);
    QFETCH(ChipPage, loadedPage);
    QFETCH(QString, fwName);
    QFETCH(QString, fwVersion);
    QFETCH(uint, baseKey);

    EditorPages pages(startFamily);
    const auto shown = [&](ChipPage kind) { return !pages.setting->ChipPageOf(kind)->isHidden(); };
    QVERIFY(shown(startPage));
    QVERIFY(!shown(startPage == ChipPage::Page2208 ? ChipPage::Page2301 : ChipPage::Page2208));

    QVERIFY(pages.Load(qPrintable(sample)));
    QVERIFY(shown(loadedPage));
    QVERIFY(!shown(loadedPage == ChipPage::Page2208 ? ChipPage::Page2301 : ChipPage::Page2208));
    QCOMPARE(pages.setting->FamilyPage(), pages.setting->ChipPageOf(loadedPage));
    const QString prefix = loadedPage == ChipPage::Page2301 ? QStringLiteral("2301:") : QStringLiteral("2208:");
    QCOMPARE(pages.log, QStringList({prefix + "LoadUsbDescriptor", prefix + "LoadParameters"}));
    QCOMPARE(pages.SettingText(S::kLoadedPathEdit), SampleImage(qPrintable(sample)));
    QCOMPARE(pages.SettingText(S::kFwNameEdit), fwName);
    QCOMPARE(pages.SettingText(S::kFwVersionEdit), fwVersion);
    QCOMPARE(g_ParamBaseKey, uint32_t(baseKey));
    QVERIFY(pages.messages.isEmpty());
}

void SettingDialogTest::failedLoads_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content"); // written to the test's folder unless empty
    QTest::addColumn<bool>("supported");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("fwName"); // after the failed load

    const QString loadError = QStringLiteral("Load the image file Error!");
    QTest::newRow("missing file") << "missing.img" << QByteArray() << true << loadError << "VX-Dispatcher";
    QTest::newRow("empty file") << "empty.img" << QByteArray(" ") << true << loadError << "VX-Dispatcher";
    QTest::newRow("not an image") << "text.img" << QByteArray("hello") << true << loadError << "VX-Dispatcher";
    QTest::newRow("unsupported firmware")
        << SampleImage("kv2208-sample.img") << QByteArray() << false
        << QStringLiteral("Do not support this version of firmware!") << "VX-Linker";
}

void SettingDialogTest::failedLoads()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, supported);
    QFETCH(QString, message);
    QFETCH(QString, fwName);

    EditorPages pages(kChipFamily2208);
    QVERIFY(pages.Load("kv2301-sample.img"));
    pages.log.clear();
    const FirmwareImage before = pages.setting->Image();
    if (!supported)
        pages.settings.FwVersions = {{8961, 1, 2}};
    const QString path = QFileInfo(file).isAbsolute() ? file : pages.Path(file);
    if (!content.isEmpty())
        QVERIFY(WriteBytes(path, content.trimmed()));

    QVERIFY(!pages.setting->LoadImageFile(path));
    QCOMPARE(pages.messages, QStringList{message});
    QVERIFY(!pages.setting->Document().isLoaded());
    QCOMPARE(pages.SettingText(S::kLoadedPathEdit), QString());
    QCOMPARE(pages.SettingText(S::kFwNameEdit), fwName);
    QCOMPARE(pages.SettingText(S::kFwVersionEdit), QStringLiteral("1.2.0.0"));
    // The chip page is neither switched nor filled.
    QVERIFY(!pages.page2301->isHidden());
    QVERIFY(pages.log.isEmpty());
    if (supported) // a file that does not parse leaves the image as it was
        QVERIFY(pages.setting->Image() == before);

    // Saving now asks for an image first, before any file dialog.
    pages.Save(QStringLiteral("out.img"));
    QCOMPARE(pages.messages.last(), QStringLiteral("Please load an image file first."));
    QCOMPARE(pages.saveDialogs, 0);
    QVERIFY(!QFile::exists(pages.Path(QStringLiteral("out.img"))));
}

void SettingDialogTest::savesInTheFormTheNameSelects_data()
{
    QTest::addColumn<QString>("sample");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fwVersion");

    QTest::newRow("KV2208 as text") << "kv2208-sample.img" << "saved.img" << "2.3.0.0";
    QTest::newRow("KV2208 as bytes") << "kv2208-sample.img" << "saved.bin" << "2.3.0.0";
    QTest::newRow("card as bytes") << "kv2301-sample.img" << "saved.bin" << "1.2.0.0";
    QTest::newRow("old layout as bytes") << "kv2206-sample.img" << "saved.bin" << "1.3.0";
    QTest::newRow("upper-case BIN is text") << "kv2208-sample.img" << "saved.BIN" << "2.3.0.0";
}

void SettingDialogTest::savesInTheFormTheNameSelects()
{
    QFETCH(QString, sample);
    QFETCH(QString, name);
    QFETCH(QString, fwVersion);

    EditorPages pages;
    QVERIFY(pages.Load(qPrintable(sample)));
    FakeChipPage* page = static_cast<FakeChipPage*>(pages.setting->FamilyPage());
    page->wordValue = 0x12345678;
    pages.log.clear();

    pages.Save(name);
    QVERIFY2(pages.messages.isEmpty(), qPrintable(pages.messages.join('\n')));
    const QString prefix = page == pages.page2301 ? QStringLiteral("2301:") : QStringLiteral("2208:");
    QCOMPARE(pages.log, QStringList({prefix + "CheckUsbDescriptor", prefix + "CheckParameters",
                                     prefix + "SaveUsbDescriptor", prefix + "SaveParameters"}));
    const QString path = pages.Path(name);
    QCOMPARE(pages.SettingText(S::kSavedPathEdit), path);
    QCOMPARE(pages.SettingText(S::kFwVersionEdit), fwVersion);

    // What the page stored is in the file, and the file is the image.
    const std::optional<FirmwareImage> saved = ReadBackImage(path);
    QVERIFY(saved);
    QVERIFY(*saved == pages.setting->Image());
    QCOMPARE(saved->parameters.at(g_ParamBaseKey + 1), 0x12345678u);
    QCOMPARE(saved->descriptor[8], uint8_t(0x34));

    QString binPath = path;
    if (!name.endsWith(QStringLiteral(".bin"))) {
        // Text: two lower-case hex digits and a blank per byte, CRLF after every 32nd.
        const QList<QByteArray> lines = FileBytes(path).split('\n');
        const QRegularExpression fullLine(QStringLiteral("^([0-9a-f]{2} ){32}\r$"));
        const QRegularExpression lastLine(QStringLiteral("^([0-9a-f]{2} ){0,32}$"));
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            QVERIFY2(fullLine.match(QString::fromLatin1(lines[i])).hasMatch(), lines[i].constData());
        QVERIFY(lastLine.match(QString::fromLatin1(lines.last())).hasMatch());
        // The bytes, by xxd, for the tail check.
        binPath = pages.Path(QStringLiteral("converted.bin"));
        const QString command = QStringLiteral("tr -d ' \\r\\n' < '%1' | xxd -r -p > '%2'").arg(path, binPath);
        QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
    }
    if (saved->chipFamily != 0) {
        QCOMPARE(QFileInfo(binPath).size() % 1024, 0);
        QVERIFY(TailIsSound(binPath));
    }
}

void SettingDialogTest::refusedSaveLeavesImageAndFileUntouched_data()
{
    QTest::addColumn<QString>("refusal"); // which check refuses
    QTest::addColumn<QString>("message");

    QTest::newRow("descriptor") << "descriptor" << "descriptor refused";
    QTest::newRow("chip parameters") << "parameters" << "parameters refused";
    QTest::newRow("Custom page stream") << "stream" << QString(kInquiryStreamTooLongText);
    QTest::newRow("Custom page CD-ROM size") << "cdrom" << QString(kCdRomSizeRangeText);
}

void SettingDialogTest::refusedSaveLeavesImageAndFileUntouched()
{
    QFETCH(QString, refusal);
    QFETCH(QString, message);

    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    const QString path = pages.Path(QStringLiteral("existing.bin"));
    const QByteArray previous = FileBytes(SampleImage("kv2301-sample.img"));
    QVERIFY(WriteBytes(path, previous));

    pages.page2208->refuseDescriptor = refusal == QStringLiteral("descriptor");
    pages.page2208->refuseParameters = refusal == QStringLiteral("parameters");
    const auto check = [&](int id, bool on) {
        auto* button = qobject_cast<QAbstractButton*>(DialogItem(pages.custom.get(), id));
        QVERIFY(button);
        button->setChecked(on);
    };
    const auto type = [&](int id, const QString& text) {
        auto* edit = qobject_cast<QLineEdit*>(DialogItem(pages.custom.get(), id));
        QVERIFY(edit);
        edit->setText(text);
    };
    if (refusal == QStringLiteral("stream")) {
        for (int entry = 0; entry < 4; ++entry) {
            check(InquiryDialog::kFirstEntryCheck + entry, true);
            type(InquiryDialog::kFirstPageCodeEdit + entry, QStringLiteral("80"));
            type(InquiryDialog::kFirstPageDataEdit + entry, QString(24, QLatin1Char('A')));
        }
    }
    if (refusal == QStringLiteral("cdrom")) {
        check(InquiryDialog::kCdRomCheck, true);
        type(InquiryDialog::kCdRomSizeEdit, QStringLiteral("1"));
    }
    const FirmwareImage before = pages.setting->Image();
    pages.log.clear();

    pages.Save(QStringLiteral("existing.bin"));
    QCOMPARE(pages.messages, QStringList{message});
    QVERIFY(pages.setting->Image() == before);
    QCOMPARE(FileBytes(path), previous);
    QCOMPARE(pages.SettingText(S::kSavedPathEdit), QString());
    QVERIFY(!pages.log.contains(QStringLiteral("2208:SaveUsbDescriptor")));
    QVERIFY(!pages.log.contains(QStringLiteral("2208:SaveParameters")));
}

void SettingDialogTest::fileThatCannotBeWrittenKeepsTheOldOneAndSaysSo()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    const QString path = pages.Path(QStringLiteral("existing.img"));
    const QByteArray previous = FileBytes(SampleImage("kv2206-sample.img"));
    QVERIFY(WriteBytes(path, previous));
    {
        // The text form of the 21 KB image does not fit.
        const FileSizeLimit limit(16 * 1024);
        pages.Save(QStringLiteral("existing.img"));
    }
    QCOMPARE(pages.messages.size(), 1);
    QVERIFY2(pages.messages[0].startsWith(QStringLiteral("Cannot ")) && pages.messages[0].contains(path),
             qPrintable(pages.messages[0]));
    QCOMPARE(FileBytes(path), previous);
    QCOMPARE(QDir(pages.folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("existing.img")});
    QCOMPARE(pages.SettingText(S::kSavedPathEdit), QString());

    // Into a folder that does not exist: said, nothing made.
    pages.messages.clear();
    pages.Save(QStringLiteral("missing/out.img"));
    QCOMPARE(pages.messages.size(), 1);
    QVERIFY(pages.messages[0].contains(pages.Path(QStringLiteral("missing/out.img"))));
    QVERIFY(!QFileInfo::exists(pages.Path(QStringLiteral("missing"))));
}

void SettingDialogTest::cancelledDialogsChangeNothing()
{
    EditorPages pages;
    pages.openChoice.clear();
    pages.setting->OnLoadImage();
    QCOMPARE(pages.openDialogs, 1);
    QVERIFY(!pages.setting->Document().isLoaded());
    QVERIFY(pages.messages.isEmpty());

    QVERIFY(pages.Load("kv2208-sample.img"));
    const FirmwareImage before = pages.setting->Image();
    pages.log.clear();
    pages.saveChoice.clear();
    pages.setting->OnSaveImage();
    QCOMPARE(pages.saveDialogs, 1);
    QVERIFY(pages.log.isEmpty());
    QVERIFY(pages.setting->Image() == before);
    QCOMPARE(QDir(pages.folder.path()).entryList(QDir::Files), QStringList());
    QVERIFY(pages.messages.isEmpty());
}

void SettingDialogTest::enterActsOnlyOnTheButtons()
{
    EditorPages pages;
    pages.openChoice.clear();
    pages.saveChoice.clear();
    QVERIFY(pages.setting->HandleEnter(DialogItem(pages.setting.get(), S::kLoadedPathEdit)));
    QVERIFY(pages.setting->HandleEnter(pages.setting.get()));
    QCOMPARE(pages.openDialogs + pages.saveDialogs, 0);
    QVERIFY(pages.setting->HandleEnter(DialogItem(pages.setting.get(), S::kLoadButton)));
    QCOMPARE(pages.openDialogs, 1);
    QVERIFY(pages.Load("kv2208-sample.img"));
    QVERIFY(pages.setting->HandleEnter(DialogItem(pages.setting.get(), S::kSaveButton)));
    QCOMPARE(pages.saveDialogs, 1);
    // A widget elsewhere is not the page's.
    QWidget elsewhere;
    QVERIFY(!pages.setting->HandleEnter(&elsewhere));
}

void SettingDialogTest::withoutChipPagesTheImageIsSavedAsLoaded()
{
    EditorPages pages(kChipFamily2208, false);
    QVERIFY(!pages.setting->ChipPageOf(ChipPage::Page2208));
    QVERIFY(!pages.setting->ChipPageOf(ChipPage::Page2301));
    QVERIFY(pages.Load("kv2208-sample.img"));
    pages.Save(QStringLiteral("same.img"));
    QVERIFY(pages.messages.isEmpty());
    // Every record of the sample is saved as it was; the load only added the words
    // it read that the sample lacks, with value 0.
    const std::optional<FirmwareImage> sample = ReadBackImage(SampleImage("kv2208-sample.img"));
    const std::optional<FirmwareImage> saved = ReadBackImage(pages.Path(QStringLiteral("same.img")));
    QVERIFY(sample && saved);
    QVERIFY(saved->descriptor == sample->descriptor && saved->dataBlock == sample->dataBlock);
    QVERIFY(saved->recordList1 == sample->recordList1 && saved->recordList2 == sample->recordList2);
    for (const auto& [key, value] : saved->parameters) {
        const auto original = sample->parameters.find(key);
        QCOMPARE(original != sample->parameters.end() ? original->second : 0u, value);
    }
    QCOMPARE(saved->parameters.size(), sample->parameters.size() + 4); // LED words 16, 17, 20 and 21
}

ZELPRO_DIALOG_TEST_MAIN(SettingDialogTest)
#include "setting_dialog_test.moc"

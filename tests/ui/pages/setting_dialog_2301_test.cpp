// The KV2301 chip page on the Setting page: the sample image and images holding
// the card controller's storage words, edited through the widgets, saved, read
// back and reloaded (every change in the saved image, nothing else changed, the
// tail sound); saves refused for sizes that do not fit the words, non-decimal
// sizes and a short descriptor block, leaving the file byte for byte and the
// image as they were; the sizes' words without widgets; the controls' enabling
// and the use-expert flag; and the page's layout in every resource module.

#include "editor_page_support.h"

#include "image/image_document.h"
#include "ui/app/resource_module.h"
#include "ui/controls/x_group_box.h"
#include "ui/pages/identity_fields.h"
#include "ui/pages/led_status_editor.h"
#include "ui/pages/setting_dialog_2301.h"

#include <QComboBox>
#include <QFileInfo>
#include <QSlider>

#include <functional>
#include <tuple>

using namespace zelpro;
using namespace zelpro::testing_support;
using P = SettingDialog2301;
namespace k = zelpro::kv2301;

Q_DECLARE_METATYPE(std::optional<uint64_t>)

namespace {

constexpr uint32_t kBase = kParamBaseKeyQrt1;
constexpr uint32_t kCardAreaBit = 0x80; // of key 0x301FA in the sample image

// The Setting page with the program's chip pages, started for the card controller.
using Pages = ChipPageDriver<SettingDialog2301>;

// ---- images -----------------------------------------------------------------------------------

// The KV2301 sample image as the generator made it.
FirmwareImage Sample()
{
    const std::optional<FirmwareImage> image = ReadBackImage(SampleImage("kv2301-sample.img"));
    if (!image)
        qFatal("the KV2301 sample image does not read");
    return *image;
}

using ImageChange = std::function<void(FirmwareImage&)>;

// The sample image with a change, written as a binary image into the folder.
QString ImageFile(const QTemporaryDir& folder, const QString& name, const ImageChange& change)
{
    FirmwareImage image = Sample();
    change(image);
    const auto stream = BuildImageStream(image, nullptr);
    const QString path = folder.filePath(name);
    if (!stream || !WriteImageFile(path, *stream, nullptr))
        qFatal("cannot write the image %s", qPrintable(path));
    return path;
}

// The storage words of a card that emulates a 100 MB CD-ROM of type 2 and keeps
// four passwords; each word also holds a bit the page does not edit.
void CdRomStorage(FirmwareImage& image)
{
    Word(image, 82, kBase) = 0x100 | 0x8 | 0x4 | 0x2; // bit 8 not the page's; on, attribute, type 2
    Word(image, 83, kBase) = 0xFFC70000;              // last sector 51199, most significant byte first
    Word(image, 84, kBase) = 0x0031180B;              // 11 min 24 s 49 frames
    Word(image, 85, kBase) = 0x40 | 0x8 | 0x10 | 0x4 | 0x1; // bits 6 and 3 not the page's; option, attribute, type 1
    Word(image, 86, kBase) = 0x00180000;              // 6144 sectors: 3 MB hidden
    PutText(image, 87, 8, "ab", kBase);
    PutText(image, 89, 8, "", kBase);
    PutText(image, 91, 8, "12345678", kBase);
    PutText(image, 93, 8, "\xE9t\xE9", kBase);        // Latin-1
    image.parameters[k::kPasswordOptionKey] = kCardAreaBit | k::kPasswordOnBit;
}

// A card whose disk is given a size of 1.5 GB, no CD-ROM, no password.
void DiskSizeStorage(FirmwareImage& image)
{
    Word(image, 82, kBase) = 0;
    Word(image, 83, kBase) = k::SwapWordBytes(3145727);
    Word(image, 84, kBase) = 0x12345678; // not the page's while the CD-ROM is off
    Word(image, 85, kBase) = 0x20 | 0x2;
    Word(image, 86, kBase) = 0;
    for (int n = 87; n <= 94; ++n)
        Word(image, n, kBase) = 0;
}

// A page reads words through the map's insert-on-miss access, so a save also
// holds, with value 0, the words the page read that the image lacked: the LED
// words 12-35 and the INQUIRY words 36-48. Those are added to `expected`.
void AddReadWords(FirmwareImage& expected, const FirmwareImage& saved)
{
    for (const auto& [key, value] : saved.parameters)
        if (!expected.parameters.contains(key) && value == 0 && key >= kBase + 12 && key <= kBase + 48)
            expected.parameters[key] = 0;
}

QString Messages(const Pages& pages)
{
    return pages.messages.join(QLatin1Char('\n'));
}

} // namespace

class SettingDialog2301Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void cdRomSizeWords_data();
    void cdRomSizeWords();
    void diskSizeTexts_data();
    void diskSizeTexts();
    void hiddenSizes();

    void unchangedSaveKeepsTheImage_data();
    void unchangedSaveKeepsTheImage();
    void everyFieldEditedSavedAndReloaded();
    void imageWithoutStorageWordsKeepsThem();
    void storageSizesSaveAndReload_data();
    void storageSizesSaveAndReload();
    void storedDiskSizesSaveUnchanged_data();
    void storedDiskSizesSaveUnchanged();
    void largeStoredSizesLoadIn64Bits();
    void refusedSaveLeavesFileAndImage_data();
    void refusedSaveLeavesFileAndImage();
    void sizeEditsTakeWhatTheirRulesAllow();
    void checksEnableTheirControls();
    void useExpertFlagFreezesThePage();
    void expertWindowStoresOnlyCheckedParameters();
    void captionsAndItems();
    void layoutFitsEveryModule_data();
    void layoutFitsEveryModule();
};

// ---- the sizes' words ---------------------------------------------------------------------------

void SettingDialog2301Test::cdRomSizeWords_data()
{
    QTest::addColumn<qint64>("megabytes");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<uint32_t>("lastSector"); // the number, not the word
    QTest::addColumn<QList<int>>("msf");

    QTest::newRow("100 MB") << qint64(100) << true << 51199u << QList<int>{11, 24, 49};
    QTest::newRow("1 MB") << qint64(1) << true << 511u << QList<int>{0, 8, 61}; // 661 frames
    QTest::newRow("2^32 - 512 sectors") << qint64(8388607) << true << 4294966783u << QList<int>{};
    // The last sector 0xFFFFFFFF; x = 2^32 + 149 frames: 954437 min (byte 0x45) 12 s 45 frames.
    QTest::newRow("2^32 sectors: the largest") << qint64(8388608) << true << 0xFFFFFFFFu << QList<int>{0x45, 12, 45};
    QTest::newRow("2^32 + 512 sectors") << qint64(8388609) << false << 0u << QList<int>{};
    QTest::newRow("0") << qint64(0) << false << 0u << QList<int>{};
    QTest::newRow("negative") << qint64(-1) << false << 0u << QList<int>{};
    QTest::newRow("clamped decimal") << qint64(INT32_MAX) << false << 0u << QList<int>{};
}

void SettingDialog2301Test::cdRomSizeWords()
{
    QFETCH(qint64, megabytes);
    QFETCH(bool, fits);
    QFETCH(uint32_t, lastSector);
    QFETCH(QList<int>, msf);
    const auto words = k::CdRomSizeWordsFor(megabytes);
    QCOMPARE(words.has_value(), fits);
    if (!fits)
        return;
    // Most significant byte in byte 0.
    QCOMPARE(uint8_t(words->lastSector), uint8_t(lastSector >> 24));
    QCOMPARE(uint8_t(words->lastSector >> 24), uint8_t(lastSector));
    QCOMPARE(k::SwapWordBytes(words->lastSector), lastSector);
    if (!msf.isEmpty())
        QCOMPARE(words->msf, uint32_t(msf[0]) | uint32_t(msf[1]) << 8 | uint32_t(msf[2]) << 16);
}

void SettingDialog2301Test::diskSizeTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("gigabytes");
    QTest::addColumn<std::optional<uint64_t>>("sectors");

    QTest::newRow("1.5 GB") << "1.5" << true << std::optional<uint64_t>(3145728);
    QTest::newRow("1024 MB") << "1024" << false << std::optional<uint64_t>(2097152);
    QTest::newRow("cut toward zero") << "0.0006" << false << std::optional<uint64_t>(1);
    QTest::newRow("longest leading number") << "1.2.3" << false << std::optional<uint64_t>(2457);
    QTest::newRow("trailing dot") << "5." << false << std::optional<uint64_t>(10240);
    QTest::newRow("leading dot") << ".5" << false << std::optional<uint64_t>(1024);
    QTest::newRow("just below 2^32 sectors") << "2047.999" << true << std::optional<uint64_t>(4294965198u);
    QTest::newRow("2^32 sectors: the largest") << "2048" << true << std::optional<uint64_t>(uint64_t(1) << 32);
    QTest::newRow("2^32 sectors in MB") << "2097152" << false << std::optional<uint64_t>(uint64_t(1) << 32);
    QTest::newRow("2^32 and a fraction, cut") << "2097152.0002" << false << std::optional<uint64_t>(uint64_t(1) << 32);
    QTest::newRow("2^32 + 1 sectors") << "2097152.0005" << false << std::optional<uint64_t>();
    QTest::newRow("2048.01 GB") << "2048.01" << true << std::optional<uint64_t>();
    QTest::newRow("digits beyond a double") << QString(400, QLatin1Char('9')) << false << std::optional<uint64_t>();
    QTest::newRow("empty") << "" << false << std::optional<uint64_t>();
    QTest::newRow("0") << "0" << true << std::optional<uint64_t>();
    QTest::newRow("below one sector") << "0.0004" << false << std::optional<uint64_t>();
    QTest::newRow("a dot") << "." << false << std::optional<uint64_t>();
    QTest::newRow("no leading digit") << "x12" << false << std::optional<uint64_t>();
}

void SettingDialog2301Test::diskSizeTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, gigabytes);
    QFETCH(std::optional<uint64_t>, sectors);
    QCOMPARE(k::DiskSectorsFor(text, gigabytes), sectors);
}

void SettingDialog2301Test::hiddenSizes()
{
    QCOMPARE(k::HiddenSectorsFor(0), std::optional<uint32_t>(0));
    QCOMPARE(k::HiddenSectorsFor(3), std::optional<uint32_t>(6144));
    QCOMPARE(k::HiddenSectorsFor(2097151), std::optional<uint32_t>(4294965248u));
    QVERIFY(!k::HiddenSectorsFor(2097152));  // 2^32 sectors
    QVERIFY(!k::HiddenSectorsFor(INT32_MAX)); // a clamped decimal text
    QVERIFY(!k::HiddenSectorsFor(-1));

    // What the size edit shows for a number of sectors, counted in 64 bits.
    QCOMPARE(k::DiskSizeTextFor(3145728), (k::DiskSizeText{QStringLiteral("1.50"), true}));
    QCOMPARE(k::DiskSizeTextFor(2097152), (k::DiskSizeText{QStringLiteral("1024"), false}));
    QCOMPARE(k::DiskSizeTextFor(2097152 + 2048), (k::DiskSizeText{QStringLiteral("1.00"), true}));
    // 2048.00 GB is 2^32 sectors, the last sector 0xFFFFFFFF; the nearest hundredth
    // may round up to it, never past it.
    QCOMPARE(k::DiskSizeTextFor(uint64_t(1) << 32), (k::DiskSizeText{QStringLiteral("2048.00"), true}));
    QCOMPARE(k::DiskSizeTextFor((uint64_t(1) << 32) - 1), (k::DiskSizeText{QStringLiteral("2048.00"), true}));
    QCOMPARE(k::DiskSizeTextFor(2047), (k::DiskSizeText{QStringLiteral("1"), false}));
}

// ---- whole saves through the Setting page ---------------------------------------------------

void SettingDialog2301Test::unchangedSaveKeepsTheImage_data()
{
    QTest::addColumn<QString>("variant"); // "" for the sample itself
    QTest::addColumn<QString>("name");
    QTest::newRow("sample, text") << "" << "same.img";
    QTest::newRow("sample, binary") << "" << "same.bin";
    QTest::newRow("CD-ROM of type 2, disk type 1, passwords on") << "cdrom" << "same.bin";
    QTest::newRow("disk of 1.5 GB, password off") << "disk" << "same.img";
}

void SettingDialog2301Test::unchangedSaveKeepsTheImage()
{
    QFETCH(QString, variant);
    QFETCH(QString, name);
    Pages pages;
    const ImageChange change = variant == QLatin1String("cdrom")  ? ImageChange(CdRomStorage)
                               : variant == QLatin1String("disk") ? ImageChange(DiskSizeStorage)
                                                                  : ImageChange([](FirmwareImage&) {});
    const QString source = ImageFile(pages.folder, QStringLiteral("source.bin"), change);
    QVERIFY(pages.LoadFile(source));
    QVERIFY(pages.Page().isVisibleTo(pages.setting.get()));
    pages.Save(name);
    QVERIFY2(pages.messages.isEmpty(), qPrintable(Messages(pages)));
    auto original = ReadBackImage(source);
    const auto saved = ReadBackImage(pages.Path(name));
    QVERIFY(original && saved);
    AddReadWords(*original, *saved);
    QVERIFY2(*saved == *original, qPrintable(ImageDifferences(*original, *saved)));
}

void SettingDialog2301Test::everyFieldEditedSavedAndReloaded()
{
    Pages pages;
    const QString source = ImageFile(pages.folder, QStringLiteral("source.bin"), CdRomStorage);
    QVERIFY(pages.LoadFile(source));
    FirmwareImage expected = pages.setting->Image();

    // USB identity and custom INQUIRY texts, the revision too (the image has a family).
    IdentityEdit identity;
    identity.product = QStringLiteral("Card Reader X");
    identity.inquiryProduct = QStringLiteral("CARD READER 2");
    identity.inquiryRevision = QStringLiteral("1.20");
    identity.TypeInto(&pages.Page(), expected, true, kBase);

    // LEDs of the status shown (Not Connected): LED 0 blinks every second, LED 1
    // fades over 4 s at brightness 20. State: LED k used at 9 + k, its mode at
    // 16 + 3k; W0 = state << 16, W2 = its top half, W3 = the brightness bytes.
    QCOMPARE(pages.Index(LedStatusEditor::kStatusCombo), int(kLedNotConnected));
    pages.Click(LedStatusEditor::RadioId(0, kLedBlink1s));
    pages.Click(LedStatusEditor::RadioId(1, kLedFade4s));
    pages.Control<QSlider>(LedStatusEditor::TrackbarId(1))->setValue(20);
    const uint32_t state = (1u << 9) | (1u << 10) | (3u << 16) | (6u << 19);
    Word(expected, 12, kBase) = state << 16;
    Word(expected, 13, kBase) = 0;
    Word(expected, 14, kBase) = state & 0xFFFF0000u;
    Word(expected, 15, kBase) = 20u << 8;

    // Storage as loaded: CD-ROM of type 2 (a type the combo cannot show), 100 MB.
    QVERIFY(pages.Checked(P::kCdRomCheck));
    QCOMPARE(pages.Index(P::kCdRomTypeCombo), -1);
    QCOMPARE(pages.Text(P::kCdRomSizeEdit), QStringLiteral("100"));
    QVERIFY(!pages.Enabled(P::kDiskSizeCheck));
    // CD-ROM: "CD-ROM" (type 1), the other attribute, 650 MB: t = 332800 sectors,
    // x = 332949 frames = 73 min 59 s 24 frames.
    pages.Choose(P::kCdRomTypeCombo, 0);
    pages.Choose(P::kCdRomAttributeCombo, 0);
    pages.Type(P::kCdRomSizeEdit, QStringLiteral("650"));
    Word(expected, 82, kBase) = 0x100 | 0x8 | 0x1;
    Word(expected, 83, kBase) = k::SwapWordBytes(332799);
    Word(expected, 84, kBase) = 73u | 59u << 8 | 24u << 16;
    // Disk: its type "Disk" (2), the attribute and the option turned off.
    pages.Choose(P::kDiskTypeCombo, 0);
    pages.Choose(P::kDiskAttributeCombo, 0);
    pages.Click(P::kDiskOptionCheck);
    Word(expected, 85, kBase) = 0x40 | 0x8 | 0x2;
    // Hidden area of 5 MB.
    QVERIFY(pages.Checked(P::kHiddenSizeCheck));
    QCOMPARE(pages.Text(P::kHiddenSizeEdit), QStringLiteral("3"));
    pages.Type(P::kHiddenSizeEdit, QStringLiteral("5"));
    Word(expected, 86, kBase) = k::SwapWordBytes(5 * 2048);
    // Passwords: the second given, the fourth emptied (eight zero bytes).
    QVERIFY(pages.Checked(P::kPasswordOnRadio));
    QCOMPARE(pages.Text(1063), QStringLiteral("ab"));
    QCOMPARE(pages.Text(1066), QStringLiteral("été"));
    pages.Type(1064, QStringLiteral("Zz9-ÿ"));
    pages.Type(1066, QString());
    PutText(expected, 89, 8, "Zz9-\xFF", kBase);
    PutText(expected, 93, 8, "", kBase);

    pages.Save(QStringLiteral("edited.bin"));
    QVERIFY2(pages.messages.isEmpty(), qPrintable(Messages(pages)));
    const auto saved = ReadBackImage(pages.Path(QStringLiteral("edited.bin")));
    QVERIFY(saved);
    AddReadWords(expected, *saved);
    QVERIFY2(*saved == expected, qPrintable(ImageDifferences(expected, *saved)));
    QCOMPARE(QFileInfo(pages.Path(QStringLiteral("edited.bin"))).size() % 1024, 0);
    QVERIFY(TailIsSound(pages.Path(QStringLiteral("edited.bin"))));

    // Reloaded on a fresh Setting page, the widgets show the edits.
    Pages again;
    QVERIFY(again.LoadFile(pages.Path(QStringLiteral("edited.bin"))));
    const QStringList notShown = identity.NotShownBy(&again.Page(), true);
    QVERIFY2(notShown.isEmpty(), qPrintable(notShown.join(QLatin1Char('\n'))));
    QVERIFY(again.Checked(LedStatusEditor::RadioId(0, kLedBlink1s)));
    QVERIFY(again.Checked(LedStatusEditor::RadioId(1, kLedFade4s)));
    QCOMPARE(again.Control<QSlider>(LedStatusEditor::TrackbarId(1))->value(), 20);
    QVERIFY(again.Checked(P::kCdRomCheck));
    QCOMPARE(again.Index(P::kCdRomTypeCombo), 0);
    QCOMPARE(again.Index(P::kCdRomAttributeCombo), 0);
    QCOMPARE(again.Text(P::kCdRomSizeEdit), QStringLiteral("650"));
    QCOMPARE(again.Index(P::kDiskTypeCombo), 0);
    QCOMPARE(again.Index(P::kDiskAttributeCombo), 0);
    QVERIFY(!again.Checked(P::kDiskOptionCheck));
    QVERIFY(again.Checked(P::kHiddenSizeCheck));
    QCOMPARE(again.Text(P::kHiddenSizeEdit), QStringLiteral("5"));
    QVERIFY(again.Checked(P::kPasswordOnRadio));
    const QStringList passwords = {again.Text(1063), again.Text(1064), again.Text(1065), again.Text(1066)};
    QCOMPARE(passwords, (QStringList{"ab", "Zz9-ÿ", "12345678", ""}));

    // Password off clears the option bit and all eight words.
    again.Click(P::kPasswordOffRadio);
    QVERIFY(!again.Enabled(1063) && !again.Enabled(1066));
    again.Save(QStringLiteral("no-password.img"));
    QVERIFY2(again.messages.isEmpty(), qPrintable(Messages(again)));
    const auto cleared = ReadBackImage(again.Path(QStringLiteral("no-password.img")));
    QVERIFY(cleared);
    QCOMPARE(cleared->parameters.at(k::kPasswordOptionKey), kCardAreaBit);
    for (int n = 87; n <= 94; ++n)
        QCOMPARE(cleared->parameters.at(kBase + uint32_t(n)), 0u);
    FirmwareImage rest = *cleared;
    for (uint32_t key = kBase + 87; key <= kBase + 94; ++key)
        rest.parameters[key] = saved->parameters.at(key);
    rest.parameters[k::kPasswordOptionKey] = saved->parameters.at(k::kPasswordOptionKey);
    QVERIFY2(rest == *saved, qPrintable(ImageDifferences(*saved, rest)));
}

void SettingDialog2301Test::imageWithoutStorageWordsKeepsThem()
{
    // The sample image holds no word 82: the storage controls are left as they
    // are on load, and a save writes none of words 82-94 nor the password bit,
    // whatever the controls say.
    Pages pages;
    QVERIFY(pages.Load("kv2301-sample.img"));
    QVERIFY(!pages.Checked(P::kCdRomCheck) && !pages.Checked(P::kPasswordOnRadio));
    QCOMPARE(pages.Index(P::kCdRomTypeCombo), -1);
    pages.Click(P::kCdRomCheck);
    pages.Type(P::kCdRomSizeEdit, QStringLiteral("abc")); // not even checked
    pages.Click(P::kHiddenSizeCheck);
    pages.Type(P::kHiddenSizeEdit, QStringLiteral("7"));
    pages.Click(P::kPasswordOnRadio);
    pages.Type(1063, QStringLiteral("secret"));
    pages.Save(QStringLiteral("sample.bin"));
    QVERIFY2(pages.messages.isEmpty(), qPrintable(Messages(pages)));
    const auto saved = ReadBackImage(pages.Path(QStringLiteral("sample.bin")));
    QVERIFY(saved);
    for (int n = 82; n <= 94; ++n)
        QVERIFY2(!saved->parameters.contains(kBase + uint32_t(n)), qPrintable(QString::number(n)));
    QCOMPARE(saved->parameters.at(k::kPasswordOptionKey), kCardAreaBit);
}

void SettingDialog2301Test::storageSizesSaveAndReload_data()
{
    QTest::addColumn<QString>("what"); // "disk", "hidden" or "cdrom"
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("gigabytes");
    QTest::addColumn<int>("word");
    QTest::addColumn<uint32_t>("value");      // the word's number (the word is big-endian)
    QTest::addColumn<QString>("reloaded");
    QTest::addColumn<bool>("reloadedInGb");
    QTest::addColumn<bool>("reloadedChecked");

    QTest::newRow("disk 1.5 GB") << "disk" << "1.5" << true << 83 << 3145727u << "1.50" << true << true;
    QTest::newRow("disk 1024 MB") << "disk" << "1024" << false << 83 << 2097151u << "1024" << false << true;
    QTest::newRow("disk 1025 MB") << "disk" << "1025" << false << 83 << 2099199u << "1.00" << true << true;
    QTest::newRow("disk 2000 GB") << "disk" << "2000" << true << 83 << 4194303999u << "2000.00" << true << true;
    QTest::newRow("hidden 0 MB") << "hidden" << "0" << false << 86 << 0u << "0" << false << false;
    QTest::newRow("hidden empty") << "hidden" << "" << false << 86 << 0u << "0" << false << false;
    QTest::newRow("hidden 2097151 MB") << "hidden" << "2097151" << false << 86 << 4294965248u << "2097151" << false
                                       << true;
    QTest::newRow("CD-ROM 100 MB") << "cdrom" << "100" << false << 83 << 51199u << "100" << false << true;
    QTest::newRow("CD-ROM 8388607 MB") << "cdrom" << "8388607" << false << 83 << 4294966783u << "8388607" << false
                                       << true;
    QTest::newRow("disk 2048 GB: 2^32 sectors") << "disk" << "2048" << true << 83 << 0xFFFFFFFFu << "2048.00" << true
                                                << true;
    QTest::newRow("CD-ROM 8388608 MB: 2^32 sectors") << "cdrom" << "8388608" << false << 83 << 0xFFFFFFFFu
                                                     << "8388608" << false << true;
}

void SettingDialog2301Test::storageSizesSaveAndReload()
{
    QFETCH(QString, what);
    QFETCH(QString, text);
    QFETCH(bool, gigabytes);
    QFETCH(int, word);
    QFETCH(uint32_t, value);
    QFETCH(QString, reloaded);
    QFETCH(bool, reloadedInGb);
    QFETCH(bool, reloadedChecked);
    Pages pages;
    QVERIFY(pages.LoadFile(ImageFile(pages.folder, QStringLiteral("source.bin"), DiskSizeStorage)));
    int check = P::kHiddenSizeCheck;
    int edit = P::kHiddenSizeEdit;
    if (what == QLatin1String("disk")) {
        check = P::kDiskSizeCheck;
        edit = P::kDiskSizeEdit;
        pages.Choose(P::kDiskUnitCombo, gigabytes ? 1 : 0);
    } else if (what == QLatin1String("cdrom")) {
        check = P::kCdRomCheck;
        edit = P::kCdRomSizeEdit;
        pages.Choose(P::kCdRomTypeCombo, 0);
    }
    pages.SetCheck(check, true);
    QVERIFY(pages.Enabled(edit));
    pages.Type(edit, text);
    pages.Save(QStringLiteral("sized.bin"));
    QVERIFY2(pages.messages.isEmpty(), qPrintable(Messages(pages)));
    const auto saved = ReadBackImage(pages.Path(QStringLiteral("sized.bin")));
    QVERIFY(saved);
    QCOMPARE(k::SwapWordBytes(saved->parameters.at(kBase + uint32_t(word))), value);
    const uint32_t disk = saved->parameters.at(kBase + 85);
    QCOMPARE((disk & k::kDiskSizeGivenBit) != 0, what == QLatin1String("disk") || what == QLatin1String("hidden"));

    Pages again;
    QVERIFY(again.LoadFile(pages.Path(QStringLiteral("sized.bin"))));
    QCOMPARE(again.Checked(check), reloadedChecked);
    QCOMPARE(again.Text(edit), reloaded);
    if (what == QLatin1String("disk"))
        QCOMPARE(again.Index(P::kDiskUnitCombo), reloadedInGb ? 1 : 0);
}

void SettingDialog2301Test::storedDiskSizesSaveUnchanged_data()
{
    QTest::addColumn<uint32_t>("stored");      // the last sector in word 83, as a number
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("shownInGb");
    QTest::addColumn<uint32_t>("saved");       // the last sector an unchanged save stores

    // 2047.99 GB, and 2048.00 GB: 2^32 sectors, the largest the word holds.
    const uint32_t below = uint32_t(uint64_t(204799) * 2048 * 1024 / 100) - 1;
    const uint32_t largest = 0xFFFFFFFF;
    QTest::newRow("one sector") << 0u << "1" << false << 2047u;
    QTest::newRow("one sector short of 1 MB") << 2046u << "1" << false << 2047u;
    QTest::newRow("1 MB") << 2047u << "1" << false << 2047u;
    QTest::newRow("1024 MB") << 2097151u << "1024" << false << 2097151u;
    QTest::newRow("one sector short of 1025 MB") << 2099198u << "1024" << false << 2097151u;
    QTest::newRow("1025 MB, shown as 1 GB") << 2099199u << "1.00" << true << 2097151u;
    QTest::newRow("2047 GB") << 4292870143u << "2047.00" << true << 4292870143u;
    QTest::newRow("2097146 MB, nearest 2047.99") << 4294955007u << "2047.99" << true << below;
    QTest::newRow("2097147 MB, nearest 2048.00") << 4294957055u << "2048.00" << true << largest;
    QTest::newRow("2^32 - 6 sectors") << 4294967289u << "2048.00" << true << largest;
    QTest::newRow("2^32 - 1 sectors") << 4294967294u << "2048.00" << true << largest;
    QTest::newRow("0xFFFFFFFF, 2^32 sectors, as it is") << 0xFFFFFFFFu << "2048.00" << true << largest;
}

void SettingDialog2301Test::storedDiskSizesSaveUnchanged()
{
    // Whatever disk size an image holds, the page shows a size that an unchanged
    // save takes, and the save changes nothing else.
    QFETCH(uint32_t, stored);
    QFETCH(QString, shown);
    QFETCH(bool, shownInGb);
    QFETCH(uint32_t, saved);
    Pages pages;
    const QString source = ImageFile(pages.folder, QStringLiteral("source.bin"), [stored](FirmwareImage& image) {
        DiskSizeStorage(image);
        Word(image, 83, kBase) = k::SwapWordBytes(stored);
    });
    QVERIFY(pages.LoadFile(source));
    QVERIFY(pages.Checked(P::kDiskSizeCheck));
    QCOMPARE(pages.Text(P::kDiskSizeEdit), shown);
    QCOMPARE(pages.Index(P::kDiskUnitCombo), shownInGb ? 1 : 0);

    pages.Save(QStringLiteral("same.bin"));
    QVERIFY2(pages.messages.isEmpty(), qPrintable(Messages(pages)));
    auto expected = ReadBackImage(source);
    const auto written = ReadBackImage(pages.Path(QStringLiteral("same.bin")));
    QVERIFY(expected && written);
    Word(*expected, 83, kBase) = k::SwapWordBytes(saved);
    AddReadWords(*expected, *written);
    QVERIFY2(*written == *expected, qPrintable(ImageDifferences(*expected, *written)));

    // The saved size loads again and an unchanged save keeps it.
    Pages again;
    QVERIFY(again.LoadFile(pages.Path(QStringLiteral("same.bin"))));
    again.Save(QStringLiteral("again.bin"));
    QVERIFY2(again.messages.isEmpty(), qPrintable(Messages(again)));
    const auto resaved = ReadBackImage(again.Path(QStringLiteral("again.bin")));
    QVERIFY(resaved);
    QCOMPARE(k::SwapWordBytes(resaved->parameters.at(kBase + 83)), saved);
}

void SettingDialog2301Test::largeStoredSizesLoadIn64Bits()
{
    // Last sector 0xFFFFFFFF: 2^32 sectors, which a 32-bit count would take for
    // none. Word 83 holds the last sector, so it is a size the page saves as it is.
    for (const bool cdRom : {false, true}) {
        Pages pages;
        const QString source = ImageFile(pages.folder, QStringLiteral("source.bin"), [cdRom](FirmwareImage& image) {
            if (cdRom) {
                CdRomStorage(image);
                Word(image, 84, kBase) = 0x45 | 12 << 8 | 45 << 16; // the MSF of 2^32 sectors
            } else {
                DiskSizeStorage(image);
                Word(image, 86, kBase) = 0xFFFFFFFF;
            }
            Word(image, 83, kBase) = 0xFFFFFFFF;
        });
        QVERIFY(pages.LoadFile(source));
        if (cdRom) {
            QCOMPARE(pages.Text(P::kCdRomSizeEdit), QStringLiteral("8388608"));
        } else {
            QCOMPARE(pages.Text(P::kDiskSizeEdit), QStringLiteral("2048.00"));
            QCOMPARE(pages.Index(P::kDiskUnitCombo), 1);
            QCOMPARE(pages.Text(P::kHiddenSizeEdit), QStringLiteral("2097151"));
        }
        pages.Save(QStringLiteral("same.bin"));
        QVERIFY2(pages.messages.isEmpty(), qPrintable(Messages(pages)));
        auto expected = ReadBackImage(source);
        const auto written = ReadBackImage(pages.Path(QStringLiteral("same.bin")));
        QVERIFY(expected && written);
        if (!cdRom) // the hidden area's count in whole megabytes
            Word(*expected, 86, kBase) = k::SwapWordBytes(2097151u * 2048);
        AddReadWords(*expected, *written);
        QVERIFY2(*written == *expected, qPrintable(ImageDifferences(*expected, *written)));
    }
}

void SettingDialog2301Test::refusedSaveLeavesFileAndImage_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    const QString cdRomRange = k::kCdRomSizeRangeText;
    const QString diskRange = k::kDiskSizeRangeText;
    const QString hiddenRange = k::kHiddenSizeRangeText;
    QTest::newRow("CD-ROM empty") << "cdrom" << "" << cdRomRange;
    QTest::newRow("CD-ROM 0") << "cdrom" << "0" << cdRomRange;
    QTest::newRow("CD-ROM past 2^32 sectors") << "cdrom" << "8388609" << cdRomRange;
    QTest::newRow("CD-ROM beyond 32 bits") << "cdrom" << "99999999999" << cdRomRange;
    QTest::newRow("CD-ROM not decimal") << "cdrom" << "12a" << "The CD-ROM size \"12a\" is not a decimal number.";
    QTest::newRow("CD-ROM signed") << "cdrom" << "-5" << "The CD-ROM size \"-5\" is not a decimal number.";
    QTest::newRow("disk empty") << "disk" << "" << diskRange;
    QTest::newRow("disk 0") << "disk" << "0" << diskRange;
    QTest::newRow("disk a dot") << "disk" << "." << diskRange;
    QTest::newRow("disk past 2^32 sectors") << "disk" << "2048.01" << diskRange;
    QTest::newRow("disk far too large") << "disk" << QString(40, QLatin1Char('9')) << diskRange;
    QTest::newRow("hidden overflows") << "hidden" << "2097152" << hiddenRange;
    QTest::newRow("hidden beyond 32 bits") << "hidden" << "99999999999" << hiddenRange;
    QTest::newRow("hidden not decimal") << "hidden" << "1 MB" << "The hidden size \"1 MB\" is not a decimal number.";
    QTest::newRow("manufacturer too long") << "manufacturer" << QString(31, QLatin1Char('m'))
                                           << "Manufacture string cannot be longer than 30 characters.";
    QTest::newRow("descriptor block too short") << "short block" << "" << "";
}

void SettingDialog2301Test::refusedSaveLeavesFileAndImage()
{
    QFETCH(QString, what);
    QFETCH(QString, text);
    QFETCH(QString, message);
    Pages pages;
    const bool shortBlock = what == QLatin1String("short block");
    QVERIFY(pages.LoadFile(ImageFile(pages.folder, QStringLiteral("source.bin"), [shortBlock](FirmwareImage& image) {
        CdRomStorage(image);
        if (shortBlock)
            image.descriptor.resize(300); // the serial's place (344) lies outside
    })));
    if (shortBlock)
        QCOMPARE(pages.Text(1006), QString()); // read as empty, not from outside the block

    if (what == QLatin1String("cdrom")) {
        pages.Type(P::kCdRomSizeEdit, text);
    } else if (what == QLatin1String("disk")) {
        pages.Click(P::kCdRomCheck); // off, so that the disk size can be given
        pages.Click(P::kDiskSizeCheck);
        pages.Choose(P::kDiskUnitCombo, 1);
        pages.Type(P::kDiskSizeEdit, text);
        QCOMPARE(pages.Text(P::kDiskSizeEdit), text);
    } else if (what == QLatin1String("hidden")) {
        pages.Type(P::kHiddenSizeEdit, text);
    } else if (what == QLatin1String("manufacturer")) {
        pages.Type(1007, text);
    } else {
        pages.Type(1006, QStringLiteral("1234"));
    }
    // Edits that a refused save must not store.
    pages.Type(1004, QStringLiteral("beef"));
    pages.Click(P::kPasswordOffRadio);
    pages.Click(LedStatusEditor::RadioId(0, kLedBlink100ms));
    const FirmwareImage before = pages.setting->Image();
    const QString target = pages.Path(QStringLiteral("target.img"));
    const QByteArray old = FileBytes(SampleImage("kv2301-sample.img"));
    QVERIFY(WriteBytes(target, old));

    pages.Save(QStringLiteral("target.img"));
    QCOMPARE(pages.messages.size(), 1);
    if (message.isEmpty())
        QVERIFY(pages.messages.first().contains(QStringLiteral("too few")));
    else
        QCOMPARE(pages.messages.first(), message);
    QCOMPARE(FileBytes(target), old);
    QVERIFY2(pages.setting->Image() == before, qPrintable(ImageDifferences(before, pages.setting->Image())));
    QCOMPARE(pages.SettingText(SettingDialog::kSavedPathEdit), QString());
}

void SettingDialog2301Test::sizeEditsTakeWhatTheirRulesAllow()
{
    Pages pages;
    QVERIFY(pages.LoadFile(ImageFile(pages.folder, QStringLiteral("source.bin"), DiskSizeStorage)));
    // The disk size takes digits and dots only; a refused key goes back to the last text.
    pages.Type(P::kDiskSizeEdit, QStringLiteral("1.5x"));
    QCOMPARE(pages.Text(P::kDiskSizeEdit), QStringLiteral("1.5"));
    // The CD-ROM and hidden sizes take any text while typing (refused on save).
    pages.Click(P::kCdRomCheck);
    pages.Type(P::kCdRomSizeEdit, QStringLiteral("12 MB"));
    QCOMPARE(pages.Text(P::kCdRomSizeEdit), QStringLiteral("12 MB"));
    pages.Click(P::kHiddenSizeCheck);
    pages.Type(P::kHiddenSizeEdit, QStringLiteral("x"));
    QCOMPARE(pages.Text(P::kHiddenSizeEdit), QStringLiteral("x"));
    // A password takes at most 8 units of the one-byte code page.
    pages.Click(P::kPasswordOnRadio);
    pages.Type(1065, QStringLiteral("123456789"));
    QCOMPARE(pages.Text(1065), QStringLiteral("12345678"));
    pages.Type(1064, QStringLiteral("a電b"));
    QCOMPARE(pages.Text(1064), QStringLiteral("ab"));
}

void SettingDialog2301Test::checksEnableTheirControls()
{
    Pages pages;
    QVERIFY(pages.LoadFile(ImageFile(pages.folder, QStringLiteral("source.bin"), DiskSizeStorage)));
    // Loaded: no CD-ROM, the disk size given, no hidden area, no password.
    QVERIFY(!pages.Checked(P::kCdRomCheck) && pages.Checked(P::kDiskSizeCheck));
    for (int id : {int(P::kCdRomTypeCombo), int(P::kCdRomAttributeCombo), int(P::kCdRomSizeEdit),
                   int(P::kHiddenSizeEdit), 1063, 1064, 1065, 1066})
        QVERIFY2(!pages.Enabled(id), qPrintable(QString::number(id)));
    for (int id : {P::kDiskSizeCheck, P::kDiskSizeEdit, P::kDiskUnitCombo, P::kDiskTypeCombo,
                   P::kDiskAttributeCombo, P::kDiskOptionCheck, P::kHiddenSizeCheck})
        QVERIFY2(pages.Enabled(id), qPrintable(QString::number(id)));
    QCOMPARE(pages.Text(P::kDiskSizeEdit), QStringLiteral("1.50"));

    // The CD-ROM takes word 83 from the disk size.
    pages.Click(P::kCdRomCheck);
    QVERIFY(!pages.Checked(P::kDiskSizeCheck));
    QVERIFY(!pages.Enabled(P::kDiskSizeCheck) && !pages.Enabled(P::kDiskSizeEdit) &&
            !pages.Enabled(P::kDiskUnitCombo));
    QVERIFY(pages.Enabled(P::kCdRomTypeCombo) && pages.Enabled(P::kCdRomAttributeCombo) &&
            pages.Enabled(P::kCdRomSizeEdit));
    pages.Click(P::kCdRomCheck);
    QVERIFY(pages.Enabled(P::kDiskSizeCheck) && !pages.Enabled(P::kDiskSizeEdit));
    pages.Click(P::kDiskSizeCheck);
    QVERIFY(pages.Enabled(P::kDiskSizeEdit) && pages.Enabled(P::kDiskUnitCombo));

    pages.Click(P::kHiddenSizeCheck);
    QVERIFY(pages.Enabled(P::kHiddenSizeEdit));
    pages.Click(P::kPasswordOnRadio);
    for (int id : {1063, 1064, 1065, 1066})
        QVERIFY(pages.Enabled(id));
    pages.Click(IdentityFields::kDefaultInquiryRadio);
    QVERIFY(!pages.Enabled(1027) && !pages.Enabled(1028) && !pages.Enabled(1048));

    // The Custom page edits nothing of this family.
    QVERIFY(!DialogItem(pages.custom.get(), InquiryDialog::kPagesOnRadio)->isEnabled());
    QVERIFY(!DialogItem(pages.custom.get(), InquiryDialog::kCdRomSizeEdit)->isEnabled());
}

void SettingDialog2301Test::useExpertFlagFreezesThePage()
{
    Pages pages;
    QVERIFY(pages.LoadFile(ImageFile(pages.folder, QStringLiteral("source.bin"), CdRomStorage)));
    const FirmwareImage loaded = pages.setting->Image();
    pages.setting->SetUseExpert(true);
    pages.Page().LoadParameters();

    const std::vector<int> parameterControls = {
        1012, 1018, 2024, 2025, 1025, 1026, 1027, 1028, 1048, 1063, 1064, 1065, 1066, 1109, 1110, 1111, 1112,
        1029, 1030, 1070, 1019, 1020, 1021, 1022, 1011, 1014, 1016};
    for (int id : parameterControls)
        QVERIFY2(!pages.Enabled(id), qPrintable(QString::number(id)));
    for (int radio = 0; radio < 16; ++radio)
        QVERIFY(!pages.Enabled(LedStatusEditor::kFirstLedRadio + radio));
    for (int id : {1004, 1005, 1038, 1006, 1007, 1008})
        QVERIFY2(pages.Enabled(id), qPrintable(QString::number(id)));

    // The parameters are the expert words' now: a save stores the descriptor only,
    // and a size that would be refused is not even read.
    pages.Control<QLineEdit>(P::kCdRomSizeEdit)->setText(QStringLiteral("abc"));
    pages.Type(1004, QStringLiteral("beef"));
    pages.Save(QStringLiteral("expert.bin"));
    QVERIFY2(pages.messages.isEmpty(), qPrintable(Messages(pages)));
    const auto saved = ReadBackImage(pages.Path(QStringLiteral("expert.bin")));
    QVERIFY(saved);
    FirmwareImage expected = loaded;
    for (size_t at : {size_t(8), size_t(96)}) {
        expected.descriptor[at] = 0xef;
        expected.descriptor[at + 1] = 0xbe;
    }
    QVERIFY2(*saved == expected, qPrintable(ImageDifferences(expected, *saved)));

    pages.setting->SetUseExpert(false);
    pages.Control<QAbstractButton>(IdentityFields::kDefaultInquiryRadio)->setChecked(true);
    pages.Page().EnablePage(true);
    for (int id : {1012, 1111, 1011, 1019, 1029, 1063})
        QVERIFY2(pages.Enabled(id), qPrintable(QString::number(id)));
    QVERIFY(!pages.Enabled(P::kDiskSizeCheck)); // the CD-ROM is on
    // The default INQUIRY texts are the chip's: their edits take nothing.
    QVERIFY(!pages.Enabled(1027) && !pages.Enabled(1028) && !pages.Enabled(1048));
}

void SettingDialog2301Test::expertWindowStoresOnlyCheckedParameters()
{
    // The expert window stores the page before it shows the words and reloads it
    // after: a size the words cannot hold stores nothing and says why.
    Pages pages;
    QVERIFY(pages.LoadFile(ImageFile(pages.folder, QStringLiteral("source.bin"), CdRomStorage)));
    pages.Type(P::kCdRomSizeEdit, QStringLiteral("0"));
    pages.Click(P::kPasswordOffRadio);
    const FirmwareImage before = pages.setting->Image();
    QVERIFY(!pages.setting->StoreChipParameters());
    QCOMPARE(pages.messages, QStringList{k::kCdRomSizeRangeText});
    QVERIFY2(pages.setting->Image() == before, qPrintable(ImageDifferences(before, pages.setting->Image())));

    pages.Type(P::kCdRomSizeEdit, QStringLiteral("200"));
    QVERIFY(pages.setting->StoreChipParameters());
    ParameterWords words = pages.setting->Words();
    QCOMPARE(words[83], k::SwapWordBytes(200 * 512 - 1));
    QCOMPARE(words[87], 0u);
    // The expert words changed meanwhile: the page shows them.
    words[86] = k::SwapWordBytes(9 * 2048);
    pages.setting->ReloadChipParameters();
    QCOMPARE(pages.Text(P::kCdRomSizeEdit), QStringLiteral("200"));
    QCOMPARE(pages.Text(P::kHiddenSizeEdit), QStringLiteral("9"));
    QVERIFY(pages.Checked(P::kPasswordOffRadio));
}

// ---- look --------------------------------------------------------------------------------------

void SettingDialog2301Test::captionsAndItems()
{
    Pages pages;
    const auto caption = [&](int id) {
        QWidget* control = DialogItem(&pages.Page(), id);
        if (auto* group = qobject_cast<CXGroupBox*>(control))
            return group->text();
        return control ? control->property("text").toString() : QStringLiteral("<none>");
    };
    QCOMPARE(caption(P::kUsbGroup), QStringLiteral("USB Descriptor Parameter Setting"));
    QCOMPARE(caption(P::kLedGroup), QStringLiteral("LED Setting"));
    QCOMPARE(caption(P::kInquiryGroup), QStringLiteral("INQUIRY Setting"));
    QCOMPARE(caption(P::kDiskGroup), QStringLiteral("Disk Setting"));
    QCOMPARE(caption(P::kDiskPartitionGroup), QStringLiteral("Partition 1"));
    QCOMPARE(caption(P::kCdRomGroup), QStringLiteral("Partition 2"));
    QCOMPARE(caption(P::kLed0Group), QStringLiteral("LED 0"));
    QCOMPARE(caption(P::kDefaultInquiryText), QStringLiteral("\"TAVRIMEX 2301\""));
    QCOMPARE(caption(3104), QStringLiteral("(hex)"));
    QCOMPARE(caption(LedStatusEditor::RadioId(1, kLedOff)), QStringLiteral("Off"));
    QCOMPARE(caption(1053), QStringLiteral("Capacity"));

    const auto items = [&](int id) {
        QStringList texts;
        auto* combo = pages.Control<QComboBox>(id);
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    };
    QCOMPARE(items(P::kCdRomTypeCombo), QStringList{"CD-ROM"});
    QCOMPARE(items(P::kDiskTypeCombo), QStringList{"Disk"});
    QCOMPARE(items(P::kDiskAttributeCombo), (QStringList{"Standard", "Alternate"}));
    QCOMPARE(items(P::kCdRomAttributeCombo), (QStringList{"Standard", "Alternate"}));
    QCOMPARE(items(P::kDiskUnitCombo), (QStringList{"MB", "GB"}));
    QCOMPARE(pages.Index(P::kDiskUnitCombo), 0);
    const QStringList schemas = items(LedStatusEditor::kSchemaCombo);
    QCOMPARE(schemas.size(), 8); // seven presets, then "Custom", chosen
    QCOMPARE(schemas.last(), QStringLiteral("Custom"));
    QCOMPARE(pages.Index(LedStatusEditor::kSchemaCombo), 7);

    // Before any load the page of the start-up family shows.
    QVERIFY(pages.Page().isVisibleTo(pages.setting.get()));
    QVERIFY(!pages.setting->ChipPageOf(ChipPage::Page2208)->isVisibleTo(pages.setting.get()));
}

void SettingDialog2301Test::layoutFitsEveryModule_data()
{
    QTest::addColumn<int>("variant");
    for (int variant : {8, 9, 10, 11})
        QTest::newRow(qPrintable(QStringLiteral("Res%1").arg(variant))) << variant;
}

void SettingDialog2301Test::layoutFitsEveryModule()
{
    QFETCH(int, variant);
    const InstalledModule module(variant);
    QVERIFY2(module.loaded, qPrintable(module.error));

    Pages pages;
    SettingDialog2301& page = pages.Page();
    // The page lies inside the Setting page, in the place the Setting page gives it.
    QVERIFY(pages.setting->rect().contains(page.geometry()));
    QCOMPARE(page.size(), pages.setting->ChipPageOf(ChipPage::Page2208)->size());
    QCOMPARE(page.findChildren<CXGroupBox*>(Qt::FindDirectChildrenOnly).size(), 9);
    const QStringList faults =
        ChipPageLayoutFaults(page) + GroupsOutside(page, P::kLedGroup, {P::kLed0Group, P::kLed1Group}) +
        GroupsOutside(page, P::kDiskGroup, {P::kCdRomGroup, P::kDiskPartitionGroup, P::kPasswordGroup});
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

QTEST_MAIN(SettingDialog2301Test)
#include "setting_dialog_2301_test.moc"

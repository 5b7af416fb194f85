// The Custom page: the page stream read within its 36 bytes and built only when
// it fits, the CD-ROM size bounds, the page filled from a KV2208 image and stored
// into it through the Setting page's save, the refusals that leave the image as
// it was, a stream from elsewhere that the entries cannot show whole kept as it is,
// the inert page of the other families, the enabling rules and the typed hex
// fields.

#include "editor_page_support.h"

#include "image/image_document.h"

#include <QAbstractButton>
#include <QFileInfo>

using namespace zelpro;
using namespace zelpro::testing_support;
using I = InquiryDialog;

// Registers the custom value types so QTest data columns and QFETCH can carry them; the rows below
// pass whole streams, entry lists and optional size fields.
Q_DECLARE_METATYPE(zelpro::InquiryStream)
Q_DECLARE_METATYPE(std::vector<zelpro::InquiryPageEntry>)
Q_DECLARE_METATYPE(std::optional<uint16_t>)

namespace {

// Places the listed bytes from byte 0 and leaves every later byte zero, since the stream starts
// value-initialised. Nothing bounds the index, so the list must fit in the stream.
InquiryStream Stream(std::initializer_list<int> bytes)
{
    InquiryStream stream{};
    size_t i = 0;
    for (int byte : bytes)
        stream[i++] = uint8_t(byte);
    return stream;
}

// Gives `count` consecutive byte values from `first`, so Bytes(12) is 0x10 through 0x1B. Values
// past 0xFF wrap through the uint8_t cast.
std::vector<uint8_t> Bytes(int count, uint8_t first = 0x10)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(uint8_t(first + i));
    return bytes;
}

// An entry of `length` data bytes, as stream bytes: code, length, data.
std::vector<int> EntryBytes(int code, int length)
{
    // With data from Bytes, EntryBytes(0x82, 2) gives 82 02 10 11.
    std::vector<int> bytes{code, length};
    for (uint8_t byte : Bytes(length))
        bytes.push_back(byte);
    return bytes;
}

// Writes the count at byte 0 and the entries back to back from byte 1. The count is taken as
// given, so it can disagree with the entries.
InquiryStream StreamOf(int count, const std::vector<std::vector<int>>& entries)
{
    InquiryStream stream{};
    stream[0] = uint8_t(count);
    size_t p = 1;
    // Bytes that would land past the stream's end are dropped without notice. This lets a row
    // describe an entry that runs past the 36 bytes, and the stream simply ends there.
    for (const auto& entry : entries)
        for (int byte : entry)
            if (p < stream.size())
                stream[p++] = uint8_t(byte);
    return stream;
}

// One row of the page as the operator fills it.
struct EntryInput {
    // Drives the entry's check in Fill; code and data are the texts put in that entry's two hex
    // edits.
    bool used;
    QString code;
    QString data;
};

} // namespace

class InquiryDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Every test needs InstallProgramModule to succeed first; the module is released once, after
    // the last test.
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void streamIsReadWithinItsBuffer_data();
    void streamIsReadWithinItsBuffer();
    void streamIsBuiltOnlyWhenItFits_data();
    void streamIsBuiltOnlyWhenItFits();
    void cdRomSizeBounds_data();
    void cdRomSizeBounds();
    void captionsAndTheInertPageBeforeALoad();
    void loadShowsTheImage();
    void saveStoresThePageAndReloads_data();
    void saveStoresThePageAndReloads();
    void refusedFieldsLeaveTheImageAsItWas_data();
    void refusedFieldsLeaveTheImageAsItWas();
    void streamNotShownWholeIsKept_data();
    void streamNotShownWholeIsKept();
    void otherFamiliesLeaveThePageInert_data();
    void otherFamiliesLeaveThePageInert();
    void enablingRules();
    void typedFieldsTakeHexOnly();

private:
    // The custom page's control with that id, or null when it is not a button, since qobject_cast
    // yields null on a type mismatch.
    static QAbstractButton* Button(EditorPages& pages, int id)
    {
        return qobject_cast<QAbstractButton*>(DialogItem(pages.custom.get(), id));
    }
    static QLineEdit* Edit(EditorPages& pages, int id)
    {
        return qobject_cast<QLineEdit*>(DialogItem(pages.custom.get(), id));
    }
    static bool Enabled(EditorPages& pages, int id) { return DialogItem(pages.custom.get(), id)->isEnabled(); }
    // Always sets all four rows, so rows past the list are unchecked and cleared, and Fill(pages,
    // {}) blanks the whole page. A row's three controls sit at the same offset k from their first
    // ids.
    static void Fill(EditorPages& pages, const QList<EntryInput>& entries)
    {
        for (int k = 0; k < 4; ++k) {
            const EntryInput input = k < entries.size() ? entries[k] : EntryInput{false, QString(), QString()};
            Button(pages, I::kFirstEntryCheck + k)->setChecked(input.used);
            Edit(pages, I::kFirstPageCodeEdit + k)->setText(input.code);
            Edit(pages, I::kFirstPageDataEdit + k)->setText(input.data);
        }
    }
    // Nine words of four bytes cover the 36-byte stream. Words() is read again on each pass, so
    // the result reflects the image as it stands at the call.
    static std::vector<uint32_t> StreamWords(EditorPages& pages)
    {
        std::vector<uint32_t> words;
        for (int j = 0; j < 9; ++j)
            words.push_back(pages.setting->Words()[kInquiryStreamWord + j]);
        return words;
    }
};

void InquiryDialogTest::streamIsReadWithinItsBuffer_data()
{
    QTest::addColumn<InquiryStream>("stream");
    QTest::addColumn<std::vector<InquiryPageEntry>>("entries");
    QTest::addColumn<bool>("whole"); // the entries build the stream again, byte for byte

    // One entry: count 1, code 0x80, two data bytes. Its own rebuild gives the same bytes, so it
    // is whole.
    QTest::newRow("one entry") << Stream({1, 0x80, 2, 0x01, 0x23})
                               << std::vector<InquiryPageEntry>{{0x80, {0x01, 0x23}}} << true;
    QTest::newRow("no data") << Stream({1, 0x83, 0}) << std::vector<InquiryPageEntry>{{0x83, {}}} << true;
    // A count of 0 lists nothing. The bytes after it are not zero, and rebuilding no entries would
    // leave them zero, so the stream is not whole.
    QTest::newRow("none") << Stream({0, 0x80, 2, 1, 2}) << std::vector<InquiryPageEntry>{} << false;
    // 0xFF reads as a count of -1, so no entries are listed.
    QTest::newRow("a negative count reads none")
        << Stream({0xFF, 0x80, 1, 1}) << std::vector<InquiryPageEntry>{} << false;
    // At most four entries are read; the fifth is lost, so the stream is not whole.
    QTest::newRow("a fifth entry is dropped")
        << StreamOf(5, {{1, 1, 0xA}, {2, 1, 0xB}, {3, 1, 0xC}, {4, 1, 0xD}, {5, 1, 0xE}})
        << std::vector<InquiryPageEntry>{{1, {0xA}}, {2, {0xB}}, {3, {0xC}}, {4, {0xD}}} << false;
    // Entries hold at most 12 data bytes. The first longer entry stops the reading, but the
    // entries before it are kept.
    QTest::newRow("an entry of 13 bytes ends the list")
        << StreamOf(2, {{0x81, 1, 0xA}, EntryBytes(0x82, 13)}) << std::vector<InquiryPageEntry>{{0x81, {0xA}}}
        << false;
    // The first two entries take bytes 1 to 28. The third entry's header sits at 29 and 30, but
    // its 12 data bytes would end at byte 42, so the list stops after two.
    QTest::newRow("an entry past the 36 bytes ends the list")
        << StreamOf(3, {EntryBytes(1, 12), EntryBytes(2, 12), EntryBytes(3, 12)})
        << std::vector<InquiryPageEntry>{{1, Bytes(12)}, {2, Bytes(12)}} << false;
    // Three entries take bytes 1 to 34. The fourth entry's header would need bytes 35 and 36, and
    // byte 36 is outside the stream.
    QTest::newRow("a header past the 36 bytes ends the list")
        << StreamOf(4, {EntryBytes(1, 12), EntryBytes(2, 12), EntryBytes(3, 4), {4, 0}})
        << std::vector<InquiryPageEntry>{{1, Bytes(12)}, {2, Bytes(12)}, {3, Bytes(4)}} << false;
    // Past the one real entry, the zero bytes read as entries of code 0 with no data. Rebuilding
    // those entries gives the same zeros, so the stream counts as whole.
    QTest::newRow("a count above the entries there are")
        << StreamOf(3, {{0x81, 1, 0xA}}) << std::vector<InquiryPageEntry>{{0x81, {0xA}}, {0, {}}, {0, {}}} << true;
}

void InquiryDialogTest::streamIsReadWithinItsBuffer()
{
    QFETCH(InquiryStream, stream);
    QFETCH(std::vector<InquiryPageEntry>, entries);
    QFETCH(bool, whole);
    QVERIFY(ParseInquiryStream(stream) == entries);
    QCOMPARE(IsShownWhole(stream), whole);
}

void InquiryDialogTest::streamIsBuiltOnlyWhenItFits_data()
{
    QTest::addColumn<std::vector<InquiryPageEntry>>("entries");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<int>("length");

    // Length is 1 count byte plus, for each entry, a code, a length byte and its data: here 1 + 2
    // + 2 = 5.
    QTest::newRow("one entry") << std::vector<InquiryPageEntry>{{0x80, {0x01, 0x23}}} << true << 5;
    // 1 + 14 + 14 + 7 = 36, exactly the stream's size.
    QTest::newRow("36 bytes") << std::vector<InquiryPageEntry>{{1, Bytes(12)}, {2, Bytes(12)}, {3, Bytes(5)}}
                              << true << 36;
    QTest::newRow("37 bytes") << std::vector<InquiryPageEntry>{{1, Bytes(12)}, {2, Bytes(12)}, {3, Bytes(6)}}
                              << false << 37;
    // 1 + 4 × 14 = 57. Four full entries can never fit in the stream.
    QTest::newRow("four of 12 bytes: 57")
        << std::vector<InquiryPageEntry>{{1, Bytes(12)}, {2, Bytes(12)}, {3, Bytes(12)}, {4, Bytes(12)}} << false << 57;
}

void InquiryDialogTest::streamIsBuiltOnlyWhenItFits()
{
    QFETCH(std::vector<InquiryPageEntry>, entries);
    QFETCH(bool, fits);
    QFETCH(int, length);

    // The length is reported even when it is too long; only the build refuses to make the stream.
    QCOMPARE(InquiryStreamLength(entries), length);
    const std::optional<InquiryStream> stream = BuildInquiryStream(entries);
    QCOMPARE(stream.has_value(), fits);
    if (fits) {
        // A built stream's count byte holds the number of entries, and it reads back into the same
        // entries.
        QCOMPARE(int((*stream)[0]), int(entries.size()));
        QVERIFY(ParseInquiryStream(*stream) == entries);
    }
}

void InquiryDialogTest::cdRomSizeBounds_data()
{
    QTest::addColumn<qint64>("kilobytes");
    QTest::addColumn<std::optional<uint16_t>>("field");

    // Under 2 KB there is no whole sector, so no field exists.
    QTest::newRow("0") << qint64(0) << std::optional<uint16_t>();
    QTest::newRow("1") << qint64(1) << std::optional<uint16_t>();
    // The field holds kilobytes / 2 − 1, so 2 KB gives 0.
    QTest::newRow("2: one sector") << qint64(2) << std::optional<uint16_t>(0);
    QTest::newRow("2048") << qint64(2048) << std::optional<uint16_t>(1023);
    // 2049 / 2 rounds down to 1024, and 1024 − 1 = 1023.
    QTest::newRow("2049 halves down") << qint64(2049) << std::optional<uint16_t>(1023);
    // 131072 / 2 − 1 = 65535, the largest value a 16-bit field holds.
    QTest::newRow("131072: the largest") << qint64(131072) << std::optional<uint16_t>(65535);
    // 131074 / 2 − 1 = 65536, which does not fit in 16 bits, so the size is refused.
    QTest::newRow("131074: would wrap to 0") << qint64(131074) << std::optional<uint16_t>();
    QTest::newRow("INT32_MAX") << qint64(INT32_MAX) << std::optional<uint16_t>();
}

void InquiryDialogTest::cdRomSizeBounds()
{
    QFETCH(qint64, kilobytes);
    QFETCH(std::optional<uint16_t>, field);
    QCOMPARE(CdRomSizeFieldFor(kilobytes), field);
    // Checks the way back: (field + 1) × 2 gives the kilobytes with the odd one dropped, so 2049
    // returns as 2048.
    if (field)
        QCOMPARE(CdRomKilobytes(*field), int(kilobytes & ~1));
}

void InquiryDialogTest::captionsAndTheInertPageBeforeALoad()
{
    EditorPages pages;
    const auto text = [&](int id) { return DialogItem(pages.custom.get(), id)->property("text").toString(); };
    QCOMPARE(text(I::kUnitCaption), QStringLiteral("(hex)"));
    QCOMPARE(text(I::kPageCodeCaption), QStringLiteral("Page Code"));
    QCOMPARE(text(I::kPagesOnRadio), QStringLiteral("Enable"));
    QCOMPARE(text(I::kCdRomCheck), QStringLiteral("Enable"));
    // The caption of the pages-on radio is the only font checked here.
    QVERIFY(DialogItem(pages.custom.get(), I::kPagesOnRadio)->font().bold());
    // No image yet: family 0, nothing to edit.
    QVERIFY(Button(pages, I::kPagesOffRadio)->isChecked());
    // Samples the first entry's check and code edit and the last entry's data edit, not every
    // entry control.
    for (int id : {int(I::kPagesOffRadio), int(I::kPagesOnRadio), int(I::kCdRomCheck), int(I::kCdRomSizeEdit),
                   int(I::kFirstEntryCheck), int(I::kFirstPageCodeEdit), int(I::kFirstPageDataEdit) + 3})
        QVERIFY2(!Enabled(pages, id), qPrintable(QString::number(id)));
}

void InquiryDialogTest::loadShowsTheImage()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    // The sample: custom pages off, none listed, a CD-ROM of 3584 sectors (7168 KB).
    QVERIFY(Button(pages, I::kPagesOffRadio)->isChecked());
    QVERIFY(Button(pages, I::kCdRomCheck)->isChecked());
    QCOMPARE(Edit(pages, I::kCdRomSizeEdit)->text(), QStringLiteral("7168"));
    QVERIFY(Enabled(pages, I::kCdRomSizeEdit));
    QVERIFY(!Button(pages, I::kFirstEntryCheck)->isChecked());

    ParameterWords words = pages.setting->Words();
    // Stream bytes are packed low byte first. 0x01028002 reads 02 80 02 01: a count of 2, code
    // 0x80, length 2 and the first data byte. The next word's 23 81 00 00 then gives data 0x23 and
    // code 0x81 with length 0.
    words[kInquiryOnWord] |= kInquiryPagesOnBit;
    words[49] = 0x01028002; // a count of 2, then 80 [01 23] and 81 []
    words[50] = 0x00008123;
    words[kCdRomFlagWord] &= ~kCdRomOnBit;
    // Reloads the page from the changed words. The test relies on writes through `words` reaching
    // the image the page shows.
    pages.setting->LoadFamilyPage();

    QVERIFY(Button(pages, I::kPagesOnRadio)->isChecked());
    QVERIFY(!Button(pages, I::kCdRomCheck)->isChecked());
    QVERIFY(!Enabled(pages, I::kCdRomSizeEdit));
    QCOMPARE(Edit(pages, I::kCdRomSizeEdit)->text(), QStringLiteral("7168")); // shown either way
    const QStringList codes{QStringLiteral("80"), QStringLiteral("81"), QString(), QString()};
    const QStringList data{QStringLiteral("0123"), QString(), QString(), QString()};
    for (int k = 0; k < 4; ++k) {
        // Only the two listed entries are checked.
        QCOMPARE(Button(pages, I::kFirstEntryCheck + k)->isChecked(), k < 2);
        QCOMPARE(Edit(pages, I::kFirstPageCodeEdit + k)->text(), codes[k]);
        QCOMPARE(Edit(pages, I::kFirstPageDataEdit + k)->text(), data[k]);
        // Each entry's edits follow its check.
        QCOMPARE(Enabled(pages, I::kFirstPageCodeEdit + k), k < 2);
        QCOMPARE(Enabled(pages, I::kFirstPageDataEdit + k), k < 2);
    }
}

void InquiryDialogTest::saveStoresThePageAndReloads_data()
{
    QTest::addColumn<bool>("pagesOn");
    QTest::addColumn<QList<EntryInput>>("entries");
    QTest::addColumn<QString>("cdRomSize"); // empty: CD-ROM off
    QTest::addColumn<std::vector<uint32_t>>("streamWords");
    QTest::addColumn<uint32_t>("sizeBytes"); // word 2 bytes 2 and 3
    QTest::addColumn<QStringList>("reloaded"); // code and data of each listed entry after a reload
    QTest::addColumn<QString>("reloadedSize");

    // The odd-length data "123" is stored as 01 23. The stream 01 80 02 01 23 packs into
    // 0x01028001 and 0x00000023. With the CD-ROM off, the size field is stored as 0, and it
    // reloads as 2 KB.
    QTest::newRow("one entry, odd data")
        << true << QList<EntryInput>{{true, "80", "123"}} << QString()
        << std::vector<uint32_t>{0x01028001, 0x00000023, 0, 0, 0, 0, 0, 0, 0} << 0u
        << QStringList{"80", "0123"} << "2";
    // The unchecked first row adds nothing, so the stream is 01 82 01 22, i.e. 0x22018201. On
    // reload the entry sits in the first check.
    QTest::newRow("an unchecked entry is skipped")
        << true << QList<EntryInput>{{false, "81", "11"}, {true, "82", "22"}} << QString()
        << std::vector<uint32_t>{0x22018201, 0, 0, 0, 0, 0, 0, 0, 0} << 0u << QStringList{"82", "22"} << "2";
    // Entries are stored even while the pages radio is off.
    QTest::newRow("stored while off")
        << false << QList<EntryInput>{{true, "83", ""}} << QString()
        << std::vector<uint32_t>{0x00008301, 0, 0, 0, 0, 0, 0, 0, 0} << 0u << QStringList{"83", ""} << "2";
    // Fills all nine words, overwriting the 36-byte stream stored first.
    QTest::newRow("36 bytes")
        << true
        << QList<EntryInput>{{true, "1", "101112131415161718191A1B"}, {true, "2", "101112131415161718191A1B"},
                             {true, "3", "1011121314"}}
        << QString()
        << std::vector<uint32_t>{0x100C0103, 0x14131211, 0x18171615, 0x021B1A19, 0x1211100C, 0x16151413,
                                 0x1A191817, 0x1005031B, 0x14131211}
        << 0u
        << QStringList{"1", "101112131415161718191A1B", "2", "101112131415161718191A1B", "3", "1011121314"}
        << "2";
    // Field 1023 (0x03FF) lands in the upper half as 0xFF03, its two bytes in swapped order.
    QTest::newRow("CD-ROM of 2048 KB") << true << QList<EntryInput>{} << QString("2048")
                                       << std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0} << 0xFF030000u
                                       << QStringList{} << "2048";
    QTest::newRow("CD-ROM of 131072 KB") << true << QList<EntryInput>{} << QString("131072")
                                         << std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0} << 0xFFFF0000u
                                         << QStringList{} << "131072";
}

void InquiryDialogTest::saveStoresThePageAndReloads()
{
    QFETCH(bool, pagesOn);
    QFETCH(QList<EntryInput>, entries);
    QFETCH(QString, cdRomSize);
    QFETCH(std::vector<uint32_t>, streamWords);
    QFETCH(uint32_t, sizeBytes);
    QFETCH(QStringList, reloaded);
    QFETCH(QString, reloadedSize);

    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    ParameterWords words = pages.setting->Words();
    // The page shows a stream of 36 bytes first: whatever the new one leaves of its words is cleared.
    StoreInquiryStream(words, StreamOf(3, {EntryBytes(0x90, 12), EntryBytes(0x91, 12), EntryBytes(0x92, 5)}), 36);
    pages.setting->LoadFamilyPage();
    QVERIFY(Button(pages, I::kFirstEntryCheck + 2)->isChecked());
    QCOMPARE(words[kInquiryStreamWord + 8], 0x14131211u);
    // The bits outside the saved fields are recorded so the checks below prove that only those
    // fields change.
    const uint32_t word2Low = words[kCdRomSizeWord] & 0xFFFF;
    const uint32_t word3Others = words[kCdRomFlagWord] & ~kCdRomOnBit;
    const uint32_t word36Others = words[kInquiryOnWord] & ~kInquiryPagesOnBit;

    Button(pages, pagesOn ? I::kPagesOnRadio : I::kPagesOffRadio)->setChecked(true);
    Fill(pages, entries);
    Button(pages, I::kCdRomCheck)->setChecked(!cdRomSize.isEmpty());
    // With the CD-ROM off, the size text is junk, which shows the size is not checked while its
    // check is off.
    Edit(pages, I::kCdRomSizeEdit)->setText(cdRomSize.isEmpty() ? QStringLiteral("junk") : cdRomSize);
    pages.Save(QStringLiteral("saved.img"));
    // Any message means the save was refused; printing the messages explains the failure.
    QVERIFY2(pages.messages.isEmpty(), qPrintable(pages.messages.join('\n')));

    // The saved file holds the words.
    const std::optional<FirmwareImage> saved = ReadBackImage(pages.Path(QStringLiteral("saved.img")));
    // The file read back must match the image in memory, so what the page stored is what was
    // written.
    QVERIFY(saved && *saved == pages.setting->Image());
    QCOMPARE(StreamWords(pages), streamWords);
    QCOMPARE((words[kInquiryOnWord] & kInquiryPagesOnBit) != 0, pagesOn);
    QCOMPARE(words[kInquiryOnWord] & ~kInquiryPagesOnBit, word36Others);
    QCOMPARE((words[kCdRomFlagWord] & kCdRomOnBit) != 0, !cdRomSize.isEmpty());
    QCOMPARE(words[kCdRomFlagWord] & ~kCdRomOnBit, word3Others);
    // Only bytes 2 and 3 change; the low half of the size word stays as loaded.
    QCOMPARE(words[kCdRomSizeWord], sizeBytes | word2Low);

    // Reloaded from the saved file: the entries sit in the first checks.
    Fill(pages, {});
    QVERIFY(pages.Load("kv2208-sample.img"));
    // The sample is loaded again, and then the saved file is opened through the setting page's own
    // load, with openChoice set to that file.
    pages.openChoice = pages.Path(QStringLiteral("saved.img"));
    pages.setting->OnLoadImage();
    QVERIFY(pages.setting->Document().isLoaded());
    for (int k = 0; k < 4; ++k) {
        // `reloaded` holds code and data in pairs, so entry k is listed when its pair exists.
        const bool listed = 2 * k < reloaded.size();
        QCOMPARE(Button(pages, I::kFirstEntryCheck + k)->isChecked(), listed);
        QCOMPARE(Edit(pages, I::kFirstPageCodeEdit + k)->text(), listed ? reloaded[2 * k] : QString());
        QCOMPARE(Edit(pages, I::kFirstPageDataEdit + k)->text(), listed ? reloaded[2 * k + 1] : QString());
    }
    QCOMPARE(Button(pages, I::kPagesOnRadio)->isChecked(), pagesOn);
    QCOMPARE(Edit(pages, I::kCdRomSizeEdit)->text(), reloadedSize);
}

void InquiryDialogTest::refusedFieldsLeaveTheImageAsItWas_data()
{
    QTest::addColumn<QList<EntryInput>>("entries");
    QTest::addColumn<QString>("cdRomSize"); // empty: CD-ROM off
    QTest::addColumn<QString>("message");

    const QString twelve = QStringLiteral("0102030405060708090A0B0C");
    // 1 + 4 × 14 = 57 bytes, which is too long for the stream.
    QTest::newRow("four entries of 12 bytes")
        << QList<EntryInput>{{true, "80", twelve}, {true, "81", twelve}, {true, "82", twelve}, {true, "83", twelve}}
        << QString() << QString(kInquiryStreamTooLongText);
    // 1 + 14 + 14 + 8 = 37 bytes, one over the limit.
    QTest::newRow("37 bytes") << QList<EntryInput>{{true, "1", twelve}, {true, "2", twelve}, {true, "3", "010203040506"}}
                              << QString() << QString(kInquiryStreamTooLongText);
    // 0 and 1 fall below one sector and 131074 overflows the field. 4294967296 is 2^32, past any
    // 32-bit value. The empty text gets the range message rather than the not-a-number one.
    for (const char* size : {"0", "1", "131074", "4294967296", ""})
        QTest::newRow(qPrintable(QStringLiteral("CD-ROM size \"%1\"").arg(QLatin1String(size))))
            << QList<EntryInput>{} << QString::fromLatin1(size) << QString(kCdRomSizeRangeText);
    QTest::newRow("CD-ROM size not a number") << QList<EntryInput>{} << QStringLiteral("12k")
                                              << QStringLiteral("The CD-ROM size \"12k\" is not a decimal number.");
    // A leading sign is not taken as part of a decimal number.
    QTest::newRow("CD-ROM size with a sign") << QList<EntryInput>{} << QStringLiteral("-2048")
                                             << QStringLiteral("The CD-ROM size \"-2048\" is not a decimal number.");
}

void InquiryDialogTest::refusedFieldsLeaveTheImageAsItWas()
{
    QFETCH(QList<EntryInput>, entries);
    QFETCH(QString, cdRomSize);
    QFETCH(QString, message);

    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    Fill(pages, entries);
    // The CD-ROM is on only for rows without entries. Entry rows are then refused for the stream
    // alone, and size rows for the size alone.
    Button(pages, I::kCdRomCheck)->setChecked(!entries.isEmpty() ? false : true);
    Edit(pages, I::kCdRomSizeEdit)->setText(cdRomSize);
    const FirmwareImage before = pages.setting->Image();

    // The check fails with exactly one message.
    QVERIFY(!pages.custom->CheckParameters());
    QCOMPARE(pages.messages, QStringList{message});
    // A save asked for anyway stores nothing.
    pages.custom->SaveParameters();
    QVERIFY(pages.setting->Image() == before);
    // The setting page's save also refuses and adds a second message, so two messages in all.
    QVERIFY(!pages.setting->SaveFamilyPage());
    QVERIFY(pages.setting->Image() == before);
    QCOMPARE(pages.messages.size(), 2);
}

void InquiryDialogTest::streamNotShownWholeIsKept_data()
{
    QTest::addColumn<InquiryStream>("stream");
    QTest::addColumn<int>("shown"); // entries the page lists

    InquiryStream longer = Stream({1, 0x80, 13});
    // Count 1, code 0x80, length 13, then 13 bytes of 0xAA at bytes 3 to 15.
    std::fill(longer.begin() + 3, longer.begin() + 16, uint8_t(0xAA)); // word 49 0xAA0D8001, 50-52 0xAAAAAAAA
    InquiryStream trailing = Stream({1, 0x82, 1, 0x22});
    // A nonzero byte after the one entry shows that entry but cannot be rebuilt from it.
    trailing[35] = 0xDE;
    QTest::newRow("an entry of 13 bytes") << longer << 0;
    QTest::newRow("a byte past the last entry") << trailing << 1;
    QTest::newRow("a fifth entry")
        << StreamOf(5, {{1, 1, 0xA}, {2, 1, 0xB}, {3, 1, 0xC}, {4, 1, 0xD}, {5, 1, 0xE}}) << 4;
    QTest::newRow("a negative count") << Stream({0xFF, 0x80, 1, 1}) << 0;
    // StreamOf cuts the stream at 36 bytes, and the third entry no longer fits, so two entries are
    // shown.
    QTest::newRow("four of 12 bytes cut at 36 bytes")
        << StreamOf(4, {EntryBytes(1, 12), EntryBytes(2, 12), EntryBytes(3, 12), EntryBytes(4, 12)}) << 2;
}

void InquiryDialogTest::streamNotShownWholeIsKept()
{
    // A stream from an image made elsewhere that the entries cannot show whole.
    QFETCH(InquiryStream, stream);
    QFETCH(int, shown);

    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    ParameterWords words = pages.setting->Words();
    // Stores the whole stream, as an image made elsewhere would hold it.
    StoreInquiryStream(words, stream, kInquiryStreamBytes);
    const std::vector<uint32_t> streamWords = StreamWords(pages);
    pages.setting->LoadFamilyPage();
    for (int k = 0; k < 4; ++k)
        QCOMPARE(Button(pages, I::kFirstEntryCheck + k)->isChecked(), k < shown);

    // Saved with the entries as loaded (the pages switched on): the words stay.
    Button(pages, I::kPagesOnRadio)->click();
    pages.Save(QStringLiteral("kept.img"));
    QVERIFY2(pages.messages.isEmpty(), qPrintable(pages.messages.join('\n')));
    const std::optional<FirmwareImage> saved = ReadBackImage(pages.Path(QStringLiteral("kept.img")));
    QVERIFY(saved && *saved == pages.setting->Image());
    QCOMPARE(StreamWords(pages), streamWords);
    QVERIFY(words[kInquiryOnWord] & kInquiryPagesOnBit);

    // Changed entries would drop what is not shown: refused, nothing stored.
    QVERIFY(Enabled(pages, I::kFirstEntryCheck));
    Button(pages, I::kFirstEntryCheck)->click();
    const FirmwareImage before = pages.setting->Image();
    pages.Save(QStringLiteral("changed.img"));
    QCOMPARE(pages.messages, QStringList{kInquiryStreamNotShownText});
    // No file is written for the refused save.
    QVERIFY(!QFileInfo::exists(pages.Path(QStringLiteral("changed.img"))));
    QVERIFY(pages.setting->Image() == before);
}

void InquiryDialogTest::otherFamiliesLeaveThePageInert_data()
{
    QTest::addColumn<QString>("sample");
    // kv2301 and kv2206 are both outside the family the page edits.
    QTest::newRow("card controller") << "kv2301-sample.img";
    QTest::newRow("old layout") << "kv2206-sample.img";
}

void InquiryDialogTest::otherFamiliesLeaveThePageInert()
{
    QFETCH(QString, sample);

    EditorPages pages;
    // The kv2208 load first enables and fills the page, so the checks below show that loading
    // another family clears it and turns it off.
    QVERIFY(pages.Load("kv2208-sample.img"));
    QVERIFY(Enabled(pages, I::kCdRomCheck));
    QVERIFY(pages.Load(qPrintable(sample)));
    QVERIFY(Button(pages, I::kPagesOffRadio)->isChecked());
    QVERIFY(!Button(pages, I::kCdRomCheck)->isChecked());
    QCOMPARE(Edit(pages, I::kCdRomSizeEdit)->text(), QString());
    for (int k = 0; k < 4; ++k) {
        QCOMPARE(Edit(pages, I::kFirstPageCodeEdit + k)->text(), QString());
        QVERIFY(!Enabled(pages, I::kFirstEntryCheck + k));
        QVERIFY(!Enabled(pages, I::kFirstPageDataEdit + k));
    }
    for (int id : {int(I::kPagesOffRadio), int(I::kPagesOnRadio), int(I::kCdRomCheck), int(I::kCdRomSizeEdit)})
        QVERIFY(!Enabled(pages, id));
    // Asking to enable the controls does not enable them for this family.
    pages.custom->EnableControls(true); // forced off for this family
    QVERIFY(!Enabled(pages, I::kPagesOnRadio));

    // Saving leaves every word as it was.
    Button(pages, I::kCdRomCheck)->setChecked(true);
    Edit(pages, I::kCdRomSizeEdit)->setText(QStringLiteral("junk"));
    const ParameterMap before = pages.setting->Image().parameters;
    QVERIFY(pages.custom->CheckParameters());
    pages.custom->SaveParameters();
    QVERIFY(pages.setting->Image().parameters == before);
    QVERIFY(pages.messages.isEmpty());
}

void InquiryDialogTest::enablingRules()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    // Pages on enables the four checks, but each entry's edits wait for that entry's check.
    Button(pages, I::kPagesOnRadio)->click();
    for (int k = 0; k < 4; ++k) {
        QVERIFY(Enabled(pages, I::kFirstEntryCheck + k));
        QVERIFY(!Enabled(pages, I::kFirstPageCodeEdit + k));
    }
    // An entry's check enables its two edits.
    Button(pages, I::kFirstEntryCheck + 2)->click();
    QVERIFY(Enabled(pages, I::kFirstPageCodeEdit + 2));
    QVERIFY(Enabled(pages, I::kFirstPageDataEdit + 2));
    QVERIFY(!Enabled(pages, I::kFirstPageCodeEdit + 1));
    // Off: every entry's check and edits.
    Button(pages, I::kPagesOffRadio)->click();
    for (int k = 0; k < 4; ++k)
        for (int id : {I::kFirstEntryCheck + k, I::kFirstPageCodeEdit + k, I::kFirstPageDataEdit + k})
            QVERIFY(!Enabled(pages, id));
    // Entry 2's check stayed checked while the pages were off, so its edits return; entry 3's do
    // not.
    Button(pages, I::kPagesOnRadio)->click();
    QVERIFY(Enabled(pages, I::kFirstPageDataEdit + 2));
    QVERIFY(!Enabled(pages, I::kFirstPageDataEdit + 3));
    // The CD-ROM size follows its check.
    Button(pages, I::kCdRomCheck)->click();
    QCOMPARE(Enabled(pages, I::kCdRomSizeEdit), Button(pages, I::kCdRomCheck)->isChecked());
    Button(pages, I::kCdRomCheck)->click();
    QCOMPARE(Enabled(pages, I::kCdRomSizeEdit), Button(pages, I::kCdRomCheck)->isChecked());

    // The chip page turns the page off and on again; the rules come back.
    pages.custom->EnableControls(false);
    QVERIFY(!Enabled(pages, I::kPagesOnRadio));
    QVERIFY(!Enabled(pages, I::kFirstPageDataEdit + 2));
    pages.custom->EnableControls(true);
    // The rules hold again after re-enabling: only the checked entry 2's edits come back.
    QVERIFY(Enabled(pages, I::kFirstPageDataEdit + 2));
    QVERIFY(!Enabled(pages, I::kFirstPageDataEdit + 3));
}

void InquiryDialogTest::typedFieldsTakeHexOnly()
{
    EditorPages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    Button(pages, I::kPagesOnRadio)->click();
    Button(pages, I::kFirstEntryCheck)->click();
    QLineEdit* code = Edit(pages, I::kFirstPageCodeEdit);
    QLineEdit* data = Edit(pages, I::kFirstPageDataEdit);
    // The code edit takes two hex digits: 'G' is rejected, and 'f' and '1' come after two digits,
    // so only "80" remains.
    QTest::keyClicks(code, QStringLiteral("8G0f1"));
    QCOMPARE(code->text(), QStringLiteral("80")); // G and a third digit are undone
    // The data edit keeps 24 hex digits, i.e. 12 bytes. The 'x' and the digits after the 24th are
    // rejected, and lower case is accepted.
    QTest::keyClicks(data, QStringLiteral("0123456789abcdefABCDEF01x23"));
    QCOMPARE(data->text(), QStringLiteral("0123456789abcdefABCDEF01"));
    QCOMPARE(data->cursorPosition(), 24);
    // What was typed is what is stored.
    pages.Save(QStringLiteral("typed.img"));
    QVERIFY(pages.messages.isEmpty());
    // The stream is 01 80 0C 01 23 … EF AB CD EF 01, so word 0 is 0x010C8001. Bytes 12 to 15, CD
    // EF 01 00, make word 3 0x0001EFCD.
    QCOMPARE(StreamWords(pages)[0], 0x010C8001u);
    QCOMPARE(StreamWords(pages)[3], 0x0001EFCDu);
}

ZELPRO_DIALOG_TEST_MAIN(InquiryDialogTest)
#include "inquiry_dialog_test.moc"

/*
 * Tests the mapping between image byte streams and image files. A name ending in lower-case ".bin"
 * is stored as raw bytes, and any other name is stored as hex text with 32 bytes per CRLF line.
 * Round trips are checked against xxd, cmp and a separate Python CRC script. Other tests check
 * that malformed hand-written text is normalised, that failed reads and writes report a reason,
 * and that a failed save keeps the previous file. Each fixture test works in its own temporary
 * directory.
 */
#include "image/image_file.h"

#include "image/firmware_image.h"
#include "image_test_support.h"
#include "tests/support/file_size_limit.h"
#include "util/settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/wait.h>

using namespace zelpro;
using namespace zelpro::test;

namespace {

// These are plain uint32_t forms of the chip family constants, used as SampleImage arguments and
// in the chipFamily comparison.
constexpr uint32_t kQrt1 = uint32_t(kChipFamilyQrt1);
constexpr uint32_t k2208 = uint32_t(kChipFamily2208);

// Exit status of a shell command line; -1 when it did not exit normally.
int RunShell(const QString& commandLine)
{
    const int status = std::system(commandLine.toLocal8Bit().constData());
    // A command killed by a signal yields -1, so it can never match the expected exit status of 0
    // or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

QString CheckTailCommand(const QString& binPath)
{
    // The script's output is discarded and only its exit status counts: the tests expect 0 for a
    // tailed image with a valid CRC and 1 otherwise.
    return QStringLiteral("python3 '%1/image_crc.py' '%2' >/dev/null").arg(QStringLiteral(ZELPRO_TEST_TOOLS), binPath);
}

QByteArray FileContent(const QString& path)
{
    QFile file(path);
    // An unreadable file yields marker text, so comparisons fail visibly instead of matching an
    // expected empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool WriteRaw(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // This succeeds only if the file opens and every byte is written; the write-only open
    // truncates any existing content.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

class ImageFileTest : public ::testing::Test {
protected:
    QString Path(const QString& name) const { return dir_.filePath(name); }
    // Each test gets a fresh directory, which is removed when the fixture is destroyed.
    QTemporaryDir dir_;
};

} // namespace

TEST(IsBinaryImageName, OnlyALowerCaseBinEndingSelectsTheBinaryForm)
{
    // Only an exact lower-case ".bin" suffix counts. "/a/b/.bin" qualifies even though the name is
    // just the extension, while "imagebin" and "bin" lack the dot.
    struct Case { const char* name; bool binary; } cases[] = {
        {"image.bin", true}, {"/a/b/.bin", true}, {"image.BIN", false}, {"image.Bin", false},
        {"image.img", false}, {"image.bin.img", false}, {"imagebin", false}, {"bin", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsBinaryImageName(QString::fromLatin1(c.name)), c.binary) << c.name;
}

TEST(ImageStreamToText, BreaksTheLineAfterEvery32ndByte)
{
    // Counting bytes 0, 1, 2, ... make every expected line predictable.
    auto counting = [](size_t n) {
        Bytes bytes;
        for (size_t i = 0; i < n; ++i)
            bytes.push_back(uint8_t(i));
        return bytes;
    };
    const std::string line0 = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
                              "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f ";
    const std::string line1 = "20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f "
                              "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f ";
    // Each byte becomes "xx ", so 31 bytes give 93 characters with no line end. 32 bytes give 96
    // characters plus CRLF, and the 33rd byte starts an unterminated second line.
    struct Case { size_t size; std::string text; } cases[] = {
        {0, ""},
        {1, "00 "},
        {31, line0.substr(0, 93)},
        {32, line0 + "\r\n"},
        {33, line0 + "\r\n20 "},
        {64, line0 + "\r\n" + line1 + "\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImageStreamToText(counting(c.size)), c.text) << c.size;
}

TEST_F(ImageFileTest, RoundTripsInBothFormsCheckedByXxdAndAnIndependentCrc)
{
    // The tailed flag says both that the stream fills whole 32-byte lines and that the CRC script
    // accepts it. The two "old" images have no tail.
    struct Case { const char* name; FirmwareImage image; bool tailed; } cases[] = {
        {"old", SampleImage(0, std::nullopt), false},
        {"old_with_family_key", SampleImage(0, kQrt1), false},
        {"kv2208", SampleImage(k2208, std::nullopt), true},
        {"kv2208_two_kilobytes", SampleImage(k2208, std::nullopt, 1200, 600), true},
        {"qrt1", SampleImage(kQrt1, kQrt1), true},
    };
    ASSERT_TRUE(dir_.isValid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = Build(c.image);
        const QString base = Path(QString::fromLatin1(c.name));
        QString error;
        ASSERT_TRUE(WriteImageFile(base + ".bin", stream, &error)) << error.toStdString();
        // The same stream goes to both forms, so every check below compares them.
        ASSERT_TRUE(WriteImageFile(base + ".img", stream, &error)) << error.toStdString();

        // Both forms load back to the same stream and the same image.
        for (const QString& path : {base + ".bin", base + ".img"}) {
            const auto loaded = ReadImageFile(path, &error);
            ASSERT_TRUE(loaded.has_value()) << error.toStdString();
            EXPECT_EQ(*loaded, stream) << path.toStdString();
            // The loaded stream must also parse back to the image that built it.
            EXPECT_EQ(ParseImage(*loaded), c.image) << path.toStdString();
        }

        // The binary form is the stream; the text form is the same bytes to xxd.
        const QByteArray bin = FileContent(base + ".bin");
        EXPECT_EQ(Bytes(bin.begin(), bin.end()), stream);
        // The xxd reverse plain dump ignores whitespace and line ends; the result must equal the
        // binary file byte for byte. The .xxd file is reused at 139.
        EXPECT_EQ(RunShell(QStringLiteral("xxd -r -p '%1.img' > '%1.xxd' && cmp -s '%1.xxd' '%1.bin'").arg(base)), 0);

        // Text lines: 32 groups of "xx " and CRLF, 98 bytes; a last partial line has no line end.
        const QByteArray text = FileContent(base + ".img");
        const size_t fullLines = stream.size() / 32;
        // Each byte takes three characters and each full line adds CRLF. For example, a 64-byte
        // stream gives 192 + 4 = 196 characters.
        EXPECT_EQ(size_t(text.size()), stream.size() * 3 + fullLines * 2);
        const QList<QByteArray> lines = text.split('\n');
        for (size_t i = 0; i < fullLines; ++i) {
            // Splitting on LF leaves the CR on each line, so a full line is 96 + 1 = 97
            // characters.
            EXPECT_EQ(lines[qsizetype(i)].size(), 97) << "line " << i;
            EXPECT_TRUE(lines[qsizetype(i)].endsWith(" \r")) << "line " << i;
        }
        // When the stream fills whole lines, the final split piece after the last LF is empty,
        // which matches 0 * 3.
        EXPECT_EQ(lines.last().size(), qsizetype(stream.size() % 32) * 3);
        EXPECT_EQ(text.endsWith("\r\n"), c.tailed);

        // The tail, padding and CRC, checked by a separate implementation.
        EXPECT_EQ(RunShell(CheckTailCommand(base + ".bin")), c.tailed ? 0 : 1);
        // Running the script on the xxd reconstruction checks the text form's bytes independently
        // of the reader.
        EXPECT_EQ(RunShell(CheckTailCommand(base + ".xxd")), c.tailed ? 0 : 1);
    }
}

TEST_F(ImageFileTest, IndependentCrcCheckCatchesACorruptedTail)
{
    const Bytes stream = Build(SampleImage(kQrt1, kQrt1));
    // The low bit is flipped at the first byte, the middle, the third-from-last and the last byte;
    // each flip must make the script fail. The same path is overwritten every time.
    for (size_t flipped : {size_t(0), stream.size() / 2, stream.size() - 3, stream.size() - 1}) {
        Bytes corrupted = stream;
        corrupted[flipped] ^= 0x01;
        const QString path = Path(QStringLiteral("corrupted.bin"));
        ASSERT_TRUE(WriteImageFile(path, corrupted, nullptr));
        EXPECT_EQ(RunShell(CheckTailCommand(path)), 1) << flipped;
    }
}

TEST_F(ImageFileTest, LoadAndSaveOfAHandWrittenTextImageNormaliseIt)
{
    // A QRT1 image in loose text: upper case, tabs, LF and CRLF, records out of the
    // writer's order, foreign block header bytes and a stale CRC.
    QByteArray text = "13 00 00 01 00 D1 D2\n"
                      "03 00 00\t51 52 54 31\r\n"
                      "04 01 00 02 00 12 AA BB 00 00 A1\n"
                      "05 01 00 02 00   03 02 00 00 00 00 03 80\r\n"; // S = 38
    // The four records hold 38 bytes, these 970 zeros bring the total to 1008, and the 16-byte
    // line below makes 1024, the size the saved file must keep.
    for (int i = 0; i < 970; ++i)
        text += "00 ";
    text += "54 41 56 52 49 4D 45 58 00 00 00 00 00 30 00 00\r\n";
    const QString loose = Path(QStringLiteral("loose.img"));
    ASSERT_TRUE(WriteRaw(loose, text));

    QString error;
    const auto stream = ReadImageFile(loose, &error);
    ASSERT_TRUE(stream.has_value()) << error.toStdString();
    const auto image = ParseImage(*stream);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->chipFamily, kQrt1);
    const QString saved = Path(QStringLiteral("saved.bin"));
    ASSERT_TRUE(WriteImageFile(saved, Build(*image), &error)) << error.toStdString();

    const QByteArray bin = FileContent(saved);
    ASSERT_EQ(bin.size(), 1024);
    // The first 38 saved bytes show the records in the writer's order, rewritten in lower-case
    // hex.
    EXPECT_EQ(HexOf(Bytes(bin.begin(), bin.begin() + 38)),
              "04 01 00 02 00 "                                   // list 1
              "03 00 00 51 52 54 31 03 02 00 00 00 00 03 "        // parameters, sorted
              "12 00 20 00 00 a1 13 43 01 01 00 d1 d2 "           // QRT1 block headers
              "05 01 00 02 00 80");                               // list 2, end
    // The saved file passes the CRC script, so the stale CRC in the loose text was recomputed on
    // save.
    EXPECT_EQ(RunShell(CheckTailCommand(saved)), 0);
}

TEST_F(ImageFileTest, UpperCaseBinNameIsReadAndWrittenAsText)
{
    const Bytes stream = Build(SampleImage(k2208, std::nullopt));
    const QString path = Path(QStringLiteral("image.BIN"));
    ASSERT_TRUE(WriteImageFile(path, stream, nullptr));
    const QByteArray content = FileContent(path);
    // An upper-case "BIN" is not the binary form, so the file holds lower-case hex text.
    EXPECT_TRUE(content.startsWith("04 34 12 ef be 01 10 00 ")) << content.left(30).toStdString();
    EXPECT_EQ(ReadImageFile(path, nullptr), stream);

    // The same bytes in a file named .bin are taken raw, not as text.
    ASSERT_TRUE(WriteRaw(Path(QStringLiteral("text.bin")), "80 "));
    // A lower-case .bin file is read verbatim: the text "80 " loads as three ASCII bytes.
    EXPECT_EQ(ReadImageFile(Path(QStringLiteral("text.bin")), nullptr), (Bytes{'8', '0', ' '}));
}

TEST_F(ImageFileTest, ReadFailuresAreReported)
{
    // Both a missing file and a directory must fail to open.
    for (const QString& path : {Path(QStringLiteral("missing.img")), dir_.path()}) {
        QString error;
        EXPECT_FALSE(ReadImageFile(path, &error).has_value()) << path.toStdString();
        EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot open the image file \"%1\": ").arg(path)))
            << error.toStdString();
    }
}

TEST_F(ImageFileTest, SaveIntoAMissingFolderOrOverAFolderFailsWithAReason)
{
    const Bytes stream = Build(SampleImage(k2208, std::nullopt));
    // This folder carries an image file name, to check that saving refuses to overwrite it.
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder.img")));
    for (const QString& path : {Path(QStringLiteral("missing/image.img")), Path(QStringLiteral("missing/image.bin")),
                                Path(QStringLiteral("folder.img"))}) {
        QString error;
        EXPECT_FALSE(WriteImageFile(path, stream, &error)) << path.toStdString();
        EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot create the image file \"%1\": ").arg(path)))
            << error.toStdString();
        // The message must be longer than the prefix, so a reason follows it.
        EXPECT_GT(error.size(), QStringLiteral("Cannot create the image file \"%1\": ").arg(path).size());
    }
    // Saving does not create a missing parent folder.
    EXPECT_FALSE(QFile::exists(Path(QStringLiteral("missing"))));
    EXPECT_TRUE(QFileInfo(Path(QStringLiteral("folder.img"))).isDir());
}

TEST_F(ImageFileTest, FailedSaveLeavesTheExistingFileUntouched)
{
    const Bytes stream = Build(SampleImage(k2208, std::nullopt, 6000, 600)); // 7 KB, 21 KB as text
    for (const char* name : {"existing.img", "existing.bin"}) {
        SCOPED_TRACE(name);
        const QString path = Path(QString::fromLatin1(name));
        const QByteArray previous = "80 ";
        ASSERT_TRUE(WriteRaw(path, previous));
        QString error;
        bool saved = true;
        {
            // The size limit lasts only to the closing brace, so the checks below run without it.
            const FileSizeLimit limit(1024);
            saved = WriteImageFile(path, stream, &error);
        }
        EXPECT_FALSE(saved);
        EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot ")) && error.contains(path)) << error.toStdString();
        EXPECT_EQ(FileContent(path), previous);
        // No temporary file is left beside it.
        EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{QString::fromLatin1(name)});
        // The file is removed so the next pass's listing sees only its own file.
        QFile::remove(path);
    }
}

TEST_F(ImageFileTest, SaveReplacesAnExistingFile)
{
    const QString path = Path(QStringLiteral("replaced.bin"));
    ASSERT_TRUE(WriteRaw(path, QByteArray(5000, 'x')));
    const Bytes stream = Build(SampleImage(kQrt1, kQrt1));
    ASSERT_TRUE(WriteImageFile(path, stream, nullptr));
    const QByteArray content = FileContent(path);
    // Full equality means none of the old 'x' content is left after the new stream.
    EXPECT_EQ(Bytes(content.begin(), content.end()), stream);
}

/*
 * Checks the flash-list readers from the smallest piece up: the number and comma-field parsers,
 * the default SPI opcode set, name lookup in a status list by JEDEC and short id, the facts read
 * from a feature list for a named part, and LookupFlashList, which joins both files. The parser
 * tests feed in-memory QBuffer devices, so each row exercises one rule of the line format. The
 * fixture tests write real files in a temporary folder to cover missing, unreadable and rewritten
 * files. Every table-driven loop streams the row's text or label into the failure message, so a
 * failing row can be identified.
 */
#include "engine/device/flash_list.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace zelpro {
namespace {

// --- number and field text --------------------------------------------------------

TEST(ParseNumberText, ReadsHexWithTrailingHAndBinaryOtherwise)
{
    // The rows show how a number is read. A trailing h, in either case and with spaces allowed
    // before it, selects hex. Text from a slash onward is dropped. Anything else is binary, with x
    // or X counted as 0, so 1x1 is 101 = 5. A bad digit, empty text, or a value wider than 32 bits
    // yields 0. Exactly 32 bits come back as the raw pattern, so FFFFFFFFh is -1.
    const struct {
        const char16_t* text;
        int32_t expected;
    } cases[] = {
        {u"9Fh", 0x9F},
        {u"0C h /comment", 0x0C},
        {u"  ab H\t", 0xAB},
        {u"1x1", 5},
        {u"10", 2},
        {u"XX1", 1},
        {u"", 0},
        {u"/", 0},
        {u"/9Fh", 0},
        {u"h", 0},
        {u"9Gh", 0},                                 // bad hex digit
        {u"12", 0},                                  // bad binary digit
        {u"0x9F", 0},                                // no trailing h: read as binary
        {u"123456789h", 0},                          // nine hex digits
        {u"FFFFFFFFh", -1},                          // eight digits: the whole 32-bit pattern
        {u"100000000000000000000000000000000", 0},   // 33 binary digits
        {u"11111111111111111111111111111111", -1},   // 32 binary digits
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseNumberText(QString::fromUtf16(c.text)), c.expected) << QString::fromUtf16(c.text).toStdString();
}

TEST(GetCommaField, SplitsOnEveryCommaWithoutTrimming)
{
    // Fields are numbered from 1. An n of 0 or below, or an n past the last comma, gives an empty
    // string. Adjacent commas give an empty field, and spaces around a field are kept, so field 2
    // of "a, b ,,c" is " b ".
    const struct {
        const char16_t* line;
        int n;
        const char16_t* expected;
    } cases[] = {
        {u"a, b ,,c", 1, u"a"},
        {u"a, b ,,c", 2, u" b "},
        {u"a, b ,,c", 3, u""},
        {u"a, b ,,c", 4, u"c"},
        {u"a, b ,,c", 5, u""},
        {u"a, b ,,c", 0, u""},
        {u"a, b ,,c", -1, u""},
        {u"x,", 2, u""},
        {u"x,", 3, u""},
        {u"\"q,r\"", 1, u"\"q"}, // no quoting
        {u"", 1, u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetCommaField(c.n, QString::fromUtf16(c.line)), QString::fromUtf16(c.expected))
            << QString::fromUtf16(c.line).toStdString() << " field " << c.n;
}

TEST(SpiOpcodeSet, DefaultsAreTheTenBytesInSlotOrder)
{
    // The ten values are listed in SpiOpcodeSlot order, so indexing the set with a slot cast to
    // size_t reads that slot's default. The two spot checks tie PageProgram to position 5 and
    // WriteStatus to the last position, 9.
    const SpiOpcodeSet expected{0x9F, 0x90, 0x03, 0x05, 0x06, 0x02, 0xD8, 0xC7, 0x00, 0x01};
    EXPECT_EQ(kDefaultSpiOpcodes, expected);
    EXPECT_EQ(kDefaultSpiOpcodes[size_t(SpiOpcodeSlot::PageProgram)], 0x02);
    EXPECT_EQ(kDefaultSpiOpcodes[size_t(SpiOpcodeSlot::WriteStatus)], 0x01);
}

// --- status list ------------------------------------------------------------------

QString FindIn(const QByteArray& statusList, uint32_t jedecId, uint32_t shortId)
{
    // Wrapping the bytes in a read-only QBuffer lets FindFlashPartName be driven from a literal
    // without touching the file system.
    QBuffer buffer;
    buffer.setData(statusList);
    buffer.open(QIODevice::ReadOnly);
    return FindFlashPartName(buffer, jedecId, shortId);
}

const QByteArray kStatusList = "No,Part,ID1,ID2,ID3,Size,MID,DID\r\n"
                               "1,W25Q64,EFh,40h,17h,8M,EFh,16h\r\n"
                               "2,W25Q64-second,EFh,40h,17h,8M,EFh,16h\r\n"
                               "3,  ,C2h,20h,16h,4M,C2h,15h\r\n"
                               "4, MX25L32 ,C2h,20h,16h,4M,C2h,15h\r\n"
                               "5,NoShortId,1Fh,45h,01h,1M,,\r\n"
                               "6,ZeroShortId,1Fh,46h,01h,1M,0h,0h\r\n"
                               "7,AllZero,0,0,0,0,,\r\n"
                               "8,Spill,1FFh,0,0,0,EFh,16h\r\n"
                               "9,NoCR,20h,71h,15h,2M,20h,14h";

TEST(FindFlashPartName, MatchesJedecAndShortIdsFirstLineWins)
{
    // Empty short-id fields, or 0 in them, stand for FFFF, so a queried short id of 0 never
    // matches. The header's id fields are words, yet JEDEC 0 with FFFF returns AllZero rather than
    // the header's Part. The 1FFh in the Spill line, followed by zeros, must not match 0x0001FF.
    const struct {
        const char* what;
        uint32_t jedecId;
        uint32_t shortId;
        const char16_t* expected;
    } cases[] = {
        {"first of two equal lines", 0x1740EF, 0x16EF, u"W25Q64"},
        {"empty name skipped, name trimmed", 0x1620C2, 0x15C2, u"MX25L32"},
        {"empty short-id fields stand for FFFF", 0x01451F, 0xFFFF, u"NoShortId"},
        {"short id 0 in the list stands for FFFF", 0x01461F, 0xFFFF, u"ZeroShortId"},
        {"a flash whose short id is 0 matches no list line", 0x01461F, 0x0000, u""},
        {"header ids are words, never a match", 0x000000, 0xFFFF, u"AllZero"},
        {"last line without a line break", 0x157120, 0x1420, u"NoCR"},
        {"short id differs", 0x1740EF, 0x15EF, u""},
        {"JEDEC id differs", 0x1840EF, 0x16EF, u""},
        {"a field above a byte does not spill into the next", 0x0001FF, 0x16EF, u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindIn(kStatusList, c.jedecId, c.shortId), QString::fromUtf16(c.expected)) << c.what;
}

TEST(FindFlashPartName, OverlongLinesNeverMatchAndReadingGoesOn)
{
    // This line has matching ids but runs three times kMaxListLineLength past its last field. It
    // must be rejected as a whole, with reading resuming after the next line break.
    QByteArray list = "1,Long,EFh,40h,17h,8M,EFh,16h,";
    list.append(QByteArray(kMaxListLineLength * 3, 'x'));
    // The lone byte B5 in this name must come back as U+00B5, so names keep non-ASCII bytes.
    list.append("\n2,Latin\xb5,EFh,40h,17h,8M,EFh,16h\n");
    EXPECT_EQ(FindIn(list, 0x1740EF, 0x16EF), QString::fromUtf16(u"Latin\u00b5"));
}

// --- feature list -----------------------------------------------------------------

SpiFlashFacts FactsFrom(const QByteArray& featureList, const QString& part)
{
    QBuffer buffer;
    buffer.setData(featureList);
    buffer.open(QIODevice::ReadOnly);
    return ReadFlashPartFacts(buffer, part);
}

// Builds an expected SpiFlashFacts from the three numeric fields, using the default opcodes unless
// a case passes its own set.
SpiFlashFacts Facts(int32_t chunk, int32_t blockSize, int32_t isoFlashOffset, SpiOpcodeSet opcodes = kDefaultSpiOpcodes)
{
    SpiFlashFacts facts;
    facts.opcodes = opcodes;
    facts.chunk = chunk;
    facts.blockSize = blockSize;
    facts.isoFlashOffset = isoFlashOffset;
    return facts;
}

// Feature lines carry the name in field 2, the chunk in field 4, the block size in KB in field 5,
// and ten opcode fields (6 to 15) in slot order. The rows probe each limit: chunk is accepted up
// to 65536, KB up to 65536, and KB times 1024 reaching 2^31 or 2^32 is rejected.
const QByteArray kFeatureList =
    "No,Part,Size,Chunk,BlockKB,JEDEC,SID,Read,Status,WREN,Program,Erase,ChipErase,Spare,WRSR\r\n"
    "1, Full ,8M,512,64,4Bh,ABh,0Bh,35h,50h,0,20h,60h,1x,31h\r\n"
    "1,Full,8M,1024,4,,,,,,,,,,\r\n"
    "2,Large,8M,128,128,,,,,,,,,,\r\n"
    "3,Negative,8M,-5,-4,,,,,,,,,,\r\n"
    "4,Words,8M,many,some,9G h,1x2,,,,,,,,\r\n"
    "5,ChunkMax,8M,65536,1,,,,,,,,,,\r\n"
    "6,ChunkTooBig,8M,65537,8,,,,,,,,,,\r\n"
    "7,ChunkHuge,8M,99999999999,8,,,,,,,,,,\r\n"
    "8,BlockWraps,8M,256,4194304,,,,,,,,,,\r\n"
    "9,BlockSign,8M,256,2097152,,,,,,,,,,\r\n"
    "10,BlockMax,8M,256,65536,,,,,,,,,,\r\n"
    "11,BlockTooBig,8M,256,65537,,,,,,,,,,\r\n"
    "12,Prefix,8M,512kB,32 KiB,,,,,,,,,,\r\n"
    "13,Short,8M,2048";

TEST(ReadFlashPartFacts, TakesTheFirstLineNamingThePart)
{
    // An opcode field that parses to 0 keeps its slot default. That is also why the unreadable 9G
    // h and 1x2 fields of Words leave all ten defaults.
    const SpiOpcodeSet fullOpcodes{0x4B, 0xAB, 0x0B, 0x35, 0x50, 0x02, 0x20, 0x60, 0x02, 0x31};
    // With no usable line, the facts are chunk 256, 4096-byte blocks and kDefaultIsoFlashOffset. A
    // rejected chunk leaves a valid block size in place, as in ChunkTooBig's 8192. The ISO offset
    // becomes 0 only for blocks above 64 KB: Large at 128 KB and BlockMax give 0, while Full at 64
    // KB keeps the default.
    const struct {
        const char16_t* part;
        SpiFlashFacts expected;
    } cases[] = {
        // Opcode field 11 is 0, so page program keeps 02; 1x is binary 2.
        {u"Full", Facts(512, 65536, kDefaultIsoFlashOffset, fullOpcodes)},
        {u"full", Facts(256, 4096, kDefaultIsoFlashOffset)}, // names are case-sensitive
        {u"Absent", Facts(256, 4096, kDefaultIsoFlashOffset)},
        {u"", Facts(256, 4096, kDefaultIsoFlashOffset)},
        {u"Large", Facts(128, 131072, 0)},
        {u"Negative", Facts(256, 4096, kDefaultIsoFlashOffset)},
        {u"Words", Facts(256, 4096, kDefaultIsoFlashOffset)},
        {u"ChunkMax", Facts(65536, 1024, kDefaultIsoFlashOffset)},
        {u"ChunkTooBig", Facts(256, 8192, kDefaultIsoFlashOffset)},
        {u"ChunkHuge", Facts(256, 8192, kDefaultIsoFlashOffset)},
        {u"BlockWraps", Facts(256, 4096, kDefaultIsoFlashOffset)}, // k * 1024 is 2^32
        {u"BlockSign", Facts(256, 4096, kDefaultIsoFlashOffset)},  // k * 1024 is 2^31
        {u"BlockMax", Facts(256, kMaxSpiBlockSize, 0)},
        {u"BlockTooBig", Facts(256, 4096, kDefaultIsoFlashOffset)},
        {u"Prefix", Facts(512, 32768, kDefaultIsoFlashOffset)}, // leading digits count
        {u"Short", Facts(2048, 4096, kDefaultIsoFlashOffset)},  // fields past the end are empty
    };
    // Fields are compared one by one so a failure names the field that differs.
    for (const auto& c : cases) {
        const SpiFlashFacts facts = FactsFrom(kFeatureList, QString::fromUtf16(c.part));
        const std::string what = QString::fromUtf16(c.part).toStdString();
        EXPECT_EQ(facts.opcodes, c.expected.opcodes) << what;
        EXPECT_EQ(facts.chunk, c.expected.chunk) << what;
        EXPECT_EQ(facts.blockSize, c.expected.blockSize) << what;
        EXPECT_EQ(facts.isoFlashOffset, c.expected.isoFlashOffset) << what;
    }
}

// --- the two files together -------------------------------------------------------

class LookupFlashListTest : public ::testing::Test {
protected:
    // Creates or overwrites the file and returns its path even if opening failed, which
    // EXPECT_TRUE records as a test failure. The QFile closes when it leaves scope, so the bytes
    // are on disk before any lookup opens the path.
    QString Write(const char* name, const QByteArray& contents)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
        return path;
    }

    // Removed with all its contents when the fixture is destroyed, so each test starts with an
    // empty folder.
    QTemporaryDir dir;
};

TEST_F(LookupFlashListTest, ReportsEachOutcome)
{
    // Orphan appears only in the status list, while Big and Small appear in both.
    const QString status = Write("status.csv", "1,Big,C2h,20h,18h,16M,C2h,17h\n"
                                               "2,Small,EFh,40h,17h,8M,EFh,16h\n"
                                               "3,Orphan,BFh,25h,41h,2M,BFh,41h\n");
    const QString feature = Write("feature.csv", "1,Big,16M,256,128,,,,,,,,,,\n"
                                                 "2,Small,8M,4096,64,,,,,,,,,,\n");
    // Never written, so opening it fails.
    const QString missing = dir.filePath(QStringLiteral("missing.csv"));
    // The rows show that a status list that is missing, a folder or an empty path leaves the name
    // empty and the facts at defaults. A part absent from the feature list still counts as Found,
    // with default facts. An unreadable feature list keeps the name from the status list but
    // returns default facts.
    const struct {
        const char* what;
        QString statusPath;
        QString featurePath;
        uint32_t jedecId;
        uint32_t shortId;
        FlashListOutcome outcome;
        const char16_t* partName;
        SpiFlashFacts facts;
    } cases[] = {
        {"found", status, feature, 0x1740EF, 0x16EF, FlashListOutcome::Found, u"Small",
         Facts(4096, 65536, kDefaultIsoFlashOffset)},
        {"listed only in the status list", status, feature, 0x4125BF, 0x41BF, FlashListOutcome::Found, u"Orphan",
         Facts(256, 4096, kDefaultIsoFlashOffset)},
        {"not listed", status, feature, 0x1640EF, 0x15EF, FlashListOutcome::PartNotListed, u"",
         Facts(256, 4096, kDefaultIsoFlashOffset)},
        {"status list missing", missing, feature, 0x1740EF, 0x16EF, FlashListOutcome::StatusListUnreadable, u"",
         Facts(256, 4096, kDefaultIsoFlashOffset)},
        {"status list is a folder", dir.path(), feature, 0x1740EF, 0x16EF, FlashListOutcome::StatusListUnreadable, u"",
         Facts(256, 4096, kDefaultIsoFlashOffset)},
        {"status list not configured", QString(), feature, 0x1740EF, 0x16EF, FlashListOutcome::StatusListUnreadable,
         u"", Facts(256, 4096, kDefaultIsoFlashOffset)},
        {"feature list missing", status, missing, 0x1820C2, 0x17C2, FlashListOutcome::FeatureListUnreadable, u"Big",
         Facts(256, 4096, kDefaultIsoFlashOffset)},
    };
    for (const auto& c : cases) {
        const FlashListResult result = LookupFlashList(c.statusPath, c.featurePath, c.jedecId, c.shortId);
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        // found() must agree with the outcome, being true only for FlashListOutcome::Found.
        EXPECT_EQ(result.found(), c.outcome == FlashListOutcome::Found) << c.what;
        EXPECT_EQ(result.partName, QString::fromUtf16(c.partName)) << c.what;
        EXPECT_EQ(result.facts, c.facts) << c.what;
    }
}

TEST_F(LookupFlashListTest, IsoFlashOffsetBelongsToEachLookup)
{
    const QString status = Write("status.csv", "1,Big,C2h,20h,18h,16M,C2h,17h\n"
                                               "2,Small,EFh,40h,17h,8M,EFh,16h\n");
    const QString feature = Write("feature.csv", "1,Big,16M,256,128,,,,,,,,,,\n"
                                                 "2,Small,8M,256,64,,,,,,,,,,\n");
    // A port with large blocks must not move the ISO of a port identified after it.
    EXPECT_EQ(LookupFlashList(status, feature, 0x1820C2, 0x17C2).facts.isoFlashOffset, 0);
    // Small's 64 KB blocks must get the default back right after Big's 128 KB blocks gave 0. That
    // holds only if the offset is worked out per call.
    EXPECT_EQ(LookupFlashList(status, feature, 0x1740EF, 0x16EF).facts.isoFlashOffset, kDefaultIsoFlashOffset);
}

TEST_F(LookupFlashListTest, ReadsTheFilesAnewEachTime)
{
    const QString status = Write("status.csv", "1,First,EFh,40h,17h,8M,EFh,16h\n");
    const QString feature = Write("feature.csv", "1,First,8M,512,4,,,,,,,,,,\n1,Second,8M,1024,4,,,,,,,,,,\n");
    EXPECT_EQ(LookupFlashList(status, feature, 0x1740EF, 0x16EF).partName, QStringLiteral("First"));
    // Rewriting status.csv between calls changes the answer, so neither file may be cached across
    // lookups.
    Write("status.csv", "1,Second,EFh,40h,17h,8M,EFh,16h\n");
    const FlashListResult result = LookupFlashList(status, feature, 0x1740EF, 0x16EF);
    EXPECT_EQ(result.partName, QStringLiteral("Second"));
    // The feature file lists First before Second. A chunk of 1024 proves the second lookup used
    // the Second line rather than First's facts.
    EXPECT_EQ(result.facts.chunk, 1024);
}

} // namespace
} // namespace zelpro

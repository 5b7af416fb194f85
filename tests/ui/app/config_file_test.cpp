/*
 * Tests the XML settings reader and writer. ReadConfigDocument fills a ZelproSettings from the
 * root's child elements and joins relative paths to the executable folder. It can also return the
 * compound elements it skipped and list the texts it could not take. WriteConfigDocument puts a
 * ConfigSnapshot either into a new Root document or into an existing document, whose other content
 * it keeps. The parameterised suites pair an element text with a pointer to a settings member and
 * the value it must produce, so one body covers many fields. The write tests read their output
 * back through SnapshotOfSettings, which ties the two directions together.
 */
#include "ui/app/config_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDomDocument>
#include <QStringList>

#include <functional>
#include <limits>

namespace zelpro {
namespace {

// Relative paths are joined to this folder, as the path cases show.
const QString kExeFolder = QStringLiteral("/opt/zelpro");

QDomDocument Parse(const QString& xml)
{
    QDomDocument document;
    QString error;
    // A parse failure is a non-fatal expectation carrying the parser's message. The returned
    // document is then empty, so the test goes on and fails on its own checks.
    EXPECT_TRUE(document.setContent(xml, &error)) << error.toStdString();
    return document;
}

ZelproSettings Read(const QString& rootContent, std::vector<SkippedElement>* skipped = nullptr)
{
    ZelproSettings settings;
    // The content is wrapped in a Root element. The skipped list ReadConfigDocument returns is
    // copied out only when the caller asks for it.
    const auto result = ReadConfigDocument(Parse(QStringLiteral("<Root>%1</Root>").arg(rootContent)), kExeFolder, settings);
    if (skipped)
        *skipped = result;
    return settings;
}

// The names of the root's child nodes in order; comments as "#comment:<text>".
QStringList RootChildren(const QDomDocument& document)
{
    QStringList names;
    for (QDomNode node = document.documentElement().firstChild(); !node.isNull(); node = node.nextSibling())
        names.append(node.isComment() ? QStringLiteral("#comment:") + node.nodeValue() : node.nodeName());
    return names;
}

struct IntCase {
    const char* content;
    // A pointer to a member, so `settings.*c.member` reads whichever field the case names.
    int32_t ZelproSettings::*member;
    int32_t expected;
};

class IntElementTest : public testing::TestWithParam<IntCase> {};

TEST_P(IntElementTest, TurnsTheTextIntoTheMember)
{
    const IntCase& c = GetParam();
    EXPECT_EQ(Read(QString::fromUtf8(c.content)).*c.member, c.expected) << c.content;
}

// Flag fields become 1 only for "true" in any letter case; "1" leaves them 0. Numbers take leading
// spaces and a digit prefix, so " 12abc" gives 12 and "abc" gives 0. Out-of-range values clamp to
// the int32 limits, and "- 5" gives 0. The IsHex case shows that isHex starts at 1 and that a
// wrongly cased tag is ignored.
INSTANTIATE_TEST_SUITE_P(
    Kinds, IntElementTest,
    testing::Values(
        IntCase{"<UseExpertParameter>TRUE</UseExpertParameter>", &ZelproSettings::UseExpertParameter, 1},
        IntCase{"<UseExpertParameter>1</UseExpertParameter>", &ZelproSettings::UseExpertParameter, 0},
        // Once set, a later "false" leaves it set.
        IntCase{"<DisplayRowInfo>true</DisplayRowInfo><DisplayRowInfo>false</DisplayRowInfo>",
                &ZelproSettings::DisplayRowInfo, 1},
        IntCase{"<SNIsNumber>1</SNIsNumber>", &ZelproSettings::SNIsNumber, 0},
        IntCase{"<SNIsNumber>True</SNIsNumber>", &ZelproSettings::SNIsNumber, 1},
        IntCase{"<ThreadNumber> 12abc</ThreadNumber>", &ZelproSettings::ThreadNumber, 12},
        IntCase{"<ThreadNumber>abc</ThreadNumber>", &ZelproSettings::ThreadNumber, 0},
        IntCase{"<EraseTime>-5</EraseTime>", &ZelproSettings::EraseTime, -5},
        IntCase{"<EraseTime>+7s</EraseTime>", &ZelproSettings::EraseTime, 7},
        IntCase{"<EraseTime>99999999999</EraseTime>", &ZelproSettings::EraseTime, std::numeric_limits<int32_t>::max()},
        IntCase{"<EraseTime>-99999999999</EraseTime>", &ZelproSettings::EraseTime, std::numeric_limits<int32_t>::min()},
        IntCase{"<EraseTime>- 5</EraseTime>", &ZelproSettings::EraseTime, 0},
        // The later element of a name wins; names are case-sensitive.
        IntCase{"<isHex>0</isHex><isHex>3</isHex>", &ZelproSettings::isHex, 3},
        IntCase{"<IsHex>0</IsHex>", &ZelproSettings::isHex, 1},
        IntCase{"<TimeToWaitForReconnectUsb>90</TimeToWaitForReconnectUsb>",
                &ZelproSettings::TimeToWaitForReconnectUsb, 90}));

// ---- texts the settings do not take: read as before, and listed --------------------

struct UnusableCase {
    const char* content; // on line 1
    int32_t ZelproSettings::*member;
    int32_t expected;
    bool listed;
};

class UnusableValueTest : public testing::TestWithParam<UnusableCase> {};

// Unlike Read, this passes a fourth argument, which collects the values the settings could not
// take.
TEST_P(UnusableValueTest, IsListedWithTheValueUsed)
{
    const UnusableCase& c = GetParam();
    ZelproSettings settings;
    std::vector<UnusableValue> unusable;
    ReadConfigDocument(Parse(QStringLiteral("<Root>%1</Root>").arg(QString::fromUtf8(c.content))), kExeFolder, settings,
                       &unusable);
    EXPECT_EQ(settings.*c.member, c.expected) << c.content;
    if (!c.listed) {
        EXPECT_TRUE(unusable.empty()) << c.content;
        return;
    }
    ASSERT_EQ(unusable.size(), 1u) << c.content;
    // The element is parsed again on its own so the expected entry uses the tag and text exactly
    // as the reader sees them, with spaces kept.
    const QDomElement element = Parse(QString::fromUtf8(c.content)).documentElement();
    EXPECT_EQ(unusable[0], (UnusableValue{element.tagName(), element.text(), c.expected, 1})) << c.content;
}

// Being listed does not change the value: "12abc" still gives 12 and an overflow still clamps.
// Spaces around a number, a negative ThreadNumber and "FALSE" are taken silently. An unknown
// TestBufferSize or FormatType falls back to 0. "1.5M" keeps its digit prefix, 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnusableValueTest,
    testing::Values(
        UnusableCase{"<isUpdate>yes</isUpdate>", &ZelproSettings::isUpdate, 0, true},
        UnusableCase{"<isUpdate> 1 </isUpdate>", &ZelproSettings::isUpdate, 1, false},
        UnusableCase{"<ThreadNumber>eight</ThreadNumber>", &ZelproSettings::ThreadNumber, 0, true},
        UnusableCase{"<ThreadNumber> 12abc</ThreadNumber>", &ZelproSettings::ThreadNumber, 12, true},
        UnusableCase{"<ThreadNumber>-3</ThreadNumber>", &ZelproSettings::ThreadNumber, -3, false},
        UnusableCase{"<TimeToWaitForReconnectUsb></TimeToWaitForReconnectUsb>",
                     &ZelproSettings::TimeToWaitForReconnectUsb, 0, true},
        UnusableCase{"<EraseTime>99999999999</EraseTime>", &ZelproSettings::EraseTime,
                     std::numeric_limits<int32_t>::max(), true},
        // A selection the box does not have takes the default, as if none were kept.
        UnusableCase{"<TestBufferSize>99</TestBufferSize>", &ZelproSettings::TestBufferSize, 0, true},
        UnusableCase{"<TestBufferSize>-1</TestBufferSize>", &ZelproSettings::TestBufferSize, 0, true},
        UnusableCase{"<TestBufferSize>6</TestBufferSize>", &ZelproSettings::TestBufferSize, 6, false},
        UnusableCase{"<TestBufferSize>1.5M</TestBufferSize>", &ZelproSettings::TestBufferSize, 1, true},
        UnusableCase{"<FormatType>x7</FormatType>", &ZelproSettings::FormatType, 0, true},
        UnusableCase{"<FormatType>2</FormatType>", &ZelproSettings::FormatType, 0, true},
        UnusableCase{"<FormatType>1</FormatType>", &ZelproSettings::FormatType, 1, false},
        UnusableCase{"<SNIsNumber>1</SNIsNumber>", &ZelproSettings::SNIsNumber, 0, true},
        UnusableCase{"<SNIsNumber>FALSE</SNIsNumber>", &ZelproSettings::SNIsNumber, 0, false},
        UnusableCase{"<UseExpertParameter>1</UseExpertParameter>", &ZelproSettings::UseExpertParameter, 0, true},
        UnusableCase{"<UseExpertParameter>True</UseExpertParameter>", &ZelproSettings::UseExpertParameter, 1,
                     false}));

struct PathCase {
    const char* text;
    const char* expected;
};

class PathElementTest : public testing::TestWithParam<PathCase> {};

TEST_P(PathElementTest, JoinsRelativePathsToTheExecutableFolder)
{
    const PathCase& c = GetParam();
    const ZelproSettings settings =
        Read(QStringLiteral("<FlashListCsvFileStatus>%1</FlashListCsvFileStatus>").arg(QString::fromUtf8(c.text)));
    EXPECT_EQ(settings.FlashListCsvFileStatus, QString::fromUtf8(c.expected));
}

// Backslashes become slashes when a path is joined, so "flash\status.csv" gives
// "/opt/zelpro/flash/status.csv". A drive letter followed by a backslash, a double-backslash share
// and a path starting with a slash stay as written. "C:a.csv" counts as relative.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathElementTest,
    testing::Values(PathCase{"flash\\status.csv", "/opt/zelpro/flash/status.csv"},
                    PathCase{"status.csv", "/opt/zelpro/status.csv"},
                    PathCase{"C:a.csv", "/opt/zelpro/C:a.csv"},
                    PathCase{"C:\\a.csv", "C:\\a.csv"},
                    PathCase{"\\\\server\\share\\a.csv", "\\\\server\\share\\a.csv"},
                    PathCase{"/srv/lists/a.csv", "/srv/lists/a.csv"}));

TEST(ConfigReadTest, TextAndPathElementsAndEmptyTexts)
{
    // The Volume text keeps its outer spaces and has its entity decoded. BrowsePath, RelativePath,
    // IsoPath and Password are kept verbatim, while FlashListFile is joined to the folder. An
    // empty element gives a null QString.
    const ZelproSettings settings = Read(QStringLiteral(
        "<Volume> A&amp;B </Volume><BrowsePath>C:\\fw\\a.img</BrowsePath><RelativePath>..\\fw\\a.img</RelativePath>"
        "<IsoPath/><Password>pw</Password><FlashListFile>list.txt</FlashListFile><FlashListCsvFileFeature/>"));
    EXPECT_EQ(settings.Volume, QStringLiteral(" A&B "));
    EXPECT_EQ(settings.BrowsePath, QStringLiteral("C:\\fw\\a.img"));
    EXPECT_EQ(settings.RelativePath, QStringLiteral("..\\fw\\a.img"));
    EXPECT_EQ(settings.IsoPath, QString());
    EXPECT_EQ(settings.Password, QStringLiteral("pw"));
    EXPECT_EQ(settings.FlashListFile, QStringLiteral("/opt/zelpro/list.txt"));
    EXPECT_EQ(settings.FlashListCsvFileFeature, QString());
}

TEST(ConfigReadTest, CompoundElementsFillListsAndMaps)
{
    // The second FwVersion shows that whitespace between children is accepted, that a non-numeric
    // Major gives 0 and that a negative Minor is kept. TestFiles is keyed by FileName, so the
    // later a.img entry wins with 0009. An empty LastSerialNumber gives an empty text.
    const ZelproSettings settings = Read(QStringLiteral(
        "<FwVersion><FwID>7</FwID><Major>2</Major><Minor>1</Minor></FwVersion>\n"
        "<FwVersion>\n  <FwID>5</FwID>\n  <Major>x</Major>\n  <Minor>-3</Minor>\n</FwVersion>"
        "<TestFile><FileName>a.img</FileName><LastSerialNumber>0001</LastSerialNumber></TestFile>"
        "<TestFile><FileName>a.img</FileName><LastSerialNumber>0009</LastSerialNumber></TestFile>"
        "<TestFile><FileName>B.img</FileName><LastSerialNumber/></TestFile>"
        "<PortTable><Hub>USB#ROOT\\1</Hub><Index>3</Index></PortTable>"
        "<VolumeLabel><VIDPID>6e4b6c2f</VIDPID><Volume>DISK</Volume></VolumeLabel>"));
    const std::vector<FwVersionEntry> fw = {{7, 2, 1}, {5, 0, -3}};
    EXPECT_EQ(settings.FwVersions, fw);
    // std::map orders "B.img" before "a.img" because upper-case letters sort first.
    const std::map<QString, QString> testFiles = {{QStringLiteral("B.img"), QString()},
                                                  {QStringLiteral("a.img"), QStringLiteral("0009")}};
    EXPECT_EQ(settings.TestFiles, testFiles);
    EXPECT_EQ(settings.PortTable, (std::map<QString, int32_t>{{QStringLiteral("USB#ROOT\\1"), 3}}));
    EXPECT_EQ(settings.VolumeLabels, (std::map<QString, QString>{{QStringLiteral("6e4b6c2f"), QStringLiteral("DISK")}}));
}

struct MalformedCase {
    const char* element;
    const char* name;
};

class MalformedCompoundTest : public testing::TestWithParam<MalformedCase> {};

// A malformed compound element is skipped alone: what comes after it is still read.
TEST_P(MalformedCompoundTest, IsSkippedAndTheRestIsRead)
{
    const MalformedCase& c = GetParam();
    std::vector<SkippedElement> skipped;
    const ZelproSettings settings = Read(
        QStringLiteral("<TestFile><FileName>before.img</FileName><LastSerialNumber>1</LastSerialNumber></TestFile>\n"
                       "%1\n"
                       "<TestFile><FileName>after.img</FileName><LastSerialNumber>2</LastSerialNumber></TestFile>\n"
                       "<ThreadNumber>4</ThreadNumber>")
            .arg(QString::fromUtf8(c.element)),
        &skipped);
    // Both neighbours of the bad element are read, and "after.img" sorts before "before.img".
    EXPECT_EQ(settings.TestFiles, (std::map<QString, QString>{{QStringLiteral("after.img"), QStringLiteral("2")},
                                                              {QStringLiteral("before.img"), QStringLiteral("1")}}));
    EXPECT_EQ(settings.ThreadNumber, 4);
    EXPECT_TRUE(settings.FwVersions.empty());
    EXPECT_TRUE(settings.PortTable.empty());
    EXPECT_TRUE(settings.VolumeLabels.empty());
    EXPECT_EQ(skipped, (std::vector<SkippedElement>{{QString::fromUtf8(c.name), 2}}));
}

// The shapes rejected here are children out of order, a missing child, a comment or stray text
// among the children, an extra child, and text with no children at all.
INSTANTIATE_TEST_SUITE_P(
    Elements, MalformedCompoundTest,
    testing::Values(
        MalformedCase{"<FwVersion><FwID>1</FwID><Minor>2</Minor><Major>3</Major></FwVersion>", "FwVersion"},
        MalformedCase{"<FwVersion><FwID>1</FwID><Major>3</Major></FwVersion>", "FwVersion"},
        MalformedCase{"<FwVersion><FwID>1</FwID><!-- x --><Major>3</Major><Minor>2</Minor></FwVersion>", "FwVersion"},
        MalformedCase{"<TestFile><FileName>x.img</FileName>text<LastSerialNumber>5</LastSerialNumber></TestFile>",
                      "TestFile"},
        MalformedCase{"<TestFile><FileName>x.img</FileName><LastSerialNumber>5</LastSerialNumber><More/></TestFile>",
                      "TestFile"},
        MalformedCase{"<PortTable><Index>1</Index><Hub>h</Hub></PortTable>", "PortTable"},
        MalformedCase{"<VolumeLabel>6e4b6c2f</VolumeLabel>", "VolumeLabel"}));

struct KeyCase {
    const char* path;
    const char* key; // nullptr: no key
};

class TestFileKeyTest : public testing::TestWithParam<KeyCase> {};

// The key is the text after the last slash or backslash, whichever comes later. Without a
// separator there is no key, and ImageFileName returns the path unchanged.
TEST_P(TestFileKeyTest, TakesThePartAfterEitherSeparator)
{
    const KeyCase& c = GetParam();
    const QString path = QString::fromUtf8(c.path);
    const std::optional<QString> key = TestFileKey(path);
    if (!c.key) {
        EXPECT_FALSE(key.has_value());
        EXPECT_EQ(ImageFileName(path), path);
        return;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, QString::fromUtf8(c.key));
    EXPECT_EQ(ImageFileName(path), *key);
}

INSTANTIATE_TEST_SUITE_P(Paths, TestFileKeyTest,
                         testing::Values(KeyCase{"C:\\fw\\a.img", "a.img"}, KeyCase{"/home/op/fw/b.bin", "b.bin"},
                                         KeyCase{"fw/sub\\c.img", "c.img"}, KeyCase{"fw\\sub/d.img", "d.img"},
                                         KeyCase{"plain.img", nullptr}));

ConfigSnapshot SampleSnapshot()
{
    // Fields left unset keep their defaults; isHex, for one, is written as 1. The two maps are
    // listed out of key order, and std::map sorts them anyway.
    ConfigSnapshot s;
    s.isUpdate = 1;
    s.isFormat = 2;
    s.FormatType = 1;
    s.Volume = QStringLiteral("LABEL");
    s.ThreadNumber = 0;
    s.isRecovery = -1; // a number as written, sign and all
    s.TestFiles = {{QStringLiteral("b.img"), QStringLiteral("0002")}, {QStringLiteral("a.img"), QStringLiteral("0001")}};
    s.PortTable = {{QStringLiteral("hub2"), 1}, {QStringLiteral("hub1"), -4}};
    s.VolumeLabels = {{QStringLiteral("6e4b6c2f"), QStringLiteral("V")}};
    return s;
}

// A new document gets a Root element holding the elements in a fixed order. Empty texts are
// written as self-closing elements. Each map entry becomes one element, in key order, so hub1 with
// -4 comes before hub2.
TEST(ConfigWriteTest, ANewDocumentGetsTheElementsInTheirOrder)
{
    QDomDocument document;
    WriteConfigDocument(document, SampleSnapshot());
    EXPECT_EQ(document.documentElement().tagName(), QStringLiteral("Root"));
    const QStringList expected = {
        "isUpdate", "isFormat", "FormatType", "Volume", "isRWTest", "TestBufferSize", "isAutoIncrease",
        "isSnRandom", "isHex", "isRecovery", "ThreadNumber", "IsAutoLock", "IsLocked", "BrowsePath",
        "RelativePath", "IsoPath", "Password", "TestFile", "TestFile", "PortTable", "PortTable", "VolumeLabel"};
    EXPECT_EQ(RootChildren(document), expected);
    // Decimal numbers, maps in key order, each entry's two children.
    EXPECT_EQ(FindChildElement(document.documentElement(), QStringLiteral("ThreadNumber")).text(), QStringLiteral("0"));
    EXPECT_EQ(FindChildElement(document.documentElement(), QStringLiteral("isRecovery")).text(), QStringLiteral("-1"));
    // toString(-1) writes no indentation; removing the newlines leaves the bare element sequence.
    EXPECT_EQ(document.toString(-1).remove(QLatin1Char('\n')),
              QStringLiteral("<Root><isUpdate>1</isUpdate><isFormat>2</isFormat><FormatType>1</FormatType>"
                             "<Volume>LABEL</Volume><isRWTest>0</isRWTest><TestBufferSize>0</TestBufferSize>"
                             "<isAutoIncrease>0</isAutoIncrease><isSnRandom>0</isSnRandom><isHex>1</isHex>"
                             "<isRecovery>-1</isRecovery><ThreadNumber>0</ThreadNumber><IsAutoLock>0</IsAutoLock>"
                             "<IsLocked>0</IsLocked><BrowsePath/><RelativePath/><IsoPath/><Password/>"
                             "<TestFile><FileName>a.img</FileName><LastSerialNumber>0001</LastSerialNumber></TestFile>"
                             "<TestFile><FileName>b.img</FileName><LastSerialNumber>0002</LastSerialNumber></TestFile>"
                             "<PortTable><Hub>hub1</Hub><Index>-4</Index></PortTable>"
                             "<PortTable><Hub>hub2</Hub><Index>1</Index></PortTable>"
                             "<VolumeLabel><VIDPID>6e4b6c2f</VIDPID><Volume>V</Volume></VolumeLabel></Root>"));
}

// The root's name, the comment and the elements not written (EraseTime, Custom, FwVersion) stay
// where they were. The first isFormat and Volume are updated in place. The old TestFile is gone,
// and the snapshot's entries are appended with the other elements that were not there before.
TEST(ConfigWriteTest, AnExistingDocumentKeepsEverythingItDoesNotWriteInPlace)
{
    QDomDocument document = Parse(QStringLiteral(
        "<Settings><!-- hand-set --><EraseTime>3</EraseTime><isFormat>9</isFormat><Custom a='1'>x<y/></Custom>"
        "<TestFile><FileName>old.img</FileName></TestFile><isFormat>8</isFormat>"
        "<FwVersion><FwID>1</FwID><Major>2</Major><Minor>3</Minor></FwVersion><Volume>old</Volume></Settings>"));
    WriteConfigDocument(document, SampleSnapshot());

    const QDomElement root = document.documentElement();
    EXPECT_EQ(root.tagName(), QStringLiteral("Settings"));
    const QStringList expected = {
        "#comment: hand-set ", "EraseTime", "isFormat", "Custom", "FwVersion", "Volume",
        // Appended in the written order, the ones not there before.
        "isUpdate", "FormatType", "isRWTest", "TestBufferSize", "isAutoIncrease", "isSnRandom", "isHex",
        "isRecovery", "ThreadNumber", "IsAutoLock", "IsLocked", "BrowsePath", "RelativePath", "IsoPath",
        "Password", "TestFile", "TestFile", "PortTable", "PortTable", "VolumeLabel"};
    EXPECT_EQ(RootChildren(document), expected);
    // The first isFormat carries the value; its later duplicate is gone, so a reader sees it.
    EXPECT_EQ(FindChildElement(root, QStringLiteral("isFormat")).text(), QStringLiteral("2"));
    EXPECT_EQ(FindChildElement(root, QStringLiteral("Volume")).text(), QStringLiteral("LABEL"));
    const QDomElement custom = FindChildElement(root, QStringLiteral("Custom"));
    EXPECT_EQ(custom.attribute(QStringLiteral("a")), QStringLiteral("1"));
    EXPECT_FALSE(custom.firstChildElement(QStringLiteral("y")).isNull());
    EXPECT_EQ(FindChildElement(root, QStringLiteral("EraseTime")).text(), QStringLiteral("3"));

    ZelproSettings settings;
    ReadConfigDocument(document, kExeFolder, settings);
    // Reading the rewritten document back gives the same snapshot, plus the EraseTime and
    // FwVersion left untouched.
    EXPECT_EQ(SnapshotOfSettings(settings), SampleSnapshot());
    EXPECT_EQ(settings.EraseTime, 3);
    EXPECT_EQ(settings.FwVersions, (std::vector<FwVersionEntry>{{1, 2, 3}}));
}

TEST(ConfigWriteTest, SetChildElementTextReplacesTheFirstOrAppends)
{
    QDomDocument document;
    // A null parent makes the new element the document element.
    const QDomElement root = SetChildElementText(document, QDomNode(), QStringLiteral("Root"), QString(), false);
    EXPECT_EQ(document.documentElement(), root);
    const QDomElement first = SetChildElementText(document, root, QStringLiteral("A"), QStringLiteral("1"), false);
    // With the last argument true, a new element is appended even when one of that name exists.
    // With false, the text of the first match is replaced, which is why the later call turns the
    // first A into 3.
    const QDomElement second = SetChildElementText(document, root, QStringLiteral("A"), QStringLiteral("2"), true);
    EXPECT_NE(first, second);
    SetChildElementText(document, root, QStringLiteral("A"), QStringLiteral("3"), false);
    EXPECT_EQ(document.toString(-1), QStringLiteral("<Root><A>3</A><A>2</A></Root>"));
    EXPECT_EQ(FindChildElement(root, QStringLiteral("A")), first);
    // FindChildElement returns the first element with that name and matches names
    // case-sensitively.
    EXPECT_TRUE(FindChildElement(root, QStringLiteral("a")).isNull());
}

} // namespace
} // namespace zelpro

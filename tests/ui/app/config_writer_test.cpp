/*
 * Tests ConfigWriter, which loads settings from config.xml in a folder and saves snapshots back
 * into it. Each test builds the file by hand or through Save, then checks the bytes on disk with
 * outside tools (cmp, xmllint, python3 through RunTool), so the checks do not rest on the Qt XML
 * code under test. The cases cover round trips, keeping hand-edited content in place, refusing to
 * overwrite files that do not parse, converting clear passwords, declared encodings, and saves
 * that fail half-way. They also cover concurrent saves and saves into a folder that cannot be
 * written. The file-size limit and folder permissions are changed only for the duration of one
 * call and put back afterwards.
 */
#include "ui/app/config_writer.h"

#include "ui/app/password_hash.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace zelpro {
namespace {

using testing_support::RunTool;

// Each test gets a new QTemporaryDir, removed with its contents when the fixture is destroyed, and
// every helper acts on config.xml inside it.
class ConfigWriterTest : public testing::Test {
protected:
    QString FilePath() const { return dir.filePath(QStringLiteral("config.xml")); }

    void WriteFile(const QByteArray& bytes) const
    {
        QFile file(FilePath());
        // A fatal assertion here returns only from this helper: the failure is recorded, but the
        // calling test keeps running.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray ReadFile() const
    {
        QFile file(FilePath());
        // A missing or unopenable file gives an empty array, so callers cannot tell it apart from
        // an empty file.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A copy beside the file for a byte compare with cmp after the test acted.
    QString KeepCopy() const
    {
        // The copy sits in the same folder, so leftover checks after KeepCopy must expect
        // config.copy too. QFile::copy does not overwrite, so a second KeepCopy in one test would
        // fail.
        const QString copy = dir.filePath(QStringLiteral("config.copy"));
        EXPECT_TRUE(QFile::copy(FilePath(), copy));
        return copy;
    }

    static void ExpectSameBytes(const QString& a, const QString& b)
    {
        // cmp exits with 0 only for byte-identical files. Otherwise its output, naming the first
        // difference, is attached to the failure.
        const auto cmp = RunTool(QStringLiteral("cmp"), {a, b});
        EXPECT_EQ(cmp.exitCode, 0) << cmp.output.toStdString();
    }

    void ExpectWellFormed() const
    {
        // --noout parses without printing the tree; a non-zero exit means the file is not
        // well-formed XML by libxml2's reader.
        const auto lint = RunTool(QStringLiteral("xmllint"), {QStringLiteral("--noout"), FilePath()});
        EXPECT_EQ(lint.exitCode, 0) << lint.output.toStdString();
    }

    // The folder holds config.xml and nothing a save left behind.
    void ExpectNoLeftovers(const QStringList& expected) const
    {
        // Hidden entries are listed so that dot-named temporary files from a save would show up,
        // and directories are listed so a stray folder shows too. Sorting by name means expected
        // lists must be in alphabetical order, such as config.copy before config.xml.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
                  expected);
    }

    // Runs act with files limited to limit bytes; a write past it fails with EFBIG.
    template <typename Act>
    static void WithFileSizeLimit(rlim_t limit, Act act)
    {
        rlimit previous{};
        // Only the soft limit is lowered below, and the hard limit is kept, so the old soft limit
        // can be set again afterwards.
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
        // SIGXFSZ is ignored first because its default action ends the process when a write passes
        // the limit. With it ignored, the write returns EFBIG and the code under test sees an
        // ordinary failure.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous;
        limited.rlim_cur = limit;
        // The limit covers every file the process writes during act, including any temporary file
        // the writer makes.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        act();
        // Restored in reverse order: the size limit first, then the old signal handler.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

    QTemporaryDir dir;
};

// Every written setting away from its default, with texts that need escaping.
ConfigSnapshot ChangedSnapshot()
{
    // Each field is set away from its default. For example, isHex is 0 because the default is 1,
    // and ThreadNumber is 16 against the default of 65536.
    ConfigSnapshot s;
    s.isUpdate = 1;
    s.isFormat = 1;
    s.FormatType = 1;
    // The ampersand, angle brackets and non-Latin characters must be escaped or encoded in the XML
    // and still come back equal.
    s.Volume = QString::fromUtf8("Zelpro & <\u4e2d\u6587>");
    s.isRWTest = 1;
    s.TestBufferSize = 3;
    s.isAutoIncrease = 1;
    s.isSnRandom = 2;
    s.isHex = 0;
    s.isRecovery = 1;
    s.ThreadNumber = 16;
    s.IsAutoLock = 1;
    s.IsLocked = 1;
    s.BrowsePath = QStringLiteral("/srv/fw/KV2208 \"new\".img");
    s.RelativePath = QStringLiteral("../fw/KV2208 \"new\".img");
    s.IsoPath = QStringLiteral("C:\\iso\\a.iso");
    // The record is made once and reused, so every call returns an equal snapshot; the equality
    // checks against ChangedSnapshot() depend on this.
    static const QString record = MakePasswordRecord(QStringLiteral("pw"), 1000);
    s.Password = record;
    // The second entry has an empty value, which checks that empty text round-trips as empty.
    s.TestFiles = {{QStringLiteral("KV2208 \"new\".img"), QStringLiteral("00FF")}, {QStringLiteral("a.bin"), QString()}};
    // The keys hold backslashes and ampersands and differ only in their last character, so both
    // must survive as separate entries.
    s.PortTable = {{QStringLiteral("USB\\ROOT_HUB30\\4&1"), 0}, {QStringLiteral("USB\\ROOT_HUB30\\4&2"), 7}};
    s.VolumeLabels = {{QStringLiteral("6e4b6c2f"), QStringLiteral("FACTORY")}};
    return s;
}

TEST_F(ConfigWriterTest, DefaultsAreWrittenAndReadBackEqual)
{
    // Path() is the folder joined with config.xml, the same path the fixture uses.
    ConfigWriter writer(dir.path());
    EXPECT_EQ(writer.Path(), FilePath());
    ZelproSettings settings;
    const ConfigLoadResult loaded = writer.Load(settings);
    // A missing file is a normal first start: the status is Missing and no message is given.
    EXPECT_EQ(loaded.status, ConfigLoadStatus::Missing);
    EXPECT_TRUE(loaded.messages.isEmpty());

    const ConfigSaveResult saved = writer.Save(SnapshotOfSettings(settings));
    ASSERT_EQ(saved.status, ConfigSaveStatus::Saved) << saved.message.toStdString();
    ExpectWellFormed();
    // After a successful save, only config.xml remains; no temporary file is left behind.
    ExpectNoLeftovers({QStringLiteral("config.xml")});

    ZelproSettings reread;
    EXPECT_EQ(ConfigWriter(dir.path()).Load(reread).status, ConfigLoadStatus::Loaded);
    // Equality with a default snapshot would also pass if both sides shared a wrong default, so
    // the expected default values are checked one by one below.
    EXPECT_EQ(SnapshotOfSettings(reread), SnapshotOfSettings(ZelproSettings()));
    EXPECT_EQ(reread.isHex, 1);
    EXPECT_EQ(reread.SNIsNumber, 1);
    EXPECT_EQ(reread.ThreadNumber, 65536);
    EXPECT_EQ(reread.TimeToWaitForReconnectUsb, 60);
    EXPECT_FALSE(HasPassword(reread));
}

TEST_F(ConfigWriterTest, EverySettingChangedIsReadBackAndASecondSaveGivesTheSameBytes)
{
    ConfigWriter writer(dir.path());
    ASSERT_EQ(writer.Save(ChangedSnapshot()).status, ConfigSaveStatus::Saved);
    ExpectWellFormed();
    const QString first = KeepCopy();

    ZelproSettings reread;
    const ConfigLoadResult loaded = writer.Load(reread);
    EXPECT_EQ(loaded.status, ConfigLoadStatus::Loaded);
    // The snapshot already holds a password record, so loading has nothing to convert.
    EXPECT_FALSE(loaded.passwordConverted);
    EXPECT_EQ(SnapshotOfSettings(reread), ChangedSnapshot());
    EXPECT_TRUE(VerifyPassword(reread, QStringLiteral("pw")));

    // Saving what was read back must give identical bytes. This means the output depends only on
    // the snapshot and the existing file, with nothing varying from one save to the next.
    ASSERT_EQ(writer.Save(SnapshotOfSettings(reread)).status, ConfigSaveStatus::Saved);
    ExpectSameBytes(first, FilePath());
}

// What an operator's hand-edited file holds besides the saved settings stays
// where it was: comments, other elements, the hand-set options, the root's name.
TEST_F(ConfigWriterTest, UnknownElementsAndCommentsStayInPlaceAndInOrder)
{
    // The file mixes content the writer does not own (a prolog comment, EraseTime, Vendor with an
    // attribute, FwVersion, a processing instruction, Trailer) with two settings it does own,
    // isUpdate and Volume.
    WriteFile("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!-- line tool 3 -->\n"
              "<Settings>\n"
              "  <!-- waits -->\n"
              "  <EraseTime>4</EraseTime>\n"
              "  <isUpdate>0</isUpdate>\n"
              "  <Vendor id=\"7\"><Name>ACME</Name></Vendor>\n"
              "  <FwVersion><FwID>1</FwID><Major>2</Major><Minor>3</Minor></FwVersion>\n"
              "  <Volume>old</Volume>\n"
              "  <?tool keep?>\n"
              "  <Trailer/>\n"
              "</Settings>\n");
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    ASSERT_EQ(writer.Load(settings).status, ConfigLoadStatus::Loaded);
    // The saved snapshot sets every written setting, so the two that already exist are updated and
    // the rest must be added.
    ASSERT_EQ(writer.Save(ChangedSnapshot()).status, ConfigSaveStatus::Saved);
    ExpectWellFormed();

    // Python's own DOM lists the nodes, so the check does not rest on Qt's reader.
    const QString script = QStringLiteral(
        "import sys, xml.dom.minidom as m\n"
        "def strip(node):\n"
        "    for n in list(node.childNodes):\n"
        "        if n.nodeType == n.TEXT_NODE and not n.data.strip(): node.removeChild(n)\n"
        "        else: strip(n)\n"
        "d = m.parse(sys.argv[1])\n"
        "strip(d)\n"
        "for n in d.childNodes + d.documentElement.childNodes:\n"
        "    if n.nodeType in (n.COMMENT_NODE, n.PROCESSING_INSTRUCTION_NODE): print(n.nodeName, n.data)\n"
        "    elif n.nodeName in ('EraseTime', 'Vendor', 'FwVersion'): print(n.nodeName, n.toxml())\n"
        "    else: print(n.nodeName)\n");
    // strip() drops text nodes that hold only whitespace, so indentation does not show up. The
    // loop prints the document's top-level nodes, then the root's children.
    const auto python = RunTool(QStringLiteral("python3"), {QStringLiteral("-c"), script, FilePath()});
    ASSERT_EQ(python.exitCode, 0) << python.output.toStdString();
    const QStringList lines = QString::fromUtf8(python.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Comments print with two spaces because the comment text itself starts with a space. isUpdate
    // and Volume keep their old places. Settings that were missing follow Trailer in a fixed
    // order, with one element for each TestFile, PortTable and VolumeLabel entry.
    const QStringList expected = {
        "#comment  line tool 3",
        "Settings",
        "#comment  waits",
        "EraseTime <EraseTime>4</EraseTime>",
        "isUpdate",
        "Vendor <Vendor id=\"7\"><Name>ACME</Name></Vendor>",
        "FwVersion <FwVersion><FwID>1</FwID><Major>2</Major><Minor>3</Minor></FwVersion>",
        "Volume",
        "tool keep",
        "Trailer",
        "isFormat", "FormatType", "isRWTest", "TestBufferSize", "isAutoIncrease", "isSnRandom", "isHex",
        "isRecovery", "ThreadNumber", "IsAutoLock", "IsLocked", "BrowsePath", "RelativePath", "IsoPath",
        "Password", "TestFile", "TestFile", "PortTable", "PortTable", "VolumeLabel"};
    QStringList trimmed;
    for (const QString& line : lines)
        trimmed.append(line.trimmed());
    EXPECT_EQ(trimmed, expected);

    ZelproSettings reread;
    ASSERT_EQ(ConfigWriter(dir.path()).Load(reread).status, ConfigLoadStatus::Loaded);
    EXPECT_EQ(SnapshotOfSettings(reread), ChangedSnapshot());
    // EraseTime and FwVersions are not in the snapshot, so their values come from elements the
    // save left untouched.
    EXPECT_EQ(reread.EraseTime, 4);
    EXPECT_EQ(reread.FwVersions, (std::vector<FwVersionEntry>{{1, 2, 3}}));
}

// label names the test instance, and bytes is written as config.xml.
struct BrokenFile {
    const char* label;
    QByteArray bytes;
};

// Combines the fixture's helpers with one BrokenFile parameter for each instance.
class BrokenConfigTest : public ConfigWriterTest, public testing::WithParamInterface<BrokenFile> {};

// A file that does not parse is the operator's data: reported, kept byte for
// byte, never saved over, and the run goes on with defaults.
TEST_P(BrokenConfigTest, IsKeptReportedAndNeverOverwritten)
{
    WriteFile(GetParam().bytes);
    const QString copy = KeepCopy();

    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    const ConfigLoadResult loaded = writer.Load(settings);
    EXPECT_EQ(loaded.status, ConfigLoadStatus::Malformed);
    ASSERT_EQ(loaded.messages.size(), 1);
    EXPECT_TRUE(loaded.messages[0].contains(FilePath())) << loaded.messages[0].toStdString();
    // A Malformed load makes the writer refuse every later save.
    EXPECT_TRUE(writer.SavesRefused());
    // Nothing from the broken file is applied; every setting keeps its default.
    EXPECT_EQ(SnapshotOfSettings(settings), SnapshotOfSettings(ZelproSettings()));

    const ConfigSaveResult saved = writer.Save(ChangedSnapshot());
    EXPECT_EQ(saved.status, ConfigSaveStatus::Refused);
    EXPECT_FALSE(saved.message.isEmpty());
    ExpectSameBytes(copy, FilePath());
    // Only the test's own copy sits beside the original, with no temporary file from the refused
    // save.
    ExpectNoLeftovers({QStringLiteral("config.copy"), QStringLiteral("config.xml")});
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenConfigTest,
    testing::Values(BrokenFile{"truncated", "<Root><isHex>0</isHex><Password>pw</Pass"},
                    BrokenFile{"two_roots", "<Root/><Root/>"},
                    BrokenFile{"declaration_only", "<?xml version=\"1.0\"?>\n"},
                    BrokenFile{"unknown_encoding", "<?xml version=\"1.0\" encoding=\"no-such-code\"?><Root/>"},
                    BrokenFile{"binary", QByteArray("\x00\x01\xff<Root>", 9)},
                    BrokenFile{"mismatched", "<Root><isHex>0</ishex></Root>"}),
    [](const testing::TestParamInfo<BrokenFile>& info) { return std::string(info.param.label); });

// Made broken while the program runs (after a good load): that save is refused too.
TEST_F(ConfigWriterTest, AFileBrokenAfterLoadingIsNotSavedOver)
{
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    // The load saw no file, so SavesRefused is not set. The refusal below therefore comes from
    // Save checking the file that is on disk when it runs.
    ASSERT_EQ(writer.Load(settings).status, ConfigLoadStatus::Missing);
    WriteFile("<Root><Vendor>");
    const QString copy = KeepCopy();
    EXPECT_EQ(writer.Save(ChangedSnapshot()).status, ConfigSaveStatus::Refused);
    ExpectSameBytes(copy, FilePath());
}

// A refused save may come in the middle of a run (the serial counter's): its text
// says what happened to the file and nothing about the settings the run goes on with,
// whether the file was broken at the start or only since.
TEST_F(ConfigWriterTest, ARefusedSaveSaysOnlyWhatHappenedToTheFile)
{
    // The same checks run twice: once with the file broken before Load, and once with it broken
    // after a clean Missing load.
    for (const bool brokenAtStart : {true, false}) {
        SCOPED_TRACE(brokenAtStart ? "broken at start" : "broken since");
        // Removes the previous pass's file so the second pass starts with no file.
        QFile::remove(FilePath());
        if (brokenAtStart)
            WriteFile("<Root><Vendor>");
        ConfigWriter writer(dir.path());
        ZelproSettings settings;
        const ConfigLoadResult loaded = writer.Load(settings);
        if (brokenAtStart) {
            ASSERT_EQ(loaded.messages.size(), 1);
            EXPECT_TRUE(loaded.messages[0].endsWith(QStringLiteral("the program runs with default settings.")))
                << loaded.messages[0].toStdString();
        } else {
            WriteFile("<Root><Vendor>");
        }
        const ConfigSaveResult saved = writer.Save(ChangedSnapshot());
        EXPECT_EQ(saved.status, ConfigSaveStatus::Refused);
        // The refusal names the file and where parsing stopped, in the same words in both passes.
        EXPECT_TRUE(saved.message.startsWith(QStringLiteral("The settings file \"%1\" cannot be used (line ").arg(FilePath())))
            << saved.message.toStdString();
        EXPECT_TRUE(saved.message.endsWith(QStringLiteral("It is kept unchanged and nothing was written to it.")))
            << saved.message.toStdString();
        // Unlike the load message checked above, the save message does not mention the settings in
        // use.
        EXPECT_FALSE(saved.message.contains(QStringLiteral("default settings"))) << saved.message.toStdString();
    }
}

TEST_F(ConfigWriterTest, AConfigThatCannotBeOpenedIsKept)
{
    // A directory named config.xml exists but cannot be opened as a file, which gives Unreadable
    // rather than Missing.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("config.xml")));
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    const ConfigLoadResult loaded = writer.Load(settings);
    EXPECT_EQ(loaded.status, ConfigLoadStatus::Unreadable);
    EXPECT_EQ(loaded.messages.size(), 1);
    EXPECT_EQ(writer.Save(ChangedSnapshot()).status, ConfigSaveStatus::Refused);
    // The refused save neither removes the directory nor replaces it with a file.
    EXPECT_TRUE(QFileInfo(FilePath()).isDir());
    ExpectNoLeftovers({QStringLiteral("config.xml")});
}

TEST_F(ConfigWriterTest, AnEmptyFileHoldsNothingToKeep)
{
    // A file holding only whitespace counts as Empty. No message is given and saving is allowed,
    // since there is nothing in it to keep.
    WriteFile(" \n");
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    const ConfigLoadResult loaded = writer.Load(settings);
    EXPECT_EQ(loaded.status, ConfigLoadStatus::Empty);
    EXPECT_TRUE(loaded.messages.isEmpty());
    ASSERT_EQ(writer.Save(ChangedSnapshot()).status, ConfigSaveStatus::Saved);
    ExpectWellFormed();
}

TEST_F(ConfigWriterTest, AMalformedEntryIsSkippedReportedAndTheRestRead)
{
    WriteFile("<Root>\n"
              "<PortTable><Hub>a</Hub><Index>1</Index></PortTable>\n"
              "<PortTable><Index>2</Index><Hub>b</Hub></PortTable>\n"
              "<PortTable><Hub>c</Hub><Index>3</Index></PortTable>\n"
              "<isAutoIncrease>1</isAutoIncrease>\n"
              "</Root>\n");
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    const ConfigLoadResult loaded = writer.Load(settings);
    EXPECT_EQ(loaded.status, ConfigLoadStatus::Loaded);
    EXPECT_EQ(loaded.skipped, (std::vector<SkippedElement>{{QStringLiteral("PortTable"), 3}}));
    ASSERT_EQ(loaded.messages.size(), 1);
    EXPECT_TRUE(loaded.messages[0].contains(QStringLiteral("PortTable"))) << loaded.messages[0].toStdString();
    // The skipped entry adds nothing; the entries on either side are still read.
    EXPECT_EQ(settings.PortTable, (std::map<QString, int32_t>{{QStringLiteral("a"), 1}, {QStringLiteral("c"), 3}}));
    EXPECT_EQ(settings.isAutoIncrease, 1);
    // A skipped entry does not block saving, unlike a file that does not parse.
    EXPECT_FALSE(writer.SavesRefused());
}

// Values of the wrong type are said once, all in the load's messages, with what
// is used instead; the rest of the file is read as usual.
TEST_F(ConfigWriterTest, ValuesThatCannotBeUsedAreToldWithTheValueUsed)
{
    WriteFile("<Root>\n"
              "<isUpdate>yes</isUpdate>\n"
              "<ThreadNumber>eight</ThreadNumber>\n"
              "<TestBufferSize>99</TestBufferSize>\n"
              "<FormatType>x7</FormatType>\n"
              "<isAutoIncrease>1</isAutoIncrease>\n"
              "</Root>\n");
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    const ConfigLoadResult loaded = writer.Load(settings);
    EXPECT_EQ(loaded.status, ConfigLoadStatus::Loaded);
    // Each entry holds the element name, its raw text, the value used instead (0 in every case
    // here) and its line in the file. The out-of-range 99 is replaced by 0 rather than moved to a
    // limit.
    EXPECT_EQ(loaded.unusable, (std::vector<UnusableValue>{{QStringLiteral("isUpdate"), QStringLiteral("yes"), 0, 2},
                                                           {QStringLiteral("ThreadNumber"), QStringLiteral("eight"), 0, 3},
                                                           {QStringLiteral("TestBufferSize"), QStringLiteral("99"), 0, 4},
                                                           {QStringLiteral("FormatType"), QStringLiteral("x7"), 0, 5}}));
    EXPECT_EQ(loaded.messages,
              (QStringList{
                  QStringLiteral("The settings file has isUpdate \"yes\" at line 2, which is not a value it takes; 0 is used instead."),
                  QStringLiteral("The settings file has ThreadNumber \"eight\" at line 3, which is not a value it takes; "
                                 "one thread for each listed device is used instead."),
                  QStringLiteral("The settings file has TestBufferSize \"99\" at line 4, which is not a value it takes; 0 is used instead."),
                  QStringLiteral("The settings file has FormatType \"x7\" at line 5, which is not a value it takes; 0 is used instead.")}));
    EXPECT_EQ(settings.TestBufferSize, 0);
    EXPECT_EQ(settings.isAutoIncrease, 1);
    EXPECT_FALSE(writer.SavesRefused());
}

TEST_F(ConfigWriterTest, AClearPasswordIsHashedAndGoneFromTheFileAtOnce)
{
    // Two Password elements are separated by an unrelated element, and the later one has spaces
    // around its text.
    WriteFile("<Root>\n"
              "  <!-- keep me -->\n"
              "  <Password>first secret</Password>\n"
              "  <Other>1</Other>\n"
              "  <Password> open sesame </Password>\n"
              "</Root>\n");
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    const ConfigLoadResult loaded = writer.Load(settings);
    EXPECT_EQ(loaded.status, ConfigLoadStatus::Loaded);
    // The clear text was replaced with a record during Load itself, and the file was rewritten
    // without any call to Save.
    EXPECT_TRUE(loaded.passwordConverted);
    EXPECT_TRUE(loaded.messages.isEmpty()) << loaded.messages.join(QLatin1Char('\n')).toStdString();
    // The later element is the password, as when reading any setting.
    EXPECT_TRUE(VerifyPassword(settings, QStringLiteral("open sesame")));
    // The earlier Password element carries no weight once the later one has been read.
    EXPECT_FALSE(VerifyPassword(settings, QStringLiteral("first secret")));

    const QByteArray file = ReadFile();
    // Both clear texts are gone from the file, including the earlier element that was never used.
    EXPECT_FALSE(file.contains("sesame")) << file.toStdString();
    EXPECT_FALSE(file.contains("first secret")) << file.toStdString();
    EXPECT_TRUE(file.contains("<!-- keep me -->"));
    EXPECT_TRUE(file.contains("<Other>1</Other>"));
    ExpectWellFormed();

    // Read again: a record now, nothing left to convert, and saves keep it hashed.
    ZelproSettings reread;
    const ConfigLoadResult again = ConfigWriter(dir.path()).Load(reread);
    // The file now holds a record, so a new load has nothing to convert and reads the same record.
    EXPECT_FALSE(again.passwordConverted);
    EXPECT_EQ(reread.Password, settings.Password);
    ASSERT_EQ(writer.Save(SnapshotOfSettings(reread)).status, ConfigSaveStatus::Saved);
    EXPECT_FALSE(ReadFile().contains("sesame"));
    // A leading space makes no difference to the check.
    EXPECT_TRUE(VerifyPassword(reread, QStringLiteral(" open sesame")));
}

// The password is still hashed in memory, the operator is told, and the next
// save that succeeds leaves no clear copy.
TEST_F(ConfigWriterTest, AClearPasswordThatCannotBeReplacedInTheFileIsReported)
{
    // The padding makes the file about 3 KB, larger than the 1 KB limit set below, so rewriting
    // the file during Load fails.
    WriteFile("<Root><Password>open sesame</Password><Padding>" + QByteArray(3000, 'x') + "</Padding></Root>");
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    ConfigLoadResult loaded;
    WithFileSizeLimit(1024, [&] { loaded = writer.Load(settings); });
    EXPECT_TRUE(loaded.passwordConverted);
    ASSERT_EQ(loaded.messages.size(), 1);
    // The load message says a clear password is still in the file.
    EXPECT_TRUE(loaded.messages[0].contains(QStringLiteral("clear"))) << loaded.messages[0].toStdString();
    EXPECT_TRUE(ReadFile().contains("open sesame"));
    // In memory the password is already a record, even though the file still holds the clear text.
    EXPECT_TRUE(ParsePasswordRecord(settings.Password).has_value());

    // Without the size limit, the next save replaces the clear text and keeps the padding element
    // whole.
    ASSERT_EQ(writer.Save(SnapshotOfSettings(settings)).status, ConfigSaveStatus::Saved);
    EXPECT_FALSE(ReadFile().contains("open sesame"));
    EXPECT_TRUE(ReadFile().contains(QByteArray(3000, 'x')));
}

TEST_F(ConfigWriterTest, TheFileKeepsItsDeclaredEncoding)
{
    // The byte after Caf is read as a single ISO-8859-1 character, as the check below confirms.
    WriteFile("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Root><Volume>Caf\xe9</Volume></Root>\n");
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    ASSERT_EQ(writer.Load(settings).status, ConfigLoadStatus::Loaded);
    EXPECT_EQ(settings.Volume, QString::fromUtf8("Caf\u00e9"));

    ConfigSnapshot snapshot = SnapshotOfSettings(settings);
    snapshot.Volume = QString::fromUtf8("R\u00e9sum\u00e9");
    ASSERT_EQ(writer.Save(snapshot).status, ConfigSaveStatus::Saved);
    ExpectWellFormed();
    const QByteArray file = ReadFile();
    // The declaration is written back with single quotes and with the same encoding. Each é is
    // then stored as one byte, not as UTF-8.
    EXPECT_TRUE(file.startsWith("<?xml version='1.0' encoding='ISO-8859-1'?>")) << file.toStdString();
    EXPECT_TRUE(file.contains("<Volume>R\xe9sum\xe9</Volume>")) << file.toStdString();

    // A label the declared encoding cannot hold is not written at all.
    const QString copy = KeepCopy();
    snapshot.Volume = QString::fromUtf8("\u4e2d\u6587");
    const ConfigSaveResult saved = writer.Save(snapshot);
    // A Volume with characters ISO-8859-1 cannot hold makes the save fail and name the encoding,
    // rather than write a changed file.
    EXPECT_EQ(saved.status, ConfigSaveStatus::Failed);
    EXPECT_TRUE(saved.message.contains(QStringLiteral("ISO-8859-1"))) << saved.message.toStdString();
    ExpectSameBytes(copy, FilePath());
}

// A hand-made node that Qt reads but writes back in a form it refuses (found by
// fuzzing): saving must fail rather than leave a file the next start cannot read.
TEST_F(ConfigWriterTest, AFileThatWouldNotReadBackIsNotWritten)
{
    // The load succeeds and EraseTime is read, yet the processing instruction on the first line is
    // what the written file could not be parsed back with.
    WriteFile("<?`?>\n<Root>\n <Password></Password>\n <EraseTime>2</EraseTime>\n</Root>\n");
    ConfigWriter writer(dir.path());
    ZelproSettings settings;
    ASSERT_EQ(writer.Load(settings).status, ConfigLoadStatus::Loaded);
    EXPECT_EQ(settings.EraseTime, 2);
    const QString copy = KeepCopy();
    const ConfigSaveResult saved = writer.Save(SnapshotOfSettings(settings));
    EXPECT_EQ(saved.status, ConfigSaveStatus::Failed);
    // The failure message says the output would not read back, and the file on disk stays byte for
    // byte as before.
    EXPECT_TRUE(saved.message.contains(QStringLiteral("read back"))) << saved.message.toStdString();
    ExpectSameBytes(copy, FilePath());
}

// Workers and the close-time save write at the same moment: every state of the
// file that a reader can see parses, and the last one is one of the snapshots whole.
TEST_F(ConfigWriterTest, SavesFromManyThreadsNeverTearTheFile)
{
    WriteFile("<Root><!-- kept --><EraseTime>2</EraseTime></Root>");
    ConfigWriter writer(dir.path());
    constexpr int kThreads = 4;
    // Four threads with forty saves each give 160 overlapping saves through a single writer.
    constexpr int kSavesEach = 40;
    auto snapshotOf = [](int thread) {
        ConfigSnapshot s = ChangedSnapshot();
        // ThreadNumber carries the thread index, so the final file shows which snapshot was
        // written last.
        s.ThreadNumber = thread;
        // 200 extra TestFiles make each file large, so a torn write would have a wide window to be
        // seen.
        for (int i = 0; i < 200; ++i)
            s.TestFiles.insert_or_assign(QStringLiteral("image-%1-%2.img").arg(thread).arg(i), QString::number(i));
        return s;
    };

    std::atomic<bool> done = false;
    std::atomic<int> unparsable = 0;
    std::atomic<int> failedSaves = 0;
    std::thread reader([&] {
        while (!done) {
            QFile file(FilePath());
            // A failed open is not counted; only a file that opens but does not parse counts as
            // torn.
            if (file.open(QIODevice::ReadOnly) && !QDomDocument().setContent(file.readAll()))
                ++unparsable;
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < kThreads; ++t)
        savers.emplace_back([&, t] {
            const ConfigSnapshot snapshot = snapshotOf(t);
            for (int i = 0; i < kSavesEach; ++i)
                if (writer.Save(snapshot).status != ConfigSaveStatus::Saved)
                    ++failedSaves;
        });
    for (std::thread& saver : savers)
        saver.join();
    // The reader stops only after every saver has finished, so it also sees the final state.
    done = true;
    reader.join();

    EXPECT_EQ(failedSaves, 0);
    EXPECT_EQ(unparsable, 0);
    ExpectWellFormed();
    ExpectNoLeftovers({QStringLiteral("config.xml")});
    ZelproSettings reread;
    ASSERT_EQ(ConfigWriter(dir.path()).Load(reread).status, ConfigLoadStatus::Loaded);
    const ConfigSnapshot last = SnapshotOfSettings(reread);
    ASSERT_GE(last.ThreadNumber, 0);
    ASSERT_LT(last.ThreadNumber, kThreads);
    // The last file must equal one thread's snapshot as a whole, not a mix of several.
    EXPECT_EQ(last, snapshotOf(last.ThreadNumber));
    // The unknown element and the comment survive all 160 saves.
    EXPECT_EQ(reread.EraseTime, 2);
    EXPECT_TRUE(ReadFile().contains("<!-- kept -->"));
}

// A file-size limit makes the write fail half-way: the old file stays whole and
// the save says it failed.
TEST_F(ConfigWriterTest, AFailedWriteLeavesTheOldFileAndReportsIt)
{
    ConfigWriter writer(dir.path());
    ASSERT_EQ(writer.Save(ChangedSnapshot()).status, ConfigSaveStatus::Saved);
    const QString copy = KeepCopy();

    // Larger than the limit, smaller than a write buffer: a buffered write would
    // only fail in the flush that commit() does not check.
    ConfigSnapshot big = ChangedSnapshot();
    for (int i = 0; i < 100; ++i)
        big.TestFiles.insert_or_assign(QStringLiteral("image-%1.img").arg(i), QString::number(i));

    ConfigSaveResult saved;
    // The limit applies only to this save; the first save above ran without it.
    WithFileSizeLimit(4096, [&] { saved = writer.Save(big); });

    EXPECT_EQ(saved.status, ConfigSaveStatus::Failed);
    // The failure message names the settings file.
    EXPECT_TRUE(saved.message.contains(FilePath())) << saved.message.toStdString();
    ExpectSameBytes(copy, FilePath());
    // The failed write leaves no partial temporary file behind.
    ExpectNoLeftovers({QStringLiteral("config.copy"), QStringLiteral("config.xml")});
}

TEST_F(ConfigWriterTest, AFolderThatCannotBeWrittenLeavesTheOldFileAndReportsIt)
{
    // root ignores folder permissions, so the save would succeed and the check would not hold.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    ConfigWriter writer(dir.path());
    ASSERT_EQ(writer.Save(ChangedSnapshot()).status, ConfigSaveStatus::Saved);
    const QByteArray before = ReadFile();
    const QFileDevice::Permissions permissions = QFile::permissions(dir.path());
    // With read and search rights only, the folder lets config.xml be read but no entry can be
    // created in it. The file's own permissions are unchanged, so Failed shows that a save needs
    // to create a new entry in the folder.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    ConfigSnapshot changed = ChangedSnapshot();
    changed.Volume = QStringLiteral("other");
    const ConfigSaveResult saved = writer.Save(changed);
    // Permissions are restored right after the save, before any check, so ReadFile works and
    // QTemporaryDir can remove the folder.
    QFile::setPermissions(dir.path(), permissions);
    EXPECT_EQ(saved.status, ConfigSaveStatus::Failed);
    EXPECT_EQ(ReadFile(), before);
}

} // namespace
} // namespace zelpro

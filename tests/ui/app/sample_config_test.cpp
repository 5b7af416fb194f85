// The sample config.xml that scripts/run.sh writes on a first start: xmllint
// accepts it, the program's own config reader gets the sample settings from it
// (the sample KV2208 image, the supported-firmware entries of every sample image,
// the sample flash lists, the run options), and the writer never replaces a file.

#include "tools/sample_images.h"

#include "image/exe_relative_path.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>

namespace zelpro {
namespace {

using testing_support::RunTool;

// The tool under test and the source tree's data folder are fixed at build time; each successful
// run passes kData as --data, and the expected image and flash lists are looked up in that same
// folder.
const QString kTool = QStringLiteral(ZELPRO_SAMPLE_CONFIG_TOOL);
const QString kData = QStringLiteral(ZELPRO_SOURCE_DIR "/data");

// canonicalFilePath resolves links and dot segments but gives an empty string for a path that does
// not exist, so each comparison of two canonical paths is paired with a check that the expected
// one is not empty; otherwise two missing files would compare equal.
QString Canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

TEST(SampleConfigTest, TheProgramReadsTheSampleSettingsFromIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("build"));
    ASSERT_TRUE(QDir().mkpath(program));
    // The writer's output and ConfigWriter(program).Load below are both derived from the same
    // "build" folder, so the test reads exactly the file the tool wrote.
    const QString config = ConfigFilePath(program);
    const testing_support::ToolResult written = RunTool(kTool, {QStringLiteral("--out"), config,
                                                                QStringLiteral("--data"), kData});
    // Asserted, not expected: without a written file the lint and load steps would only report
    // follow-on failures.
    ASSERT_EQ(written.exitCode, 0) << written.output.toStdString();

    const testing_support::ToolResult lint = RunTool(QStringLiteral("xmllint"), {QStringLiteral("--noout"), config});
    // xmllint --noout prints nothing for a well-formed file and exits non-zero on a parse error;
    // EXPECT lets the loader still run so both faults show.
    EXPECT_EQ(lint.exitCode, 0) << lint.output.toStdString();

    ZelproSettings settings;
    const ConfigLoadResult loaded = ConfigWriter(program).Load(settings);
    // Asserted because the settings checked below stay unfilled unless the load succeeded.
    ASSERT_EQ(loaded.status, ConfigLoadStatus::Loaded);
    EXPECT_TRUE(loaded.messages.isEmpty()) << loaded.messages.join(u'\n').toStdString();

    EXPECT_EQ(settings.FwVersions, sample_images::SampleFwVersions());
    const QString image = QDir(kData).filePath(QStringLiteral("images/kv2208-sample.img"));
    // The browse path must be absolute so that it does not depend on the test's working directory.
    EXPECT_TRUE(QFileInfo(settings.BrowsePath).isAbsolute()) << settings.BrowsePath.toStdString();
    EXPECT_EQ(Canonical(settings.BrowsePath), Canonical(image));
    EXPECT_FALSE(Canonical(image).isEmpty());
    // The tool folder moved as a whole still finds its image.
    EXPECT_EQ(Canonical(ResolveExeRelativePath(settings.RelativePath, program).value_or(QString())), Canonical(image))
        << settings.RelativePath.toStdString();
    EXPECT_EQ(Canonical(settings.FlashListCsvFileStatus),
              Canonical(QDir(kData).filePath(QStringLiteral("flash_lists/flash_status.csv"))));
    EXPECT_EQ(Canonical(settings.FlashListCsvFileFeature),
              Canonical(QDir(kData).filePath(QStringLiteral("flash_lists/flash_feature.csv"))));
    EXPECT_FALSE(Canonical(settings.FlashListCsvFileStatus).isEmpty());
    EXPECT_FALSE(Canonical(settings.FlashListCsvFileFeature).isEmpty());

    // Update FW, Partition/Format as FAT32 with a label, R/W Test of 128 KB, serials counted on.
    EXPECT_EQ(settings.isUpdate, 1);
    EXPECT_EQ(settings.isFormat, 1);
    EXPECT_EQ(settings.FormatType, 0);
    EXPECT_EQ(settings.Volume, QStringLiteral("ZELPRO"));
    EXPECT_EQ(settings.isRWTest, 1);
    EXPECT_EQ(settings.TestBufferSize, 1);
    EXPECT_EQ(settings.isAutoIncrease, 1);
    EXPECT_EQ(settings.isSnRandom, 0);
    EXPECT_EQ(settings.isHex, 1);
    EXPECT_EQ(settings.isRecovery, 0);
    EXPECT_EQ(settings.ThreadNumber, 8);
    EXPECT_EQ(settings.Password, QString());
}

// Runs the tool in a fresh folder set up by `prepare`; nothing it was given may change.
struct Refusal {
    const char* name;
    // prepare runs inside the test body, so an EXPECT inside it fails the running case.
    std::function<QStringList(const QString& folder)> prepare; // gives the arguments
    // exitCode is the tool's expected exit code; message must occur somewhere in its merged
    // output.
    int exitCode;
    const char* message;
};

// Three refusals: an existing config (1), an output folder that does not exist (1), and a missing
// --data (2, a usage error).
const Refusal kRefusals[] = {
    {"ExistingConfig",
     [](const QString& folder) {
         QFile config(QDir(folder).filePath(QStringLiteral("config.xml")));
         EXPECT_TRUE(config.open(QIODevice::WriteOnly));
         // Known content, so that any rewrite of the file changes the folder snapshot.
         config.write("<Root><Volume>MINE</Volume></Root>\n");
         return QStringList{QStringLiteral("--out"), config.fileName(), QStringLiteral("--data"), kData};
     },
     1, "exists; it is left as it is"},
    {"MissingFolder",
     [](const QString& folder) {
         // The "no" subfolder is never made; the snapshot also shows whether the tool created it.
         return QStringList{QStringLiteral("--out"), QDir(folder).filePath(QStringLiteral("no/config.xml")),
                            QStringLiteral("--data"), kData};
     },
     1, "cannot create"},
    {"NoData",
     [](const QString& folder) {
         return QStringList{QStringLiteral("--out"), QDir(folder).filePath(QStringLiteral("config.xml"))};
     },
     2, "usage:"},
};

// Gives gtest the case name to print instead of a byte dump of the struct with its std::function.
void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.name;
}

class SampleConfigRefusalTest : public testing::TestWithParam<Refusal> {};

// Every file of the folder and its bytes.
std::map<QString, QByteArray> FolderContent(const QString& folder)
{
    std::map<QString, QByteArray> content;
    // Only the folder's top level is listed; an entry that cannot be opened is recorded as "<dir>"
    // instead of bytes, so a new folder still changes the map.
    for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        QFile file(entry.filePath());
        content[entry.fileName()] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<dir>");
    }
    return content;
}

TEST_P(SampleConfigRefusalTest, SaysWhyAndLeavesEverythingAsItWas)
{
    const Refusal& refusal = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // prepare runs before the snapshot, so the files it sets up count as the state that must stay.
    const QStringList arguments = refusal.prepare(dir.path());
    const std::map<QString, QByteArray> before = FolderContent(dir.path());
    const testing_support::ToolResult run = RunTool(kTool, arguments);
    EXPECT_EQ(run.exitCode, refusal.exitCode) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(refusal.message)) << run.output.toStdString();
    // Map equality catches any added, removed or rewritten entry.
    EXPECT_EQ(FolderContent(dir.path()), before);
}

// Each case is named after its name field, which must therefore stay a valid test name of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, SampleConfigRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

} // namespace
} // namespace zelpro

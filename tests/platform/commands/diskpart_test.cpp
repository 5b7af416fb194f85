// zelpro-diskpart on a simulated host's disk, reached the way the partition step
// reaches it: a script file beside the program and the command line through the
// command host. Results are read back with sfdisk and from the image's bytes.

#include "command_test_support.h"

#include <QFile>

using namespace zelpro::platform;
using namespace zelpro::platform::testing_support;

namespace {

constexpr uint32_t kOldSignature = 0x0BADF00D;
constexpr uint64_t kDiskBytes = 8 << 20;

// The preparation lines of the partition step, as its text-mode file holds them.
const char* const kEngineScript = "select disk=%1\r\nautomount enable\r\nattributes disk clear readonly\r\n"
                                  "online disk noerr\r\nuniqueid disk id=1a2b3c noerr\r\n";

class DiskpartTest : public SimCommandTest {
protected:
    void SetUp() override { MakeHost(kDiskBytes); }

    QString ScriptPath() const { return ScriptFolder() + QStringLiteral("/diskpart%1.txt").arg(DiskNumber()); }

    // Writes the script (%1: the disk's number) and runs it as the step does.
    CommandRun RunScript(const char* script)
    {
        QFile file(ScriptPath());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QString text = QString::fromLatin1(script);
        text.replace(QStringLiteral("%1"), QString::number(DiskNumber()));
        file.write(text.toLatin1());
        file.close();
        return RunScriptFile();
    }

    CommandRun RunScriptFile() { return Run(QStringLiteral("cmd /c diskpart /s \"%1\"").arg(ScriptPath())); }

    bool ReadOnly() const
    {
        bool readOnly = false;
        EXPECT_EQ(OpenStick()->GetReadOnly(readOnly), StorageError::None);
        return readOnly;
    }

    // sfdisk's dump of the image, or its failure.
    QString Dump() const
    {
        const ToolRun run = Tool({"sfdisk", "-d", Utf8(Image())});
        return run.Succeeded() ? QString::fromUtf8(run.output) : QStringLiteral("sfdisk failed");
    }
};

QString LabelId(uint32_t signature)
{
    return QStringLiteral("label-id: 0x%1").arg(signature, 8, 16, QChar(u'0'));
}

TEST_F(DiskpartTest, EngineScriptClearsReadOnlyAndSetsTheSignatureOfAPartitionedDisk)
{
    ASSERT_EQ(PartitionLikeTheStep(*OpenStick(), kOldSignature), StorageError::None);
    ASSERT_EQ(OpenStick()->SetReadOnly(true), StorageError::None);

    const CommandRun run = RunScript(kEngineScript);

    EXPECT_EQ(run.exitCode, 0) << Utf8(run.output);
    EXPECT_TRUE(run.output.contains(QStringLiteral("successfully set the disk identifier to 001A2B3C")))
        << Utf8(run.output);
    EXPECT_FALSE(run.output.contains(QStringLiteral("error"))) << Utf8(run.output);
    EXPECT_FALSE(ReadOnly());
    const QString dump = Dump();
    EXPECT_TRUE(dump.contains(LabelId(0x001A2B3C))) << Utf8(dump);
    // Only the signature changed: the partition is as the step made it.
    EXPECT_TRUE(dump.contains(QStringLiteral("start=          63, size=       16321, type=7, bootable")))
        << Utf8(dump);
}

TEST_F(DiskpartTest, UniqueIdOnADiskWithoutMbrFailsButNoerrLetsTheScriptFinish)
{
    ASSERT_EQ(OpenStick()->SetReadOnly(true), StorageError::None);

    const CommandRun run = RunScript(kEngineScript);

    EXPECT_EQ(run.exitCode, 0) << Utf8(run.output);
    EXPECT_TRUE(run.output.contains(QStringLiteral("no master boot record"))) << Utf8(run.output);
    EXPECT_FALSE(ReadOnly());
    EXPECT_EQ(FileBytes(Image(), 0, 512), QByteArray(512, '\0'));
}

struct FailingScript {
    const char* name;
    const char* script;
    int exitCode;
    const char* text;
};

// Each script would clear the read-only attribute or change the signature if it
// ran past its fault; both must stay.
TEST_F(DiskpartTest, FaultsEndTheScriptWithDiskpartsExitCodes)
{
    const FailingScript cases[] = {
        {"unknown command, checked before anything runs",
         "select disk=%1\nattributes disk clear readonly\nclean\n", 5, "not valid: clean"},
        {"unknown command with noerr", "select disk=%1\nattributes disk clear readonly\nclean noerr\n", 5,
         "not valid: clean noerr"},
        {"identifier that is not hex", "select disk=%1\nuniqueid disk id=12g4 noerr\n", 5, "not valid"},
        {"identifier longer than 32 bits", "select disk=%1\nuniqueid disk id=123456789\n", 5, "not valid"},
        {"disk number beyond 32 bits", "select disk=99999999999\n", 5, "not valid"},
        {"missing disk", "select disk=9\nattributes disk clear readonly\n", 4, "There is no disk 9."},
        {"no disk selected", "attributes disk clear readonly\nuniqueid disk id=1 noerr\n", 4, "no disk selected"},
        {"failed select drops the selection", "select disk=%1\nselect disk=9 noerr\nattributes disk clear readonly\n",
         4, "no disk selected"},
        {"failure without noerr", "select disk=%1\nonline disk\nuniqueid disk id=1\nattributes disk clear readonly\n",
         4, "no master boot record"},
    };
    ASSERT_EQ(OpenStick()->SetReadOnly(true), StorageError::None);
    for (const FailingScript& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandRun run = RunScript(c.script);
        EXPECT_EQ(run.exitCode, c.exitCode) << Utf8(run.output);
        EXPECT_TRUE(run.output.contains(QLatin1String(c.text))) << Utf8(run.output);
        EXPECT_TRUE(ReadOnly());
        EXPECT_EQ(FileBytes(Image(), 0, 512), QByteArray(512, '\0'));
    }
}

TEST_F(DiskpartTest, AMissingScriptIsExitCode3)
{
    const CommandRun run = RunScriptFile();
    EXPECT_EQ(run.exitCode, 3) << Utf8(run.output);
    EXPECT_TRUE(run.output.contains(QStringLiteral("cannot read the script"))) << Utf8(run.output);
}

// Volumes are named after the disk signature, so a new signature takes the
// disk's letters away instead of leaving them on names that no longer exist.
TEST_F(DiskpartTest, NewSignatureReleasesTheLettersOfTheDisk)
{
    const QString root = PartitionAndBindLetter(kOldSignature);
    ASSERT_FALSE(root.isEmpty());

    const CommandRun same = RunScript("select disk=%1\nuniqueid disk id=badf00d\n");
    EXPECT_EQ(same.exitCode, 0) << Utf8(same.output);
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(letters_->Bindings(bindings), StorageError::None);
    EXPECT_EQ(bindings.size(), 1u) << "the same signature keeps the letter";

    const CommandRun changed = RunScript("select disk=%1\nuniqueid disk id=1a2b3c\n");
    EXPECT_EQ(changed.exitCode, 0) << Utf8(changed.output);
    ASSERT_EQ(letters_->Bindings(bindings), StorageError::None);
    EXPECT_TRUE(bindings.empty());
    EXPECT_TRUE(Dump().contains(LabelId(0x001A2B3C)));
}

} // namespace

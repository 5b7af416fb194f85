/*
 * Tests how CommandHost turns the engine's two Windows command lines into argv lists for the
 * zelpro programs: a diskpart script call and a format.com call. It also tests how RunCommandLine
 * behaves on top of that. Translate either returns the argv, or returns nothing and writes a
 * reason into its refusal string, which may be null. Accepted forms must yield exact argv lists,
 * including the run folder or letters folder the backend adds, and every near miss in a long list
 * must be refused. A refused or unrunnable line must end with -1 and kProcessFailedText without
 * anything being started.
 */
#include "platform/command_host.h"
#include "util/command_line.h"
#include "util/process_runner.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace zelpro;
using namespace zelpro::platform;

namespace {

const QString kPrograms = QStringLiteral("/opt/zelpro/bin");
// Scripts share the programs' folder here, so accepted script paths lie beside the programs.
const QString kScripts = QStringLiteral("/opt/zelpro/bin");
// The space in the run folder checks that it reaches the program as a single argv element, not
// split at the blank.
const QString kRun = QStringLiteral("/tmp/run 1");

// A simulated-host CommandHost with a run folder set, so both command forms can translate.
CommandHost SimHostCommands()
{
    return CommandHost({CommandBackend::SimulatedHost, kRun, kPrograms, kScripts});
}

// Joins an argv with " | " so failure messages show where each element ends; plain spaces would
// hide that for kRun.
std::string Utf8(const QStringList& list)
{
    return list.join(QStringLiteral(" | ")).toStdString();
}

// One accepted line and the exact argv it must yield under the given backend and state folder.
struct Translation {
    const char* name;
    CommandBackend backend;
    // For SimulatedHost this is the run folder and for LinuxDevices the letters folder; when it is
    // empty under LinuxDevices, no flag is passed.
    QString stateFolder;
    QString commandLine;
    QStringList argv;
};

TEST(CommandHostTest, TranslatesTheTwoEngineLinesIntoOurPrograms)
{
    const QString diskpart = kPrograms + QStringLiteral("/zelpro-diskpart");
    const QString format = kPrograms + QStringLiteral("/zelpro-format");
    // The backslash before the script name becomes a slash and the quotes are dropped. A format
    // line loses its trailing space, and "E:/y/q/fs:fat32" is split into "E:", "/y", "/q" and
    // "/fs:fat32". SimulatedHost puts "--run-folder" and its folder right after the program.
    // LinuxDevices puts "--letters" and its folder there, or nothing when that folder is empty.
    const Translation cases[] = {
        {"script, Windows separator", CommandBackend::SimulatedHost, kRun,
         QStringLiteral("cmd /c diskpart /s \"/opt/zelpro/bin\\diskpart3.txt\""),
         {diskpart, "--run-folder", kRun, "/s", "/opt/zelpro/bin/diskpart3.txt"}},
        {"script, slash", CommandBackend::SimulatedHost, kRun,
         QStringLiteral("cmd /c diskpart /s \"/opt/zelpro/bin/diskpart12.txt\""),
         {diskpart, "--run-folder", kRun, "/s", "/opt/zelpro/bin/diskpart12.txt"}},
        {"script on real devices without letters", CommandBackend::LinuxDevices, {},
         QStringLiteral("cmd /c diskpart /s \"/opt/zelpro/bin/diskpart0.txt\""),
         {diskpart, "/s", "/opt/zelpro/bin/diskpart0.txt"}},
        {"format fat32", CommandBackend::SimulatedHost, kRun, QStringLiteral("format.com E:/y/q/fs:fat32 "),
         {format, "--run-folder", kRun, "E:", "/y", "/q", "/fs:fat32"}},
        {"format ntfs on C", CommandBackend::SimulatedHost, kRun, QStringLiteral("format.com C:/y/q/fs:ntfs "),
         {format, "--run-folder", kRun, "C:", "/y", "/q", "/fs:ntfs"}},
        {"format on real devices", CommandBackend::LinuxDevices, QStringLiteral("/var/lib/zelpro"),
         QStringLiteral("format.com Z:/y/q/fs:fat32 "),
         {format, "--letters", "/var/lib/zelpro", "Z:", "/y", "/q", "/fs:fat32"}},
    };
    for (const Translation& c : cases) {
        const CommandHost host({c.backend, c.stateFolder, kPrograms, kScripts});
        QString refusal;
        const std::optional<QStringList> argv = host.Translate(c.commandLine, &refusal);
        // Stops at the first line that fails to translate, since *argv would be empty otherwise;
        // the refusal text says why.
        ASSERT_TRUE(argv.has_value()) << c.name << ": " << refusal.toStdString();
        EXPECT_EQ(*argv, c.argv) << c.name << ": " << Utf8(*argv);
    }
}

TEST(CommandHostTest, RefusesEveryOtherLine)
{
    const QString folder = kScripts;
    // Each line is one change away from an accepted form. Changes include a shell separator, a
    // stray or missing quote, a script outside the scripts folder or not named diskpart plus a
    // number plus .txt, other case or spacing, and a drive of A:, B: or a non-letter. Others are a
    // swapped or missing option, another file system, or no trailing space.
    const QString refused[] = {
        // The script path.
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1.txt\" & del /q *").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1.txt\"\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/disk\"part1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1.txt&calc.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1.txt|x\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1;.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"/tmp/diskpart1.txt\""),
        QStringLiteral("cmd /c diskpart /s \"%1/../diskpart1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/sub/../diskpart1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/sub/diskpart1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1-evil/diskpart1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1diskpart1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart-1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1.txt.sh\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1.txt\n\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1%2.txt\"").arg(folder, QChar(0)),
        QStringLiteral("cmd /c diskpart /s \"\""),
        QStringLiteral("cmd /c diskpart /s \""),
        QStringLiteral("cmd /c diskpart /s %1/diskpart1.txt").arg(folder),
        // Forms the engine does not write.
        QStringLiteral("CMD /C DISKPART /S \"%1/diskpart1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/DISKPART1.TXT\"").arg(folder),
        QStringLiteral("cmd  /c diskpart /s \"%1/diskpart1.txt\"").arg(folder),
        QStringLiteral(" cmd /c diskpart /s \"%1/diskpart1.txt\"").arg(folder),
        QStringLiteral("cmd /c diskpart /s \"%1/diskpart1.txt\" ").arg(folder),
        QStringLiteral("cmd /c del /s \"%1/diskpart1.txt\"").arg(folder),
        // The format line.
        QStringLiteral("format.com E:/y/q/fs:fat32"),
        QStringLiteral("format.com E:/y/q/fs:fat32  "),
        QStringLiteral("format.com E:/y/q/fs:fat32 & del /q *"),
        QStringLiteral("format.com E:/y/q/fs:fat32 | more"),
        QStringLiteral("format.com E:/y/q/fs:fat32 ; reboot"),
        QStringLiteral("format.com E:/y/q/fs:exfat "),
        QStringLiteral("format.com E:/y/q/fs:FAT32 "),
        QStringLiteral("format.com E:/Y/Q/fs:fat32 "),
        QStringLiteral("FORMAT.COM E:/y/q/fs:fat32 "),
        QStringLiteral("format.com e:/y/q/fs:fat32 "),
        QStringLiteral("format.com E:F:/y/q/fs:fat32 "),
        QStringLiteral("format.com E: /y/q/fs:fat32 "),
        QStringLiteral("format.com E:/q/y/fs:fat32 "),
        QStringLiteral("format.com E:/y/fs:fat32 "),
        QStringLiteral("format.com A:/y/q/fs:fat32 "),
        QStringLiteral("format.com B:/y/q/fs:ntfs "),
        QStringLiteral("format.com 1:/y/q/fs:fat32 "),
        QStringLiteral("format.com E/y/q/fs:fat32 "),
        QStringLiteral("format.com E:\\/y/q/fs:fat32 "),
        QStringLiteral("format.com :/y/q/fs:fat32 "),
        QStringLiteral("format.com "),
        QStringLiteral("format E:/y/q/fs:fat32 "),
        // Anything else.
        QStringLiteral(""),
        QStringLiteral("/bin/sh -c true"),
        QStringLiteral("diskpart /s \"%1/diskpart1.txt\"").arg(folder),
    };
    // All lines are tried on a host with a run folder, so each refusal comes from the line itself.
    const CommandHost host = SimHostCommands();
    for (const QString& line : refused) {
        QString refusal;
        const std::optional<QStringList> argv = host.Translate(line, &refusal);
        // value_or keeps the message printable when the line is refused as expected.
        EXPECT_FALSE(argv.has_value()) << '"' << line.toStdString() << "\" gave " << Utf8(argv.value_or(QStringList{}));
        EXPECT_FALSE(refusal.isEmpty()) << line.toStdString();
    }
}

TEST(CommandHostTest, SimulatedHostWithoutRunFolderRunsNothing)
{
    // With an empty run folder a SimulatedHost refuses even the accepted forms; the refusal
    // pointer is null here, which Translate accepts.
    const CommandHost host({CommandBackend::SimulatedHost, {}, kPrograms, kScripts});
    EXPECT_FALSE(host.Translate(QStringLiteral("format.com E:/y/q/fs:fat32 "), nullptr).has_value());
    // The optional is tested through its bool conversion, which is the same as has_value.
    EXPECT_FALSE(host.Translate(QStringLiteral("cmd /c diskpart /s \"%1/diskpart1.txt\"").arg(kScripts), nullptr));
}

TEST(CommandHostTest, ProgramsAndScriptsDefaultToTheExecutablesFolder)
{
    // Empty programs and scripts folders fall back to the folder of the running test executable.
    const CommandHost host({CommandBackend::SimulatedHost, kRun, {}, {}});
    // On Linux /proc/self/exe is a symlink to the running binary; the folder of its target is the
    // expected default.
    const QString here = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const QString folder = QFileInfo(here).absolutePath();
    // The script must lie in that default scripts folder for the line to be accepted.
    const std::optional<QStringList> argv =
        host.Translate(QStringLiteral("cmd /c diskpart /s \"%1/diskpart7.txt\"").arg(folder), nullptr);
    ASSERT_TRUE(argv.has_value());
    EXPECT_EQ(argv->first(), folder + QStringLiteral("/zelpro-diskpart"));
    EXPECT_EQ(argv->last(), folder + QStringLiteral("/diskpart7.txt"));
}

// A refused line must not run anything, even when it names a real program:
// the marker file that "touch" would make stays away.
TEST(CommandHostTest, RunCommandLineFailsRefusedLinesWithoutRunningThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString marker = dir.filePath(QStringLiteral("ran"));
    // Programs come from /usr/bin, where touch lives, and the run folder is the temporary
    // directory. A line that did get run would therefore leave the marker.
    const CommandHost host({CommandBackend::SimulatedHost, dir.path(), QStringLiteral("/usr/bin"), dir.path()});
    // The preset text shows that RunCommandLine replaces the output rather than appending to it.
    QString output = QStringLiteral("untouched");
    EXPECT_EQ(RunCommandLine(host, QStringLiteral("touch %1").arg(marker), {}, output), -1);
    EXPECT_EQ(output, kProcessFailedText);
    // An accepted format line with "& touch" appended must be refused whole, not run up to the
    // separator.
    EXPECT_EQ(RunCommandLine(host, QStringLiteral("format.com E:/y/q/fs:fat32 & touch %1").arg(marker), {}, output),
              -1);
    EXPECT_EQ(output, kProcessFailedText);
    EXPECT_FALSE(QFile::exists(marker));
}

// A translated line whose program is not there is the runner's failure.
TEST(CommandHostTest, RunCommandLineReportsAMissingProgramAsFailed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The programs folder names a path that does not exist, so the line translates but its program
    // cannot start. The runner reports that as the same -1 and kProcessFailedText.
    const CommandHost host({CommandBackend::SimulatedHost, dir.path(), dir.filePath(QStringLiteral("none")), dir.path()});
    QString output;
    EXPECT_EQ(RunCommandLine(host, QStringLiteral("format.com E:/y/q/fs:fat32 "), {}, output), -1);
    EXPECT_EQ(output, kProcessFailedText);
}

} // namespace

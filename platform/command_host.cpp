#include "platform/command_host.h"

#include "platform/executable_path.h"

#include <QDir>
#include <QRegularExpression>

namespace zelpro::platform {
namespace {

const QString kDiskpartPrefix = QStringLiteral("cmd /c diskpart /s \"");
const QString kFormatPrefix = QStringLiteral("format.com ");
const QString kFormatSwitches = QStringLiteral("/y/q");

struct FileSystemOption {
    FormatFileSystem fileSystem;
    const char* option;
};

// Both lookups read this table, and option text is compared exactly and case-sensitively, so
// "/FS:NTFS" is not recognised.
const FileSystemOption kFileSystemOptions[] = {
    {FormatFileSystem::Fat32, "/fs:fat32"},
    {FormatFileSystem::Ntfs, "/fs:ntfs"},
};

// An empty folder falls back to the executable's folder, and cleanPath drops redundant separators
// and "." or ".." parts, so the prefix test in Translate compares against a normalised folder.
QString FolderOr(const QString& folder)
{
    return QDir::cleanPath(folder.isEmpty() ? ExecutableFolder() : folder);
}

std::optional<QStringList> Refuse(QString* refusal, const QString& why)
{
    if (refusal)
        *refusal = why;
    return std::nullopt;
}

} // namespace

std::optional<FormatFileSystem> FormatFileSystemOfOption(const QString& option)
{
    for (const FileSystemOption& entry : kFileSystemOptions) {
        if (option == QLatin1String(entry.option))
            return entry.fileSystem;
    }
    return std::nullopt;
}

QString FormatFileSystemOption(FormatFileSystem fileSystem)
{
    for (const FileSystemOption& entry : kFileSystemOptions) {
        if (entry.fileSystem == fileSystem)
            return QLatin1String(entry.option);
    }
    return {};
}

bool IsFormatDrive(const QString& drive)
{
    // Only upper-case letters pass, so "e:" is refused, as are "A:", "B:" and anything longer than
    // two characters.
    return drive.size() == 2 && drive[0] >= u'C' && drive[0] <= u'Z' && drive[1] == u':';
}

bool IsDiskpartScriptName(const QString& fileName)
{
    // The pattern is compiled once and anchored, so the whole name must be "diskpart" followed by
    // 1 to 10 digits and ".txt"; "diskpart.txt" and "xdiskpart3.txt" fail.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("diskpart[0-9]{1,10}\\.txt")));
    return pattern.match(fileName).hasMatch();
}

CommandHost::CommandHost(CommandHostSetup setup) : setup_(std::move(setup)) {}

QStringList CommandHost::BackendArguments() const
{
    // For the simulated backend the run folder is always passed, because Translate has already
    // refused when it is empty. For Linux devices, an empty letter folder means no options at all.
    if (setup_.backend == CommandBackend::SimulatedHost)
        return {kRunFolderOption, setup_.stateFolder};
    if (!setup_.stateFolder.isEmpty())
        return {kLettersOption, setup_.stateFolder};
    return {};
}

QString CommandHost::ProgramPath(const QString& program) const
{
    return FolderOr(setup_.programFolder) + u'/' + program;
}

std::optional<QStringList> CommandHost::Translate(const QString& commandLine, QString* refusal) const
{
    if (setup_.backend == CommandBackend::SimulatedHost && setup_.stateFolder.isEmpty())
        return Refuse(refusal, QStringLiteral("no run folder of the simulated host is set up"));

    if (commandLine.startsWith(kDiskpartPrefix)) {
        // The prefix itself ends with a quotation mark, so a line that is only the prefix would
        // pass endsWith; the size check rejects it before chopped(1) would act on an empty path.
        if (!commandLine.endsWith(u'"') || commandLine.size() <= kDiskpartPrefix.size())
            return Refuse(refusal, QStringLiteral("the script path does not end with its quotation mark"));
        const QString path = commandLine.mid(kDiskpartPrefix.size()).chopped(1);
        if (path.contains(u'"'))
            return Refuse(refusal, QStringLiteral("the script path holds a quotation mark"));
        // The name is all that may vary: the folder must be ours exactly, so no
        // separator, ".." or other folder can come in through the path.
        const QString folder = FolderOr(setup_.scriptFolder);
        // With folder "/opt/z", the path "/opt/z\diskpart3.txt" yields the name "diskpart3.txt".
        // The path "/opt/zz/diskpart3.txt" fails the separator test. In
        // "/opt/z/../x/diskpart3.txt" the name keeps its separators and then fails the name
        // pattern.
        const bool inFolder = !folder.isEmpty() && path.size() > folder.size() + 1 && path.startsWith(folder)
                              && (path[folder.size()] == u'/' || path[folder.size()] == u'\\');
        const QString name = inFolder ? path.mid(folder.size() + 1) : QString();
        if (!IsDiskpartScriptName(name))
            return Refuse(refusal, QStringLiteral("the script is not a diskpart<number>.txt file in %1").arg(folder));
        // The script path is rebuilt from the folder and the checked name with '/', whichever
        // separator the command line used.
        return QStringList{ProgramPath(kDiskpartProgram)} + BackendArguments()
               + QStringList{QStringLiteral("/s"), folder + u'/' + name};
    }

    if (commandLine.startsWith(kFormatPrefix)) {
        const QString rest = commandLine.mid(kFormatPrefix.size());
        const QString drive = rest.left(2);
        if (!IsFormatDrive(drive))
            return Refuse(refusal, QStringLiteral("the drive is not one of C: to Z:"));
        // For "format.com E:/y/q/fs:ntfs ", rest is "E:/y/q/fs:ntfs ", the drive is "E:", the next
        // four characters must be "/y/q", and the tail is "/fs:ntfs ".
        if (rest.mid(2, kFormatSwitches.size()) != kFormatSwitches)
            return Refuse(refusal, QStringLiteral("the drive is not followed by /y/q"));
        const QString tail = rest.mid(2 + kFormatSwitches.size());
        const std::optional<FormatFileSystem> fileSystem =
            tail.endsWith(u' ') ? FormatFileSystemOfOption(tail.chopped(1)) : std::nullopt;
        if (!fileSystem)
            return Refuse(refusal, QStringLiteral("the line does not end with /fs:fat32 or /fs:ntfs and one blank"));
        return QStringList{ProgramPath(kFormatProgram)} + BackendArguments()
               + QStringList{drive, QStringLiteral("/y"), QStringLiteral("/q"), FormatFileSystemOption(*fileSystem)};
    }

    return Refuse(refusal, QStringLiteral("not a partition script or format command line"));
}

} // namespace zelpro::platform

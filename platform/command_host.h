#pragma once
// The command host: the engine composes two Windows command lines, the disk
// partitioner's ("cmd /c diskpart /s "<folder>\diskpart3.txt"") and the format
// command's ("format.com E:/y/q/fs:fat32 "). The host maps exactly those two forms
// onto the argument vectors of this project's stand-in programs, zelpro-diskpart
// and zelpro-format, which act on the device's disk and print the texts and exit
// codes the engine parses. Anything else is refused: no shell ever sees a command
// line, and no outside text reaches an argument vector unchecked.

#include <QString>
#include <QStringList>

#include <optional>

namespace zelpro::platform {

inline const QString kDiskpartProgram = QStringLiteral("zelpro-diskpart");
inline const QString kFormatProgram = QStringLiteral("zelpro-format");

// Options the host puts in front of the translated arguments; the programs take
// them first. They tell the programs where the devices are:
//   --run-folder R  the simulated host whose live state is in R (host.json, drives/)
//   --letters R     real devices, with the drive letter table in R (R/drives)
// Without either a program works on real devices and has no letter table.
inline const QString kRunFolderOption = QStringLiteral("--run-folder");
inline const QString kLettersOption = QStringLiteral("--letters");

enum class CommandBackend {
    SimulatedHost, // stateFolder is the host's run folder
    LinuxDevices,  // stateFolder holds the letter table; may be empty (then format has no letters)
};

struct CommandHostSetup {
    CommandBackend backend = CommandBackend::LinuxDevices;
    QString stateFolder;
    QString programFolder; // where the two programs are; empty: beside the running executable
    QString scriptFolder;  // the one folder partition scripts may be in; empty: beside the running executable
};

// The file systems of the format command, as its "/fs:" option names them.
enum class FormatFileSystem { Fat32, Ntfs };
std::optional<FormatFileSystem> FormatFileSystemOfOption(const QString& option); // "/fs:fat32", "/fs:ntfs"
QString FormatFileSystemOption(FormatFileSystem fileSystem);

// "C:" to "Z:": the drives the letter table hands out to volumes.
bool IsFormatDrive(const QString& drive);

// A script file name the partition step writes: "diskpart" and a disk number.
bool IsDiskpartScriptName(const QString& fileName);

class CommandHost {
public:
    explicit CommandHost(CommandHostSetup setup);

    // The argument vector for one of the two command lines, exactly as the engine
    // composes them (case, blanks and the format command's trailing blank
    // included):
    //   cmd /c diskpart /s "<script folder>\diskpartN.txt"   ('\' or '/' before the name)
    //     -> <program folder>/zelpro-diskpart <backend options> /s <script folder>/diskpartN.txt
    //   format.com X:/y/q/fs:fat32 | format.com X:/y/q/fs:ntfs    (X one of C-Z, then a blank)
    //     -> <program folder>/zelpro-format <backend options> X: /y /q /fs:fat32|/fs:ntfs
    // Nothing, with `refusal` (may be null) saying why, for every other text, and
    // for every line while the simulated backend has no run folder.
    // Pure text work: reads no file. Any thread.
    std::optional<QStringList> Translate(const QString& commandLine, QString* refusal) const;

    const CommandHostSetup& Setup() const { return setup_; }

private:
    QStringList BackendArguments() const;
    QString ProgramPath(const QString& program) const;

    CommandHostSetup setup_;
};

} // namespace zelpro::platform

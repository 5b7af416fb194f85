// zelpro-diskpart: runs the partition step's script on a disk.
// Usage: zelpro-diskpart [--run-folder R | --letters R] /s SCRIPT
//
// Script lines (one command a line, blank lines skipped, any case, an optional
// trailing "noerr"):
//   select disk=N                   selects the disk with storage device number N
//   automount enable                nothing to do: volumes are always given letters
//   attributes disk clear readonly  clears the selected disk's read-only attribute
//   online disk                     checks the selected disk has a medium
//   uniqueid disk id=HEX            sets the MBR disk signature of the selected disk;
//                                   a disk without an MBR has none to set (fails)
// The whole script is read before anything is done: a line that is not one of
// these ends the run at once and changes nothing. A failing command ends the run,
// unless it carries "noerr": then its error is printed and the next line runs.
//
// Exit codes, as the system's partitioner uses them: 0 done; 2 bad arguments;
// 3 the script cannot be read; 4 a command failed; 5 a line is not a command.

#include "platform/byte_order.h"
#include "platform/commands/device_access.h"
#include "platform/mbr.h"

#include <QFile>
#include <QRegularExpression>

#include <cstdint>
#include <optional>
#include <vector>

using namespace zelpro::platform;
using namespace zelpro::platform::commands;

namespace {

enum ExitCode : int {
    kDone = 0,
    kBadArguments = 2,
    kScriptUnreadable = 3,
    kCommandFailed = 4,
    kSyntaxError = 5,
};

constexpr qint64 kMaxScriptBytes = 64 * 1024;

enum class Verb { SelectDisk, AutomountEnable, ClearReadOnly, OnlineDisk, SetUniqueId };

struct CommandForm {
    Verb verb;
    const char* pattern; // matched against the line in lower case with single blanks; at most one value
    int valueBase;       // of the captured value; 0 without one
};

const CommandForm kCommandForms[] = {
    {Verb::SelectDisk, "select disk=([0-9]{1,10})", 10},
    {Verb::AutomountEnable, "automount enable", 0},
    {Verb::ClearReadOnly, "attributes disk clear readonly", 0},
    {Verb::OnlineDisk, "online disk", 0},
    {Verb::SetUniqueId, "uniqueid disk id=([0-9a-f]{1,8})", 16},
};

const QString kNoErr = QStringLiteral(" noerr");

struct Command {
    Verb verb = Verb::AutomountEnable;
    uint32_t value = 0;
    bool noErr = false;
};

std::optional<Command> ParseLine(const QString& line)
{
    QString text = line.simplified().toLower();
    Command command;
    if (text.endsWith(kNoErr)) {
        command.noErr = true;
        text.chop(kNoErr.size());
    }
    for (const CommandForm& form : kCommandForms) {
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(QLatin1String(form.pattern)));
        const QRegularExpressionMatch match = pattern.match(text);
        if (!match.hasMatch())
            continue;
        command.verb = form.verb;
        if (form.valueBase != 0) {
            bool ok = false;
            const qulonglong value = match.captured(1).toULongLong(&ok, form.valueBase);
            if (!ok || value > UINT32_MAX)
                return std::nullopt;
            command.value = uint32_t(value);
        }
        return command;
    }
    return std::nullopt;
}

// What a command did, and the line to print about it.
struct Outcome {
    bool ok = false;
    QString text;
};

Outcome Done(const QString& text)
{
    return {true, text};
}

Outcome Failed(const QString& text)
{
    return {false, text};
}

class Session {
public:
    explicit Session(DeviceAccess& devices) : devices_(devices) {}

    Outcome Run(const Command& command)
    {
        switch (command.verb) {
        case Verb::SelectDisk: return SelectDisk(command.value);
        case Verb::AutomountEnable:
            return Done(QStringLiteral("DiskPart successfully enabled automatic mounting of new volumes."));
        case Verb::ClearReadOnly: return ClearReadOnly();
        case Verb::OnlineDisk: return OnlineDisk();
        case Verb::SetUniqueId: return SetUniqueId(command.value);
        }
        return Failed(QStringLiteral("The command is not known."));
    }

private:
    Outcome SelectDisk(uint32_t number)
    {
        disk_.reset();
        QString error;
        const std::optional<QString> path = devices_.findDisk(number, error);
        if (!path)
            return Failed(error);
        StorageError openError = StorageError::None;
        std::unique_ptr<Disk> disk = devices_.openDisk(*path, &openError);
        if (!disk)
            return Failed(QStringLiteral("Disk %1 cannot be opened (%2).").arg(number).arg(QLatin1String(ToString(openError))));
        disk_ = std::move(disk);
        diskPath_ = *path;
        return Done(QStringLiteral("DiskPart successfully selected disk %1.").arg(number));
    }

    Outcome ClearReadOnly()
    {
        if (!disk_)
            return NoDiskSelected();
        if (const StorageError error = disk_->SetReadOnly(false); error != StorageError::None)
            return Failed(QStringLiteral("The read-only attribute cannot be cleared (%1).").arg(QLatin1String(ToString(error))));
        return Done(QStringLiteral("DiskPart successfully cleared the read-only attribute of the disk."));
    }

    Outcome OnlineDisk()
    {
        if (!disk_)
            return NoDiskSelected();
        DiskGeometry geometry;
        if (const StorageError error = disk_->GetGeometry(geometry); error != StorageError::None)
            return Failed(QStringLiteral("The disk cannot be brought online (%1).").arg(QLatin1String(ToString(error))));
        return Done(QStringLiteral("DiskPart successfully onlined the selected disk."));
    }

    Outcome SetUniqueId(uint32_t signature)
    {
        if (!disk_)
            return NoDiskSelected();
        DiskGeometry geometry;
        StorageError error = disk_->GetGeometry(geometry);
        std::vector<uint8_t> sector(geometry.bytesPerSector);
        if (error == StorageError::None)
            error = disk_->Read(0, sector);
        if (error != StorageError::None)
            return Failed(QStringLiteral("The disk cannot be read (%1).").arg(QLatin1String(ToString(error))));
        const std::optional<mbr::Record> record = mbr::Decode(sector);
        if (!record)
            return Failed(QStringLiteral("The disk has no master boot record, so it has no identifier to set."));
        const QString done = QStringLiteral("DiskPart successfully set the disk identifier to %1.")
                                 .arg(QString::number(signature, 16).toUpper().rightJustified(8, u'0'));
        if (record->diskSignature == signature)
            return Done(done);
        // Volumes are named after the signature: letters bound to the old names
        // would point at volumes that no longer exist.
        if (devices_.letters) {
            if (const StorageError released = devices_.letters->ReleaseVolumesOfDisk(diskPath_);
                released != StorageError::None)
                return Failed(QStringLiteral("The volumes of the disk cannot be released (%1).").arg(QLatin1String(ToString(released))));
        }
        WriteLe32(sector, mbr::kSignatureOffset, signature);
        error = disk_->Write(0, sector);
        if (error == StorageError::None)
            error = disk_->Flush();
        if (error != StorageError::None)
            return Failed(QStringLiteral("The disk identifier cannot be written (%1).").arg(QLatin1String(ToString(error))));
        return Done(done);
    }

    static Outcome NoDiskSelected()
    {
        return Failed(QStringLiteral("There is no disk selected. Select a disk and try again."));
    }

    DeviceAccess& devices_;
    std::unique_ptr<Disk> disk_;
    QString diskPath_;
};

int Fail(int exitCode, const QString& text)
{
    PrintLine(text);
    return exitCode;
}

// Reads the whole script, then runs its commands one by one.
int RunScript(const QStringList& args, DeviceAccess& devices)
{
    if (args.size() != 2 || args[0].compare(QStringLiteral("/s"), Qt::CaseInsensitive) != 0)
        return Fail(kBadArguments, QStringLiteral("Usage: zelpro-diskpart [--run-folder R | --letters R] /s SCRIPT"));

    QFile file(args[1]);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxScriptBytes)
        return Fail(kScriptUnreadable, QStringLiteral("DiskPart cannot read the script file %1.").arg(args[1]));
    const QStringList lines = QString::fromLatin1(file.read(kMaxScriptBytes)).split(u'\n');

    std::vector<Command> commands;
    for (const QString& line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        const std::optional<Command> command = ParseLine(line);
        if (!command)
            return Fail(kSyntaxError, QStringLiteral("The arguments specified for this command are not valid: %1").arg(line.trimmed()));
        commands.push_back(*command);
    }

    Session session(devices);
    for (const Command& command : commands) {
        const Outcome outcome = session.Run(command);
        if (outcome.ok) {
            PrintLine(outcome.text);
            continue;
        }
        PrintLine(QStringLiteral("DiskPart has encountered an error: ") + outcome.text);
        if (!command.noErr)
            return kCommandFailed;
    }
    return kDone;
}

} // namespace

int main(int argc, char** argv)
{
    return RunProgram(argc, argv, RunScript, [](const QString& error) { return Fail(kBadArguments, error); });
}

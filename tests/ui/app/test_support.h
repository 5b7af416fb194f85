/*
 * Helpers for the config.xml tests: RunTool runs an outside program and returns its exit code
 * together with everything it printed. The PrintTo overloads let failure output show load and save
 * statuses by name and a ConfigSnapshot field by field. They sit in namespace zelpro, beside the
 * types they print, so an unqualified PrintTo call finds them through argument-dependent lookup.
 */
#pragma once
// Shared by the config.xml tests: readable failure output, and real tools
// (python3, xmllint, cmp) for checks that should not rest on our own readers.

#include "ui/app/config_file.h"
#include "ui/app/config_writer.h"
#include "tests/support/qstring_printer.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <ostream>

namespace zelpro::testing_support {

// An exitCode of -1 is what RunTool returns when the tool did not end normally: it failed to
// start, timed out or crashed.
struct ToolResult {
    int exitCode = -1;
    QByteArray output; // stdout and stderr together
};

// Waits up to 60 seconds. Any output read so far is returned even when the tool did not finish.
inline ToolResult RunTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    // Merging the channels lets one buffer hold both stdout and stderr, so a failing check can
    // print the tool's complaint whichever channel it used.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // waitForFinished is also false when the program could not be started, so a missing tool
    // reports -1 instead of a stale exit code.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {-1, process.readAll()};
    return {process.exitCode(), process.readAll()};
}

} // namespace zelpro::testing_support

namespace zelpro {

inline void PrintTo(ConfigLoadStatus status, std::ostream* out)
{
    // The table is indexed by the enum's integer value, so its strings must follow the enum's
    // declaration order. A value past the table's end is out of range.
    static const char* const names[] = {"Loaded", "Missing", "Empty", "Unreadable", "Malformed"};
    *out << names[int(status)];
}

inline void PrintTo(ConfigSaveStatus status, std::ostream* out)
{
    static const char* const names[] = {"Saved", "Refused", "Failed"};
    *out << names[int(status)];
}

inline void PrintTo(const ConfigSnapshot& s, std::ostream* out)
{
    *out << "{isUpdate " << s.isUpdate << ", isFormat " << s.isFormat << ", FormatType " << s.FormatType
         << ", Volume \"" << s.Volume.toStdString() << "\", isRWTest " << s.isRWTest << ", TestBufferSize "
         << s.TestBufferSize << ", isAutoIncrease " << s.isAutoIncrease << ", isSnRandom " << s.isSnRandom
         << ", isHex " << s.isHex << ", isRecovery " << s.isRecovery << ", ThreadNumber " << s.ThreadNumber
         << ", IsAutoLock " << s.IsAutoLock << ", IsLocked " << s.IsLocked << ", BrowsePath \""
         << s.BrowsePath.toStdString() << "\", RelativePath \"" << s.RelativePath.toStdString() << "\", IsoPath \""
         << s.IsoPath.toStdString() << "\", Password \"" << s.Password.toStdString() << "\", TestFiles {";
    // Map entries are printed as key=value in the map's own iteration order, so two snapshots that
    // print the same can be compared by eye.
    for (const auto& [k, v] : s.TestFiles)
        *out << k.toStdString() << "=" << v.toStdString() << "; ";
    *out << "}, PortTable {";
    for (const auto& [k, v] : s.PortTable)
        *out << k.toStdString() << "=" << v << "; ";
    *out << "}, VolumeLabels {";
    for (const auto& [k, v] : s.VolumeLabels)
        *out << k.toStdString() << "=" << v.toStdString() << "; ";
    *out << "}}";
}

} // namespace zelpro

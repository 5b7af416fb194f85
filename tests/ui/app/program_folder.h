#pragma once
// A folder of its own for a run of the real program: config.xml is the one beside
// the executable, so a test that starts the program links it (and the resource
// modules it loads from its folder) into a folder the test owns; and the end of
// such a program when the test is done with it.

#include "tests/support/tied_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <unistd.h>

namespace zelpro::testing_support {

// Links the executable and the build's resource modules into folder (made when
// missing); false when that fails. A hard link runs as a program of that folder;
// a copy where links cannot be made.
inline bool LinkProgramInto(const QString& executable, const QString& folder)
{
    const QDir target(folder);
    if (!QDir().mkpath(target.path()))
        return false;
    const QString program = target.filePath(QFileInfo(executable).fileName());
    if (::link(QFile::encodeName(executable).constData(), QFile::encodeName(program).constData()) != 0
        && !QFile::copy(executable, program))
        return false;
    const QDir build = QFileInfo(executable).absoluteDir();
    for (const QString& module : build.entryList({QStringLiteral("Res*.rcc")}, QDir::Files))
        if (!QFile::link(build.filePath(module), target.filePath(module)))
            return false;
    return true;
}

// Ends a program that still runs as the operator's system ends it (SIGTERM), so
// that it takes off its disks' mount; killed only when it does not end, since a
// killed one would leave the mount behind.
inline void EndProgram(QProcess& process, int waitMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(waitMs);
    }
}

// A run of the program that ends with its test: as EndProgram ends it when the
// test is done with it (also after a failed check returned early), and by SIGTERM
// from the kernel when the test process dies.
class StartedProgram : public QProcess {
public:
    StartedProgram() { EndWithTest(*this); }
    ~StartedProgram() override { EndProgram(*this, 30000); }
};

} // namespace zelpro::testing_support

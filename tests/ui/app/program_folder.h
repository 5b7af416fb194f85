#pragma once
// A folder of its own for a run of the real program: config.xml is the one beside
// the executable, so a test that starts the program links it (and the resource
// modules it loads from its folder) into a folder the test owns.

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

} // namespace zelpro::testing_support

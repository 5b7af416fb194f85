/*
 * Converts between an absolute image path and its form relative to the executable's folder, using
 * only lexical std::filesystem operations, so the files named need not exist. Text passes through
 * QFile's name encoding into a path and back out in generic form with '/' separators. The settings
 * overloads wrap the two conversions, writing RelativePath on save and BrowsePath on load.
 */
#include "image/exe_relative_path.h"

#include <QFile>

#include <filesystem>

namespace zelpro {

namespace {

namespace fs = std::filesystem;

fs::path ToPath(const QString& text)
{
    return fs::path(QFile::encodeName(text).toStdString());
}

QString FromPath(const fs::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.generic_string()));
}

// Lexically normal form without a trailing separator ("/a/b/" -> "/a/b").
fs::path NormalFolder(const fs::path& path)
{
    fs::path normal = path.lexically_normal();
    // The has_relative_path test keeps a bare root such as "/" unchanged; only a path whose normal
    // form ends in a separator, with an empty last component, loses it.
    if (normal.has_relative_path() && normal.filename().empty())
        normal = normal.parent_path();
    return normal;
}

} // namespace

QString MakeExeRelativePath(const QString& imagePath, const QString& exeFolder)
{
    const fs::path image = ToPath(imagePath);
    const fs::path folder = ToPath(exeFolder);
    if (!image.is_absolute() || !folder.is_absolute())
        return {};
    const fs::path relative = NormalFolder(image).lexically_relative(NormalFolder(folder));
    // An empty result means lexically_relative found no common root; "." means the image path and
    // the folder are the same path.
    if (relative.empty() || relative == ".")
        return {};
    return FromPath(relative);
}

void MakeExeRelativePath(const QString& imagePath, const QString& exeFolder, ZelproSettings& settings)
{
    settings.RelativePath = MakeExeRelativePath(imagePath, exeFolder);
}

std::optional<QString> ResolveExeRelativePath(const QString& relativePath, const QString& exeFolder)
{
    const fs::path folder = ToPath(exeFolder);
    if (relativePath.isEmpty() || !folder.is_absolute())
        return std::nullopt;
    QString portable = relativePath;
    // Turns "..\fw\a.img" into "../fw/a.img" so that a POSIX path splits it into components rather
    // than reading it as one file name.
    portable.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Normalising folds the ".." steps, so folder "/opt/tool" with "../fw/a.img" resolves to
    // "/opt/fw/a.img".
    return FromPath((folder / ToPath(portable)).lexically_normal());
}

int ResolveExeRelativePath(const QString& exeFolder, ZelproSettings& settings)
{
    const std::optional<QString> resolved = ResolveExeRelativePath(settings.RelativePath, exeFolder);
    if (!resolved)
        return 0;
    // BrowsePath is written only on success, so an empty RelativePath keeps the path already
    // loaded.
    settings.BrowsePath = *resolved;
    return 1;
}

} // namespace zelpro

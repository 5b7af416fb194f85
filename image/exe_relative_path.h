#pragma once
// The Testing page's image path, kept also relative to the executable's folder so
// that a tool folder moved as a whole (with its images) still finds its image.
// Paths are compared component by component and keep their case; the stored form
// uses '/' separators.

#include "util/settings.h"

#include <QString>

#include <optional>

namespace zelpro {

// imagePath relative to exeFolder ("fw/a.img", "../fw/a.img"). Both are taken
// lexically ("." and ".." folded, repeated separators ignored). Empty when the two
// share no root: either of them is not absolute, or imagePath is exeFolder itself.
QString MakeExeRelativePath(const QString& imagePath, const QString& exeFolder);

// Stores MakeExeRelativePath(imagePath, exeFolder) in settings.RelativePath; an
// image with no common root stores an empty text. exeFolder is the running
// executable's folder (platform::ExecutableFolder()).
void MakeExeRelativePath(const QString& imagePath, const QString& exeFolder, ZelproSettings& settings);

// The absolute path that relativePath names from exeFolder. Accepts '\' as a
// separator too (config.xml files written on Windows carry "..\fw\a.img"); ".."
// above the root stays at the root, as the file system resolves it. Nothing when
// relativePath is empty or exeFolder is not absolute.
std::optional<QString> ResolveExeRelativePath(const QString& relativePath, const QString& exeFolder);

// settings.BrowsePath = settings.RelativePath resolved from exeFolder, the running
// executable's folder. 0 (BrowsePath untouched) when there is nothing to resolve,
// else 1.
int ResolveExeRelativePath(const QString& exeFolder, ZelproSettings& settings);

} // namespace zelpro

#pragma once
// Structure check of a compiled Qt resource file before it is registered: Qt
// trusts the offsets inside such a file, so a damaged module could otherwise make
// it read outside the file.

#include <QByteArray>
#include <QString>

namespace zelpro {

// True when every node of the file's tree, every name and every data entry lies
// inside the file; else false with the first fault in *fault.
bool CheckCompiledResource(const QByteArray& file, QString* fault = nullptr);
bool CheckCompiledResourceFile(const QString& path, QString* fault = nullptr);

} // namespace zelpro

// Feeds arbitrary bytes to the config.xml reader as the program loads the file,
// then writes the settings back into the same document, as a save does.

#include "ui/app/config_file.h"

#include <QByteArray>
#include <QDomDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QDomDocument document;
    if (!document.setContent(bytes))
        return 0;
    zelpro::ZelproSettings settings;
    zelpro::ReadConfigDocument(document, QStringLiteral("/opt/zelpro"), settings);
    zelpro::WriteConfigDocument(document, zelpro::SnapshotOfSettings(settings));
    (void)document.toByteArray();
    return 0;
}

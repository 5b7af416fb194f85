/*
 * Builds the sample settings as an XML document and writes it only to a file that does not exist
 * yet. SampleConfigDocument adds the root, one FwVersion element per sample image and the flash
 * list paths. It then hands a ConfigSnapshot with the production steps to WriteConfigDocument.
 * WriteSampleConfig serializes the document and opens the target with NewOnly. If writing fails it
 * deletes the partly written file.
 */
#include "tools/sample_config.h"

#include "image/exe_relative_path.h"
#include "tools/sample_images.h"
#include "ui/app/config_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zelpro::sample_config {

namespace {

// Spaces per nesting level when the document is serialized.
constexpr int kIndent = 2;
constexpr int kTestSize128Kb = 1; // the test-size box's second item
constexpr int kThreads = 8;
const QString kVolumeLabel = QStringLiteral("ZELPRO");

// Lets callers pass a null error pointer.
void SetError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

} // namespace

QDomDocument SampleConfigDocument(const QString& dataFolder, const QString& exeFolder)
{
    // Both folders are made absolute so the stored paths do not depend on the working directory.
    const QDir data(QFileInfo(dataFolder).absoluteFilePath());
    const QString program = QFileInfo(exeFolder).absoluteFilePath();
    // The chosen image is the sample whose family is kChipFamily2208.
    const QString image = data.filePath(QStringLiteral("images/") + sample_images::DefaultSampleImageName());

    QDomDocument document;
    document.appendChild(document.createProcessingInstruction(QStringLiteral("xml"),
                                                              QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    document.appendChild(document.createComment(
        QStringLiteral(" Sample settings for the simulated farm, written by zelpro-sample-config. "
                       "The program keeps this file up to date; edit or delete it freely. ")));
    const QDomElement root = SetChildElementText(document, QDomNode(), QStringLiteral("Root"), QString(), false);
    // One FwVersion per sample image, so each sample's firmware id and version is listed as
    // supported.
    for (const FwVersionEntry& entry : sample_images::SampleFwVersions()) {
        const QDomElement version = SetChildElementText(document, root, QStringLiteral("FwVersion"), QString(), true);
        SetChildElementText(document, version, QStringLiteral("FwID"), QString::number(entry.FwID), false);
        SetChildElementText(document, version, QStringLiteral("Major"), QString::number(entry.Major), false);
        SetChildElementText(document, version, QStringLiteral("Minor"), QString::number(entry.Minor), false);
    }
    SetChildElementText(document, root, QStringLiteral("FlashListCsvFileStatus"),
                        data.filePath(QStringLiteral("flash_lists/flash_status.csv")), false);
    SetChildElementText(document, root, QStringLiteral("FlashListCsvFileFeature"),
                        data.filePath(QStringLiteral("flash_lists/flash_feature.csv")), false);

    // Fields not set here keep their ConfigSnapshot defaults.
    ConfigSnapshot run;
    run.isUpdate = 1;
    run.isFormat = 1;
    run.FormatType = 0; // FAT32
    run.Volume = kVolumeLabel;
    run.isRWTest = 1;
    run.TestBufferSize = kTestSize128Kb;
    run.isAutoIncrease = 1;
    run.isHex = 1;
    run.ThreadNumber = kThreads;
    run.BrowsePath = image;
    // Stores the image path relative to the program folder as well as the absolute BrowsePath.
    run.RelativePath = MakeExeRelativePath(image, program);
    WriteConfigDocument(document, run);
    return document;
}

bool WriteSampleConfig(const QString& configPath, const QString& dataFolder, QString* error)
{
    const QFileInfo target(configPath);
    // The program folder is taken to be the config file's own folder.
    const QByteArray bytes = SampleConfigDocument(dataFolder, target.absolutePath()).toByteArray(kIndent);
    QFile file(configPath);
    // NewOnly: a config.xml that appears meanwhile is not overwritten either.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        // Existence is checked only after the open fails, to tell an existing file from any other
        // open error.
        SetError(error, target.exists() ? QStringLiteral("%1 exists; it is left as it is").arg(configPath)
                                        : QStringLiteral("cannot create %1: %2").arg(configPath, file.errorString()));
        return false;
    }
    // A short write or failed flush removes the file. Because of NewOnly, that file was created by
    // this call.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        SetError(error, QStringLiteral("cannot write %1: %2").arg(configPath, file.errorString()));
        file.close();
        file.remove();
        return false;
    }
    file.close();
    return true;
}

} // namespace zelpro::sample_config

#pragma once
// The config.xml that a first start on the simulated farm uses: the sample KV2208
// image chosen, the supported-firmware entries of every sample image, the sample
// flash lists, and the production steps on. Written only where no config.xml is.

#include <QDomDocument>
#include <QString>

namespace zelpro::sample_config {

// The settings document. dataFolder holds images/ and flash_lists/; exeFolder is
// the folder of the program the file sits beside (RelativePath counts from it).
// Both are made absolute.
QDomDocument SampleConfigDocument(const QString& dataFolder, const QString& exeFolder);

// Creates configPath with the sample settings, the program being in its folder.
// An existing file is never touched: false, with `error` set, then and whenever
// the file cannot be written (nothing is left behind).
bool WriteSampleConfig(const QString& configPath, const QString& dataFolder, QString* error);

} // namespace zelpro::sample_config

#pragma once
// The sample firmware images shipped in data/images: one per chip family, composed
// with the image writer. They carry no real firmware code; their records, parameter
// words and USB descriptors are what the program and the simulated chips read, so
// a whole production run can be tried on the simulated farm.

#include "image/firmware_image.h"
#include "util/settings.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zelpro::sample_images {

struct SampleImage {
    QString fileName;          // in data/images, text form
    QString chip;              // the chip model it is for
    FirmwareImage image;
    FwVersionEntry supported;  // the supported-firmware entry a config needs to load it
    uint32_t cdromSectors = 0; // 2048-byte sectors of the CD-ROM unit it declares; 0: none
};

// The three images in a fixed order: KV2206, KV2208, KV2301.
std::vector<SampleImage> SampleImages();

// The entries of every sample image, in the same order.
std::vector<FwVersionEntry> SampleFwVersions();

// The image most of the sample farm (sim/farm16.conf) takes.
QString DefaultSampleImageName();

// Writes every sample image into `folder` (which must exist), replacing files of
// the same names. False, with `error` set, at the first that cannot be built or written.
bool WriteSampleImages(const QString& folder, QString* error);

} // namespace zelpro::sample_images

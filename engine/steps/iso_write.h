#pragma once
// Step 3 of a production run: the ISO file into the CD-ROM area that the device's
// firmware emulates, with its texts in the ISO column of the port's row.

#include "engine/device/device_port.h"
#include "util/settings.h"

#include <QString>

namespace zelpro {

// Runs on the worker that claimed the port, without the port lock. `isoPath` is the
// path the run started with; `imageFamily` the family of the image loaded for the
// run. True when the ISO was written, or with "--" when the step does not apply
// (no such file, another family); false makes the worker fail the port.
bool WriteIsoStep(DevicePort& port, const QString& isoPath, ChipFamilyTag imageFamily);

} // namespace zelpro

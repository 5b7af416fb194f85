#pragma once
// The farm description file: sections "[hub NAME]" and "[device NAME]" of
// "key = value" lines; '#' starts a comment line. sim/farm16.conf at the top of
// the source tree documents every key and is a sample farm.

#include "platform/sim/sim_farm.h"

#include <QString>

#include <cstddef>
#include <optional>

namespace zelpro::platform::sim {

// Parses a description. Nothing on any error, with `error` (may be null) set to
// a message that starts with "line N: ". Never throws.
std::optional<SimFarmSpec> ParseSimFarm(const QString& text, QString* error);

// Reads and parses a description file (UTF-8, at most 1 MiB). The error names
// the file.
std::optional<SimFarmSpec> LoadSimFarmFile(const QString& filePath, QString* error);

// A farm that cannot be built: names that are empty, not usable as folder names
// or used twice; a hub or port that does not exist or is taken twice; a hub
// loop; sizes that are not whole 512-byte sectors; a fake capacity that is not
// above a disk's size; card slots on a model without
// them; a bridge chip's CD-ROM window that does not fit its flash; two devices
// with the same USB id.
struct SimFarmProblem {
    enum class Where { Hub, Device };
    Where where = Where::Hub;
    size_t index = 0; // into hubs or devices
    QString message;
};
std::optional<SimFarmProblem> FindSimFarmProblem(const SimFarmSpec& farm);

} // namespace zelpro::platform::sim

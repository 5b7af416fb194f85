#pragma once
// The settings that reading a device's information depends on: taken from the
// program's settings by the caller (the UI thread for a scan, the run snapshot
// for a worker), so that no engine code reads the live settings.

#include "util/settings.h"

#include <QString>

#include <vector>

namespace zelpro {

struct DeviceInfoSettings {
    bool reconnecting = false;         // IsReconnecting: clear the reconnect tag when a device is identified
    bool displayTotalCapacity = false; // DisplayTotalCapacity: the card text shows the total
    QString flashStatusListPath;       // FlashListCsvFileStatus, resolved to a usable path
    QString flashFeatureListPath;      // FlashListCsvFileFeature, resolved to a usable path
    std::vector<FwVersionEntry> fwVersions;
};

} // namespace zelpro

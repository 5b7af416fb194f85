#pragma once
// The production run and the eject run: worker threads that claim the ports of
// the manager's run set one at a time in key order and take each through its
// enabled steps, and a waiter that ends the run once every worker has ended.

#include "engine/device/device_info_settings.h"
#include "engine/device/run_image_reader.h"
#include "engine/run/port_manager.h"
#include "engine/steps/partition_format.h"
#include "engine/steps/serial_number.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace zelpro {

// Starts one engine thread running `body`; nothing when the system cannot start
// it. Runs replace it only in tests.
using ThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;
std::optional<std::thread> StartEngineThread(std::function<void()> body);

// What a run takes from the Testing page and the settings, copied when it starts;
// the workers read only this snapshot and the manager's run options.
struct RunSettings {
    std::optional<RunImage> image; // the loaded image; none when no image is loaded
    QString sourcePath;            // the ISO file or the folder to copy
    QString fileSystem = QStringLiteral("fat32"); // "fat32" or "ntfs"
    int testSizeChoice = 1;        // the test-size box selection
    bool formatAfterRW = false;    // FormatAfterRW: the test reformats instead of deleting its file

    QString typedSerial;           // the serial edit: the counter's start, or every port's serial
    SerialBase serialBase = SerialBase::Decimal;
    QString fileVersion;           // the program's file version, stamped into card images
    SerialCounter::SaveHook saveSerial; // stores the counter; runs under the port lock; false: not stored

    bool autoRemove = false;       // AutoRemove: eject every port that passed
    int32_t waitForFinishSeconds = 0; // WaitForFinish: pause before the run controls come back
    int32_t eraseTimeSeconds = 0;
    bool forceChipReset = false;
    int32_t timeToWaitForReconnectUsb = 60;
    DeviceInfoSettings deviceInfo; // IsReconnecting, flash lists, firmware versions
    PartitionFormatSettings partitionFormat;

    ThreadStarter startThread = StartEngineThread;
};

// Starts a run over the run set with the manager's options (updateFirmware,
// recovery, partitionFormat, rwTest, copyFiles, the serial options) and
// `threadCount` workers, plus the waiter. UI thread, while no run is going on:
// threads of an earlier run are joined first. The serial counter is begun from
// the settings' start serial. Once saving the counter fails, no further port is
// claimed; ports already claimed finish. Threads that cannot be started are left
// out; the run goes on with the others, and ends at once when none started.
void StartWorkers(PortManager& manager, RunSettings settings);

// Starts `threadCount` eject workers over the run set, plus the waiter. A port
// whose device refused to leave stays in the list with the eject error text;
// every other port of the run set leaves the manager. UI thread.
void StartEjectWorkers(PortManager& manager, int32_t waitForFinishSeconds,
                       const ThreadStarter& startThread = StartEngineThread);

} // namespace zelpro

#pragma once
// One attached USB disk or CD-ROM and its row in the production list. The
// PortManager's `ports` map owns every DevicePort; temporary ports made by a
// rescan never enter it. A port's fields belong to the worker that claimed it;
// `claimed`, `passEnded`, `abortRequested` and `identified` are read across threads.

#include "engine/device/device_channel.h"
#include "image/firmware_image.h"
#include "platform/device_tree.h"
#include "platform/platform.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace zelpro {

inline constexpr int kNoRow = -1;
inline constexpr int32_t kNoDiskNumber = -1;
inline constexpr int16_t kNoPortIndex = -1;
inline constexpr uint32_t kFirstParameterBaseKey = 0x30072;
inline constexpr int kKeptColumnCount = 14;

class DevicePort {
public:
    // `portKey` is "\\.\PhysicalDrive<n>" or "\\.\CDROM<n>"; the channel opens it
    // for every vendor command, while the port's devInst, once known, is present. The platform, the progress sink, the run abort
    // flag and the closing flag must outlive the port; the sink and the flags may be null.
    DevicePort(platform::Platform& platform, const QString& portKey, ProgressSink* progress = nullptr,
               const std::atomic<bool>* runAbort = nullptr, const std::atomic<bool>* closing = nullptr);
    // Neither ejects nor touches the manager's maps.
    ~DevicePort() = default;
    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

    // The key the port is filed under; always the channel's path.
    const QString& Key() const { return channel.path; }

    int row = kNoRow;
    int32_t diskNumber = kNoDiskNumber;
    QString serialText;
    QString vidText;
    QString pidText;
    QString firmwareText = QStringLiteral("--");
    uint64_t diskBytes = 0;
    QString driveRoot;
    QString volumeName;
    QString statusText;
    QString usbText;
    QString parentInstanceId;
    int16_t portIndex = kNoPortIndex;
    platform::DevNode devInst = platform::kNoDevNode;
    QString interfacePath;
    std::vector<uint8_t> image;
    std::atomic<bool> claimed{false};
    // Set (under the port lock) by its worker once the port's pass in the run is
    // over: it got its result or was aborted on its own. It stays claimed until
    // the run ends, but its key no longer holds off another port's device.
    std::atomic<bool> passEnded{false};
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> identified{false};
    // Declared after abortRequested: the channel polls it.
    DeviceChannel channel;
    ParameterMap parameters;
    uint32_t parameterBaseKey = kFirstParameterBaseKey;
    QString locationText;
    int32_t hubPortAddress = 0;
    std::array<QString, kKeptColumnCount> keptColumnTexts;
    uint16_t reconnectTag = 0;
    int32_t copyFileTotal = 0;
    uint64_t copyByteTotal = 0;
    int32_t copyFilesDone = 0;
    uint64_t copyBytesDone = 0;
    int32_t bytesPerSector = 512;
};

} // namespace zelpro

#pragma once
// The farm of the production run tests and the run benchmark
// (production_farm.conf: 16 devices of every chip model) and the images a run
// loads for it: one for the KV2206/KV2208 bridge chips, one for the KV2301 card
// controllers. Images are composed with the image writer and loaded by the run
// image reader, as the Testing page loads a file.

#include "engine/device/run_image_reader.h"
#include "image/firmware_image.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_farm.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zelpro::production_farm {

inline const QString kFarmFile = QStringLiteral(ZELPRO_SOURCE_DIR "/tests/engine/production_farm.conf");

inline constexpr uint32_t kFirmwareId = 0x1234;
inline const std::vector<FwVersionEntry> kSupported = {{int32_t(kFirmwareId), 2, 0}, {int32_t(kFirmwareId), 3, 0}};
inline constexpr size_t kSerialElement = 344; // in the descriptor block
inline constexpr size_t kDescriptorBytes = 408;
inline constexpr uint32_t kCardOptionKey = 0x301FA;

enum class Family { Bridge, Card };

inline Family FamilyOf(const platform::sim::SimDeviceSpec& device)
{
    return device.model == platform::sim::SimChipModel::KV2301 ? Family::Card : Family::Bridge;
}

struct ImageLayout {
    ChipFamilyTag tail;
    std::optional<uint32_t> familyKey; // word 0x30000
    uint32_t word30002;                // the version the supported list is checked against
    uint32_t base;
    uint32_t versionWord;              // base+4: its low byte is the firmware's opcode
    std::vector<std::pair<uint32_t, uint32_t>> more;
};

// The bridge images keep the opcode every firmware takes (0x17): without a reset
// the chip goes on running the firmware it started with, while the program
// already speaks the new image's opcode. The ISO image declares a CD-ROM unit
// (base+3); the card image asks for the card area (bit 7 of 0x301FA) and has a
// firmware of its own opcode, which the chip takes once it has restarted.
inline const ImageLayout kBridgeIsoImage{kChipFamily2208, std::nullopt, 0x02000000, 0x30075, 0x0117,
                                         {{0x30075 + 3, 0x500}}};
inline const ImageLayout kPlainBridgeImage{kChipFamily2208, std::nullopt, 0x02000000, 0x30075, 0x0117, {}};
inline const ImageLayout kCardImage{kChipFamilyQrt1, uint32_t(kChipFamilyQrt1), 0x03000000, 0x301B5, 0x0133,
                                    {{kCardOptionKey, 0x80}}};

// The image as the run image reader loads it; nothing, with `error` set, when
// it is refused.
inline std::optional<RunImage> LoadImage(const ImageLayout& layout, QString* error)
{
    FirmwareImage image;
    image.chipFamily = uint32_t(layout.tail);
    if (layout.familyKey)
        image.parameters[ParamKeyChipFamily] = *layout.familyKey;
    image.parameters[0x30002] = layout.word30002;
    image.parameters[layout.base + 2] = 0xA1B2C3D4; // the reconnect tag goes into its high half
    image.parameters[layout.base + 4] = layout.versionWord;
    image.parameters[layout.base + 5] = kFirmwareId << 8;
    for (const auto& [key, value] : layout.more)
        image.parameters[key] = value;
    image.dataBlock.resize(24 * 1024);
    for (size_t i = 0; i < image.dataBlock.size(); ++i)
        image.dataBlock[i] = uint8_t(i * 7 + i / 251);
    DescriptorBlock descriptor(kDescriptorBytes, 0xEE);
    const std::string serial = "IMAGE0";
    descriptor[kSerialElement] = uint8_t(2 * serial.size() + 2);
    descriptor[kSerialElement + 1] = 0x03;
    for (size_t c = 0; c < serial.size(); ++c) {
        descriptor[kSerialElement + 2 + 2 * c] = uint8_t(serial[c]);
        descriptor[kSerialElement + 3 + 2 * c] = 0x00;
    }
    image.descriptor = descriptor;
    const std::optional<std::vector<uint8_t>> stream = BuildImageStream(image, error);
    if (!stream)
        return std::nullopt;
    RunImageReader reader;
    const RunImageLoadResult loaded = reader.LoadStream(*stream, kSupported);
    if (!loaded.loaded()) {
        if (error)
            *error = loaded.message;
        return std::nullopt;
    }
    return reader.image();
}

inline std::optional<platform::sim::SimFarmSpec> LoadFarm(QString* error)
{
    return platform::sim::LoadSimFarmFile(kFarmFile, error);
}

// A KV2206 tells who it is only from the firmware in its flash: the farm's come
// with `firmware` stored, put into the run folder before the host starts on it.
inline bool ShipKv2206WithFirmware(const platform::sim::SimFarmSpec& farm, const QString& runFolder,
                                   std::span<const uint8_t> firmware, QString* error)
{
    for (const platform::sim::SimDeviceSpec& device : farm.devices) {
        if (device.model != platform::sim::SimChipModel::KV2206)
            continue;
        const QString folder = QDir(runFolder).filePath(device.name);
        QFile flash(QDir(folder).filePath(QStringLiteral("flash.bin")));
        if (!QDir().mkpath(folder) || !flash.open(QIODevice::WriteOnly)
            || flash.write(QByteArray(qsizetype(device.flash.sizeBytes), char(0xFF))) < 0 || !flash.seek(0)
            || flash.write(reinterpret_cast<const char*>(firmware.data()), qint64(firmware.size()))
                   != qint64(firmware.size())) {
            if (error)
                *error = QStringLiteral("cannot store the firmware of %1").arg(device.name);
            return false;
        }
    }
    return true;
}

// The farm's own: the bridge image (and its own serial).
inline bool ShipKv2206WithFirmware(const platform::sim::SimFarmSpec& farm, const QString& runFolder,
                                   QString* error)
{
    const std::optional<RunImage> shipped = LoadImage(kPlainBridgeImage, error);
    return shipped && ShipKv2206WithFirmware(farm, runFolder, shipped->bytes, error);
}

} // namespace zelpro::production_farm

/*
 * Fills a port from an image's bytes: it resets the port, walks the image records to collect
 * parameter words, then picks the version and opcode and formats the version text. Only a
 * supported version sets the USB id texts and marks the port identified.
 */
#include "engine/device/device_image_reader.h"

#include "engine/device/image_walk_facts.h"

#include <QStringList>

namespace zelpro {

namespace {

inline constexpr char kNoFirmwareText[] = "--";

QString IdText(uint16_t id)
{
    return QString::number(id, 16).toUpper();
}

} // namespace

QString FirmwareVersionText(uint32_t word, int parts)
{
    QStringList texts;
    // Walks bytes from the most significant down, so a word of 0x01020304 with 3 parts gives
    // "1.2.3".
    for (int byte = 3; byte > 3 - parts; --byte)
        texts << QString::number((word >> (8 * byte)) & 0xFF);
    return texts.join(u'.');
}

bool UpdateFirmwareInfo(DevicePort& port, std::span<const uint8_t> data,
                        const std::vector<FwVersionEntry>& fwVersions)
{
    // Reset first, so any early return leaves the port unidentified and showing "--".
    port.parameters.clear();
    port.identified = false;
    port.firmwareText = QString::fromLatin1(kNoFirmwareText);
    port.parameterBaseKey = kFirstParameterBaseKey;

    const ImageFacts facts = WalkImageFacts(data, [&port](const ImageRecordView& record, uint32_t) {
        port.parameters.emplace(record.Key(), record.value); // the first record of a key wins
    });
    if (facts.status != ImageFactsStatus::Complete)
        return false;

    port.channel.imageTailed = facts.walk.tailed;
    if (facts.walk.tailed)
        port.parameterBaseKey = facts.paramBaseKey;

    const ImageVersion version = ChooseImageVersion(facts);
    if (!version.opcode)
        return false;
    port.channel.opcode = *version.opcode;
    // Tailed images show all four version bytes, others only three.
    port.firmwareText = FirmwareVersionText(*version.word, facts.walk.tailed ? 4 : 3);

    if (!IsSupportedImageVersion(facts, fwVersions))
        return false;
    port.vidText = IdText(facts.vid);
    port.pidText = IdText(facts.pid);
    port.serialText = facts.serialText;
    port.identified = true;
    return true;
}

} // namespace zelpro

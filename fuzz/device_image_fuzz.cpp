// Feeds arbitrary bytes, as a device's flash might hold them, to the device image
// reader on a port of an empty simulated farm (built once: the reader touches only
// the port's fields). Whatever the bytes, the port's facts must agree with the
// image parser and the run image reader, which walk the same records.

#include "engine/device/device_image_reader.h"

#include "engine/device/run_image_reader.h"
#include "image/firmware_image.h"
#include "image/image_document.h"
#include "platform/sim/sim_platform.h"

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

namespace {

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "device_image_fuzz: %s\n", what);
        std::abort();
    }
}

// Every major version the seeds use, for one firmware id.
const std::vector<zelpro::FwVersionEntry> kSupported = {{0x1234, 1, 0}, {0x1234, 2, 0}, {0x1234, 3, 0}};

zelpro::platform::Platform& SimPlatform()
{
    static QTemporaryDir dir;
    static zelpro::platform::ManualClock clock;
    static const std::unique_ptr<zelpro::platform::sim::SimPlatform> sim = [] {
        QString error;
        auto made = zelpro::platform::sim::MakeSimPlatform(zelpro::platform::sim::SimFarmSpec{},
                                                            dir.filePath(QStringLiteral("run")), clock, &error);
        Require(made != nullptr, "no simulated platform");
        return made;
    }();
    return sim->View();
}

bool IsKnownBase(uint32_t key)
{
    return key == zelpro::kParamBaseKeyOld || key == zelpro::kParamBaseKey2208 ||
           key == zelpro::kParamBaseKey2208NewGeneration || key == zelpro::kParamBaseKeyQrt1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> stream(data, size);
    zelpro::DevicePort port(SimPlatform(), QStringLiteral("\\\\.\\PhysicalDrive1"));
    const bool identified = zelpro::UpdateFirmwareInfo(port, stream, kSupported);

    Require(identified == port.identified, "the result and the port disagree");
    Require(IsKnownBase(port.parameterBaseKey), "an unknown layout base");
    for (const auto& [key, value] : port.parameters)
        Require(key >> 16 == zelpro::kRecordParameter, "a parameter word that is no parameter record");
    if (port.firmwareText == QStringLiteral("--"))
        Require(!identified, "identified without a version");
    if (identified) {
        bool ok = false;
        Require(port.vidText.size() <= 4 && port.vidText.toUInt(&ok, 16) <= 0xFFFF && ok, "a bad VID text");
        Require(port.pidText.size() <= 4 && port.pidText.toUInt(&ok, 16) <= 0xFFFF && ok, "a bad PID text");
    }

    // A whole walk keeps exactly the parser's parameter words.
    if (const auto parsed = zelpro::ParseImage(stream); parsed && port.firmwareText != QStringLiteral("--"))
        Require(port.parameters == parsed->parameters, "parameters differ from the image parser's");

    // An image the run reader loads reads the same here.
    const zelpro::RunImageParse run = zelpro::ParseRunImage(stream, kSupported);
    if (run.image) {
        // A tailed image without word base+4 loads for a run but shows no version here.
        Require(identified || !run.image->imageOpcode, "the run reader loads an image that does not identify the port");
        if (identified) {
            Require(port.serialText == run.image->serialText, "the serial texts differ");
            Require(port.vidText == QString::number(run.image->vid, 16).toUpper(), "the VIDs differ");
            Require(port.pidText == QString::number(run.image->pid, 16).toUpper(), "the PIDs differ");
            Require(port.channel.opcode == run.image->imageOpcode.value_or(-1), "the opcodes differ");
        }
        Require(port.channel.imageTailed == run.image->tailed, "the tail flags differ");
    }
    return 0;
}

// zelpro-gadget: makes the USB devices of a simulated farm real USB devices of the
// running kernel, one FunctionFS gadget per device on its own UDC (dummy_hcd), with
// the simulated host's emulated chips and image files behind them. Runs inside the
// kernel test VM as root until SIGINT or SIGTERM.
//
//   zelpro-gadget --farm FILE --run-folder DIR
//
// Devices take the UDCs of /sys/class/udc in name order, in the farm's order; a
// disk that is not on USB is left out. The host's restart delays run on the real
// clock, and zelpro-sim plugs and unplugs devices of the run folder as it does for
// the program. Once every gadget is up, DIR/gadget.ready lists "name UDC" lines.

#include "platform/clock.h"
#include "platform/gadget/ffs_gadget.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

using namespace zelpro::platform;
using namespace zelpro::platform::gadget;

struct StorageTexts {
    sim::SimDeviceKind kind;
    const char* vendor;
    const char* disk;
    const char* cdrom;
};
constexpr StorageTexts kTexts[] = {
    {sim::SimDeviceKind::VendorChip, "KV", "USB_DISK", "USB_CDROM"},
    {sim::SimDeviceKind::ForeignUsbDisk, "GENERIC", "FLASH_DISK", "FLASH_CDROM"},
};

int Fail(const QString& message)
{
    std::fprintf(stderr, "zelpro-gadget: %s\n", qUtf8Printable(message));
    return 1;
}

QStringList Udcs()
{
    QStringList names = QDir(QStringLiteral("/sys/class/udc")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        // dummy_udc.10 after dummy_udc.9
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

} // namespace

int main(int argc, char** argv)
{
    // Every thread started from here on leaves these two to sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString farmPath;
    QString runFolder;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--farm" && i + 1 < args.size())
            farmPath = args[++i];
        else if (args[i] == u"--run-folder" && i + 1 < args.size())
            runFolder = args[++i];
        else
            return Fail(QStringLiteral("usage: zelpro-gadget --farm FILE --run-folder DIR"));
    }
    if (farmPath.isEmpty() || runFolder.isEmpty())
        return Fail(QStringLiteral("usage: zelpro-gadget --farm FILE --run-folder DIR"));

    QString error;
    const std::optional<sim::SimFarmSpec> farm = sim::LoadSimFarmFile(farmPath, &error);
    if (!farm)
        return Fail(error);
    std::unique_ptr<sim::SimHost> host = sim::SimHost::Create(*farm, runFolder, SystemClock(), &error);
    if (!host)
        return Fail(error);
    host->StartReturnTimer();

    std::vector<const sim::SimDeviceSpec*> usbDevices;
    for (const sim::SimDeviceSpec& device : farm->devices) {
        if (device.kind != sim::SimDeviceKind::NonUsbDisk)
            usbDevices.push_back(&device);
    }
    const QStringList udcs = Udcs();
    if (usbDevices.size() > size_t(udcs.size()))
        return Fail(QStringLiteral("%1 USB devices but only %2 UDCs").arg(usbDevices.size()).arg(udcs.size()));

    std::vector<std::unique_ptr<FfsGadget>> gadgets;
    QString ready;
    for (size_t i = 0; i < usbDevices.size(); ++i) {
        const sim::SimDeviceSpec& device = *usbDevices[i];
        const StorageTexts& texts = *std::find_if(std::begin(kTexts), std::end(kTexts),
                                                  [&](const StorageTexts& t) { return t.kind == device.kind; });
        std::vector<LogicalUnit> units;
        units.push_back({false, host->DiskImagePath(device.name), 512, QLatin1String(texts.vendor),
                         QLatin1String(texts.disk)});
        if (device.cdromBytes > 0)
            units.push_back({true, host->CdromImagePath(device.name), 2048, QLatin1String(texts.vendor),
                             QLatin1String(texts.cdrom)});
        sim::SimHost* const simHost = host.get();
        const QString name = device.name;
        ChipOpener openChip = [simHost, name]() -> std::unique_ptr<ScsiDevice> {
            QString key = simHost->DiskKey(name);
            if (key.isEmpty())
                key = simHost->CdromKey(name);
            PassThroughError ignored = PassThroughError::None;
            return key.isEmpty() ? nullptr : simHost->Open(key, &ignored);
        };
        GadgetSetup setup;
        setup.name = QStringLiteral("zelpro%1").arg(i);
        setup.udc = udcs[qsizetype(i)];
        setup.vendorId = device.vendorId;
        setup.productId = device.productId;
        setup.serial = device.serial;
        setup.manufacturer = QLatin1String(texts.vendor);
        setup.product = device.name;
        setup.onBus = [simHost, name] { return simHost->IsOnBus(name); };
        std::unique_ptr<FfsGadget> gadget =
            FfsGadget::Start(setup, std::make_shared<ScsiTarget>(std::move(units), std::move(openChip)), &error);
        if (!gadget)
            return Fail(QStringLiteral("%1: %2").arg(device.name, error));
        gadgets.push_back(std::move(gadget));
        ready += QStringLiteral("%1 %2\n").arg(device.name, setup.udc);
    }

    QSaveFile readyFile(QDir(runFolder).filePath(QStringLiteral("gadget.ready")));
    if (!readyFile.open(QIODevice::WriteOnly) || readyFile.write(ready.toUtf8()) < 0 || !readyFile.commit())
        return Fail(QStringLiteral("cannot write %1").arg(readyFile.fileName()));
    std::printf("zelpro-gadget: %zu devices on the bus\n", gadgets.size());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    for (const std::unique_ptr<FfsGadget>& gadget : gadgets)
        gadget->Unbind();
    // The serving threads block in FunctionFS reads; the process ends under them.
    std::fflush(nullptr);
    _exit(0);
}

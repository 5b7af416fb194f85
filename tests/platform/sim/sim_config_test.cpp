// The farm description file: the sample farm, every kind of value, and the errors
// for bad files, each with its line number.

#include "platform/sim/sim_config.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelpro::platform::sim;
using namespace std::chrono_literals;

namespace {

// Tests for the farm description reader: ParseSimFarm turns text into a SimFarmSpec,
// LoadSimFarmFile reads a file and then parses it, and FindSimFarmProblem checks a spec that was
// built in code. Each test either checks the parsed hub and device fields or expects a failure. A
// failure must give an error text that starts with "line N: " and contains a given phrase. Only
// the prefix and a phrase are checked, so the rest of each message can be reworded without
// breaking the tests. The sample farm is read from the source tree, so that test fails if the file
// is moved.
const QString kSampleFarm = QStringLiteral(ZELPRO_SOURCE_DIR "/sim/farm16.conf");

// Scans the devices in order and returns a pointer into farm.devices, valid only while that farm
// lives unchanged; returns nullptr when no device has the name, which every caller checks with
// ASSERT_TRUE before dereferencing.
const SimDeviceSpec* Find(const SimFarmSpec& farm, const char* name)
{
    for (const SimDeviceSpec& device : farm.devices) {
        if (device.name == QLatin1String(name))
            return &device;
    }
    return nullptr;
}

// Sums the bytes of the occupied slots only, since type 0 is the empty slot ("card3 = none" reads
// as type 0). The count is widened to 64 bits before the multiply so the product cannot wrap, e.g.
// mmc 7 1024 2048 gives 1024 * 2048 = 2097152.
uint64_t CardBytes(const SimDeviceSpec& device)
{
    uint64_t total = 0;
    for (const SimCardSlot& card : device.cardSlots) {
        if (card.type != 0)
            total += uint64_t(card.blockCount) * card.blockLength;
    }
    return total;
}

// Checks the mix in the sample file through counts: == where exactly one such device is expected,
// >= where at least one is needed, then a few named devices field by field.
TEST(SimConfigTest, SampleFarmHoldsTheMixItPromises)
{
    QString error;
    const std::optional<SimFarmSpec> farm = LoadSimFarmFile(kSampleFarm, &error);
    ASSERT_TRUE(farm) << error.toStdString();
    ASSERT_EQ(farm->hubs.size(), 3u);
    EXPECT_EQ(farm->devices.size(), 16u);
    EXPECT_TRUE(farm->hubs[0].parent.isEmpty());
    EXPECT_EQ(farm->hubs[2].parent, QStringLiteral("tower")) << "cascaded";
    EXPECT_GT(farm->hubs[2].ports, 9);

    // Generic lambda so each call can take its own predicate; count_if yields a signed count,
    // compared here with int literals.
    auto count = [&](auto predicate) { return std::count_if(farm->devices.begin(), farm->devices.end(), predicate); };
    EXPECT_EQ(count([](const SimDeviceSpec& d) { return d.kind == SimDeviceKind::NonUsbDisk; }), 1);
    EXPECT_EQ(count([](const SimDeviceSpec& d) { return d.kind == SimDeviceKind::ForeignUsbDisk; }), 1);
    EXPECT_GE(count([](const SimDeviceSpec& d) { return d.mode == 'B'; }), 1);
    EXPECT_GE(count([](const SimDeviceSpec& d) { return d.cdromBytes > 0; }), 1);
    EXPECT_GE(count([](const SimDeviceSpec& d) { return CdromShowsFlash(d); }), 1) << "a bridge's CD-ROM in its flash";
    // Each of the four chip models must appear at least once; the streamed int(model) names the
    // model that is missing.
    for (SimChipModel model : {SimChipModel::KV2206, SimChipModel::KV2208, SimChipModel::KV2208Gen2, SimChipModel::KV2301}) {
        EXPECT_GE(count([&](const SimDeviceSpec& d) { return d.kind == SimDeviceKind::VendorChip && d.model == model; }), 1)
            << int(model);
    }
    // A card controller's disk is its cards' space.
    for (const SimDeviceSpec& device : farm->devices) {
        // The equality holds only if the file's disk and CD-ROM sizes use up the cards' space
        // exactly, with no byte over or left.
        if (device.kind == SimDeviceKind::VendorChip && device.model == SimChipModel::KV2301) {
            EXPECT_EQ(device.diskBytes + device.cdromBytes, CardBytes(device)) << device.name.toStdString();
        }
    }

    const SimDeviceSpec* b9 = Find(*farm, "b9");
    ASSERT_TRUE(b9);
    EXPECT_EQ(b9->cardSlots[1].type, 1) << "mmc";
    EXPECT_EQ(b9->cardSlots[1].number, 2);
    EXPECT_EQ(b9->cardSlots[1].blockCount, 7634944u);
    EXPECT_EQ(b9->cardSlots[1].blockLength, 512u);
    const SimDeviceSpec* b4 = Find(*farm, "b4");
    ASSERT_TRUE(b4);
    EXPECT_EQ(b4->restartDelay, 2000ms);
    EXPECT_FALSE(b4->newNumberOnRestart);
    // The ull suffix keeps the shift in 64 bits: 64 << 30 would overflow a 32-bit int.
    EXPECT_EQ(b4->diskBytes, 64ull << 30);
    const SimDeviceSpec* b5 = Find(*farm, "b5");
    ASSERT_TRUE(b5);
    EXPECT_EQ(b5->speed, 1);
    EXPECT_EQ(b5->bcdUsb, 0x0110);
    const SimDeviceSpec* b12 = Find(*farm, "b12");
    ASSERT_TRUE(b12);
    EXPECT_TRUE(b12->serial.isEmpty());
}

// The text covers CRLF and LF line ends, blank and '#' lines, spaces inside the brackets and
// around '=' and values, hex with and without "0x", words in any case (FULL, kv2301, B), and the
// K/M/G/T size suffixes.
TEST(SimConfigTest, EveryKindOfValueIsRead)
{
    const QString text = QStringLiteral(
        "# comment\r\n"
        "\r\n"
        "[hub r]\r\n"
        "ports=2\r\n"
        "[ hub  h ]\n"
        "  parent = r  \n"
        "parent_port = 2\n"
        "ports = 10\n"
        "vid = 0x1a40\n"
        "pid = 0201\n"
        "[device d]\n"
        "hub = h\n"
        "port = 10\n"
        "vid = ABCD\n"
        "pid = 0x0001\n"
        "serial = S-1.x\n"
        "speed = FULL\n"
        "bcd_usb = 0110\n"
        "model = kv2301\n"
        "mode = B\n"
        "version = 0x01020304\n"
        "chip_id = 2301\n"
        "flash_jedec = 1640C8\n"
        "flash_short_id = 15c8\n"
        "flash_answers_9f = no\n"
        "flash_size = 4M\n"
        "flash_protected = yes\n"
        "flash_erase_ms = 250\n"
        "memory = 128K\n"
        "card1 = mmc 7 1024 2048\n"
        "card2 = sd 1 2048\n"
        "card3 = none\n"
        "restart_delay_ms = 0\n"
        "new_number_on_restart = no\n"
        "latency_us = 1500\n"
        "disk = 3M\n"
        "cdrom = 2048\n"
        "cdrom_flash_offset = 64K\n"
        "fail_commands = 1\n"
        "timeout_commands = 2\n"
        "short_returns = 3\n"
        "faults_after = 6\n"
        "leave_bus_after = 4\n"
        "veto_eject = 5\n"
        "flip_bit_at = 513\n"
        "fake_capacity = 1T\n"
        "[device s]\n"
        "kind = non-usb-disk\n"
        "disk = 1G\n");
    QString error;
    const std::optional<SimFarmSpec> farm = ParseSimFarm(text, &error);
    ASSERT_TRUE(farm) << error.toStdString();
    ASSERT_EQ(farm->hubs.size(), 2u);
    const SimHubSpec& hub = farm->hubs[1];
    EXPECT_EQ(hub.name, QStringLiteral("h"));
    EXPECT_EQ(hub.parent, QStringLiteral("r"));
    EXPECT_EQ(hub.parentPort, 2);
    EXPECT_EQ(hub.ports, 10);
    // "vid = 0x1a40" and "pid = 0201" give 0x1A40 and 0x0201: hex keys read their digits as hex
    // whether or not a prefix is given.
    EXPECT_EQ(hub.vendorId, 0x1A40);
    EXPECT_EQ(hub.productId, 0x0201);

    ASSERT_EQ(farm->devices.size(), 2u);
    const SimDeviceSpec& d = farm->devices[0];
    EXPECT_EQ(d.kind, SimDeviceKind::VendorChip);
    EXPECT_EQ(d.port, 10);
    EXPECT_EQ(d.vendorId, 0xABCD);
    EXPECT_EQ(d.productId, 0x0001);
    EXPECT_EQ(d.serial, QStringLiteral("S-1.x"));
    // "speed = FULL" reads as 1, the same value the sample farm's b5 carries.
    EXPECT_EQ(d.speed, 1);
    EXPECT_EQ(d.bcdUsb, 0x0110);
    EXPECT_EQ(d.model, SimChipModel::KV2301);
    EXPECT_EQ(d.mode, 'B');
    EXPECT_EQ(d.versionWord, 0x01020304u);
    // chip_id is a hex key too, so "2301" becomes 0x2301, not decimal 2301.
    EXPECT_EQ(d.chipId, 0x2301u);
    EXPECT_EQ(d.flash.jedecId, 0x1640C8u);
    EXPECT_EQ(d.flash.shortId, 0x15C8);
    EXPECT_FALSE(d.flash.answersJedec9F);
    // Suffixes are powers of 1024: 4M is 4 << 20 = 4194304 bytes, and 128K below is 131072.
    EXPECT_EQ(d.flash.sizeBytes, 4u << 20);
    EXPECT_TRUE(d.flash.statusProtected);
    EXPECT_EQ(d.flash.chipEraseTime, 250ms);
    EXPECT_EQ(d.memoryBytes, 128u << 10);
    EXPECT_EQ(d.cardSlots[0].type, 1);
    EXPECT_EQ(d.cardSlots[0].number, 7);
    EXPECT_EQ(d.cardSlots[0].blockCount, 1024u);
    EXPECT_EQ(d.cardSlots[0].blockLength, 2048u);
    // "card2 = sd 1 2048" gives only a number and a block count, so the block length falls back to
    // 512, as the next check shows.
    EXPECT_EQ(d.cardSlots[1].type, 2);
    EXPECT_EQ(d.cardSlots[1].blockLength, 512u);
    EXPECT_EQ(d.cardSlots[2].type, 0);
    EXPECT_EQ(d.restartDelay, 0ms);
    EXPECT_FALSE(d.newNumberOnRestart);
    EXPECT_EQ(d.commandLatency, 1500us);
    EXPECT_EQ(d.diskBytes, 3u << 20);
    EXPECT_EQ(d.cdromBytes, 2048u);
    EXPECT_EQ(d.cdromFlashOffset, 64u << 10);
    EXPECT_EQ(d.faults.failCommands, 1);
    EXPECT_EQ(d.faults.timeoutCommands, 2);
    EXPECT_EQ(d.faults.shortReturns, 3);
    EXPECT_EQ(d.faults.faultsAfterCommands, 6);
    EXPECT_EQ(d.faults.leaveBusAfterCommands, 4);
    EXPECT_EQ(d.faults.vetoEject, 5);
    EXPECT_EQ(d.faults.flipBitAtByte, 513u);
    // 1T is 1 << 40, which needs the 64-bit field.
    EXPECT_EQ(d.faults.fakeCapacityBytes, 1ull << 40);

    EXPECT_EQ(farm->devices[1].kind, SimDeviceKind::NonUsbDisk);
    EXPECT_EQ(farm->devices[1].diskBytes, 1ull << 30);
}

TEST(SimConfigTest, BadDescriptionsNameTheLine)
{
    const QString hubs = QStringLiteral("[hub r]\nports = 4\n"); // lines 1-2
    struct Case {
        const char* what;
        QString text;
        int line;
        const char* phrase;
    };
    const Case cases[] = {
        {"unknown key", hubs + "[device d]\nhub = r\nport = 1\ncolour = red\n", 6, "unknown device key 'colour'"},
        {"unknown hub key", "[hub r]\nspeed = high\n", 2, "unknown hub key"},
        {"key before a section", "ports = 4\n", 1, "before the first section"},
        {"bad header", "[hubs r]\n", 1, "a section is"},
        {"header without name", "[device]\n", 1, "a section is"},
        {"no equals sign", hubs + "ports 4\n", 3, "expected 'key = value'"},
        {"key twice", hubs + "ports = 5\n", 3, "given twice"},
        {"not a number", hubs + "[device d]\nhub = r\nport = one\n", 5, "not a decimal number"},
        {"negative number", hubs + "[device d]\nhub = r\nport = -1\n", 5, "not a decimal number"},
        {"port zero", hubs + "[device d]\nhub = r\nport = 0\n", 5, "smaller than 1"},
        {"too many ports", "[hub r]\nports = 256\n", 2, "larger than 255"},
        {"bad hex", hubs + "[device d]\nhub = r\nport = 1\nvid = 12G4\n", 6, "not a hexadecimal number"},
        {"vid too large", hubs + "[device d]\nhub = r\nport = 1\nvid = 0x10000\n", 6, "larger than 65535"},
        {"empty value", hubs + "[device d]\nhub = r\nport =\n", 5, "a number is missing"},
        {"size overflow", hubs + "[device d]\nhub = r\nport = 1\ndisk = 99999999999T\n", 6, "larger than"},
        {"bad size suffix", hubs + "[device d]\nhub = r\nport = 1\ndisk = 4X\n", 6, "not a decimal number"},
        {"bad flag", hubs + "[device d]\nhub = r\nport = 1\nflash_protected = maybe\n", 6, "neither yes nor no"},
        {"bad word", hubs + "[device d]\nhub = r\nport = 1\nmodel = KV9999\n", 6, "not one of KV2206"},
        {"bad mode", hubs + "[device d]\nhub = r\nport = 1\nmode = X\n", 6, "not one of F, B"},
        {"bad card", hubs + "[device d]\nhub = r\nport = 1\nmodel = KV2301\ncard1 = sd 1\n", 7, "a card is"},
        {"chip key on a foreign disk", hubs + "[device d]\nkind = foreign-usb-disk\nhub = r\nport = 1\nmodel = KV2208\n", 7,
         "does not apply to a device of kind foreign-usb-disk"},
        {"USB key on a SATA disk", "[device s]\nkind = non-usb-disk\nserial = 1\n", 3, "does not apply"},
        {"no hub", hubs + "[device d]\nport = 1\n", 3, "needs 'hub'"},
        {"no port", hubs + "[device d]\nhub = r\n[device e]\n", 3, "needs 'port'"},
        {"hub without parent_port", hubs + "[hub h]\nparent = r\n", 3, "no parent_port"},
        {"root hub with ids", hubs + "[hub h]\nvid = 1234\n", 4, "only to a hub with a parent"},
        {"unknown hub", hubs + "[device d]\nhub = x\nport = 1\n", 3, "hub 'x', which is not described"},
        {"port taken", hubs + "[device d]\nhub = r\nport = 1\n[device e]\nhub = r\nport = 1\n", 6, "already taken by device 'd'"},
        {"hub loop", "[hub a]\nparent = b\nparent_port = 1\n[hub b]\nparent = a\nparent_port = 1\n", 1, "below itself"},
        {"duplicate device", hubs + "[device d]\nhub = r\nport = 1\n[device d]\nhub = r\nport = 2\n", 6, "described twice"},
        {"cards on a bridge", hubs + "[device d]\nhub = r\nport = 1\ncard1 = sd 1 100\n", 3, "only a KV2301"},
        {"odd disk", hubs + "[device d]\nhub = r\nport = 1\ndisk = 1000\n", 3, "whole 512-byte sectors"},
        {"odd cdrom", hubs + "[device d]\nhub = r\nport = 1\ncdrom = 512\n", 3, "whole 2048-byte sectors"},
        {"bad name", "[hub ..]\n", 1, "not a usable hub name"},
        {"CD-ROM past the flash", hubs + "[device d]\nhub = r\nport = 1\nflash_size = 1M\ncdrom = 1M\n", 3,
         "a CD-ROM of 1048576 bytes from flash offset 131072 does not fit its flash of 1048576 bytes"},
        {"CD-ROM offset past the flash", hubs + "[device d]\nhub = r\nport = 1\nmodel = KV2206\nflash_size = 1M\n"
         "cdrom_flash_offset = 2M\ncdrom = 2048\n", 3, "from flash offset 2097152 does not fit"},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(ParseSimFarm(c.text, &error)) << c.what;
        // startsWith, not contains, so the line number must lead the message rather than appear
        // anywhere in it.
        EXPECT_TRUE(error.startsWith(QStringLiteral("line %1: ").arg(c.line))) << c.what << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.phrase))) << c.what << ": " << error.toStdString();
    }
    // A null error pointer must be accepted; the parse still fails but writes no text.
    EXPECT_FALSE(ParseSimFarm(QStringLiteral("[hub r]\nports = x\n"), nullptr)) << "no error text wanted";
}

// The CD-ROM window starts at flash offset 131072 unless cdrom_flash_offset says otherwise, as the
// error text in the earlier cases shows. The window must end within flash_size for the default
// chip and KV2208-gen2, but not for KV2301.
TEST(SimConfigTest, CdromWindowMustFitOnlyABridgesFlash)
{
    const QString device = QStringLiteral("[hub r]\n[device d]\nhub = r\nport = 1\nflash_size = 1M\n");
    struct Case {
        const char* lines;
        bool accepted;
    };
    // 896K + 128K = 1024K ends exactly at the 1M flash; 898K is 2048 bytes, one CD-ROM sector,
    // more.
    const Case cases[] = {
        {"cdrom = 896K\n", true},                              // up to the last byte from 128K
        {"cdrom = 898K\n", false},                             // one sector past it
        {"cdrom_flash_offset = 0\ncdrom = 1M\n", true},        // the whole flash
        {"model = KV2208-gen2\ncdrom = 2M\n", false},
        {"model = KV2301\ncdrom = 2M\n", true},                // its CD-ROM is on the card medium
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_EQ(ParseSimFarm(device + QLatin1String(c.lines), &error).has_value(), c.accepted)
            << c.lines << error.toStdString();
    }
    // The spec is built in code rather than parsed, so FindSimFarmProblem is checked on its own. A
    // foreign USB disk with a 64 MiB CD-ROM and no flash must give no problem.
    SimFarmSpec foreign;
    foreign.hubs.push_back({QStringLiteral("r"), {}, 0, 4});
    foreign.devices.push_back({});
    foreign.devices[0].name = QStringLiteral("f");
    foreign.devices[0].hub = QStringLiteral("r");
    foreign.devices[0].kind = SimDeviceKind::ForeignUsbDisk;
    foreign.devices[0].cdromBytes = 64ull << 20;
    EXPECT_FALSE(FindSimFarmProblem(foreign)) << "a disk of another maker keeps an image of its own";
}

TEST(SimConfigTest, FilesThatCannotBeReadAreNamed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // EXPECT rather than ASSERT, since the lambda returns a QString. The QFile closes when the
    // lambda returns, so the bytes are written before LoadSimFarmFile reads the file.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(dir.filePath(QLatin1String(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    struct Case {
        QString path;
        const char* phrase;
    };
    // 0xE9 standing alone is not valid UTF-8. The huge file is one byte past 1 MiB, so the size
    // limit is no more than 1 MiB. A parse error must carry the file name ahead of its "line N: "
    // prefix.
    const Case cases[] = {
        {dir.filePath(QStringLiteral("missing.conf")), "missing.conf"},
        {write("latin1.conf", QByteArray("[hub r\xE9]\n")), "not UTF-8"},
        {write("huge.conf", QByteArray((1 << 20) + 1, '#')), "larger than"},
        {write("bad.conf", QByteArray("[hub r]\nports = 0\n")), "bad.conf: line 2: "},
    };
    for (const Case& c : cases) {
        QString error;
        // The phrase doubles as the label of the failing case.
        EXPECT_FALSE(LoadSimFarmFile(c.path, &error)) << c.phrase;
        EXPECT_TRUE(error.contains(QLatin1String(c.phrase))) << error.toStdString();
    }
}

} // namespace

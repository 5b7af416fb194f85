#pragma once
// Description of a simulated farm: hubs and the devices on their ports. Read from
// a small description file (sim_config) or built in code by tests.

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace zelpro::platform::sim {

// What sits on a port.
enum class SimDeviceKind {
    VendorChip,     // a KV2206/KV2208/KV2301 device that answers the vendor commands
    ForeignUsbDisk, // a USB disk of another maker: refuses every vendor command
    NonUsbDisk,     // a SATA or card-reader disk: never a port
};

// Chip generations the emulator knows; the identify reply follows from it unless given raw.
enum class SimChipModel {
    KV2206,        // base family: identify text other than "2208"/"QL1"/"QRT1"
    KV2208,        // identify "2208" (firmware) or "QL1" (boot loader), version top byte <= 2
    KV2208Gen2,    // as KV2208 with version top byte >= 3
    KV2301,        // card controller, identify "QRT1", four card slots
};

struct SimSpiFlash {
    uint32_t jedecId = 0x1740EF;   // first byte returned in bits 0-7
    uint16_t shortId = 0x16EF;     // first byte returned in bits 0-7; 0 or 0xFFFF: answers only 0xAB
    bool answersJedec9F = true;    // false: 0x9F reads 0xFFFFFF, the id comes with 0x15
    uint32_t sizeBytes = 8u << 20;
    bool statusProtected = false;  // writes and erases are ignored until the status register is cleared
    std::chrono::milliseconds chipEraseTime{0}; // busy after a chip erase
};

struct SimCardSlot {
    uint8_t type = 0;        // 1 MMC, 2 SD, else no card
    uint8_t number = 0;
    uint32_t blockCount = 0;
    uint32_t blockLength = 512;
};

// Fault injection, all off by default.
struct SimFaults {
    int failCommands = 0;          // the next N vendor commands fail with a general failure
    int timeoutCommands = 0;       // the next N vendor commands time out
    int shortReturns = 0;          // the next N status commands return fewer than 44 bytes
    int faultsAfterCommands = 0;   // the three counts above wait until N more vendor commands went through
    int leaveBusAfterCommands = -1; // after N more vendor commands the device leaves the bus for good
    int vetoEject = 0;             // the next N ejects are refused
    uint64_t flipBitAtByte = UINT64_MAX; // reads of the disk flip bit 0 of this byte offset
    uint64_t fakeCapacityBytes = 0; // non-zero: the disk reports this size but holds only diskBytes
};

struct SimDeviceSpec {
    QString name;                    // unique within the farm; names the device's folder in the run folder
    SimDeviceKind kind = SimDeviceKind::VendorChip;
    QString hub;                     // name of the hub it is plugged into
    int port = 1;                    // 1-based port of that hub
    uint16_t vendorId = 0x6E4B;
    uint16_t productId = 0x6C2F;
    QString serial;                  // USB serial; the instance id's last part
    int speed = 2;                   // 0 low, 1 full, 2 high (connection speed byte)
    uint16_t bcdUsb = 0x0300;        // > 0x2FF at high speed reads as USB 3

    // Chip (VendorChip only).
    SimChipModel model = SimChipModel::KV2208;
    char mode = 'F';                 // identify reply byte 0: 'F' firmware, 'B' boot loader
    uint32_t versionWord = 0x02010000;
    uint32_t chipId = 0x2208;
    SimSpiFlash flash;               // bridge models only
    uint32_t memoryBytes = 0x40000;  // device memory window from address 0x30000 (parameter words)
    std::array<SimCardSlot, 4> cardSlots{}; // KV2301 only
    std::chrono::milliseconds restartDelay{1500}; // off the bus after a restart command
    bool newNumberOnRestart = true;  // comes back under a new device number
    std::chrono::microseconds commandLatency{0};

    uint64_t diskBytes = 64ull << 20; // 0: no medium ("No Disk")
    uint64_t cdromBytes = 0;          // non-zero: also presents a CD-ROM unit of this size
    // Bridge models: the CD-ROM medium is this much of the SPI flash from here,
    // where the ISO write programs it; it must fit inside the flash.
    uint64_t cdromFlashOffset = 0x20000;
    SimFaults faults;
};

// A bridge chip's CD-ROM unit is a read-only window of its SPI flash; the card
// controller keeps its CD-ROM area on the card medium, and a disk of another maker
// has an image of its own.
inline bool CdromShowsFlash(const SimDeviceSpec& device)
{
    return device.cdromBytes > 0 && device.kind == SimDeviceKind::VendorChip && device.model != SimChipModel::KV2301;
}

// High speed with a bcdUSB above 0x2FF: the device is linked at USB 3 speed.
inline bool LinksAtSuperSpeed(const SimDeviceSpec& device)
{
    return device.speed == 2 && device.bcdUsb > 0x2FF;
}

struct SimHubSpec {
    QString name;            // unique; devices and hubs name it
    QString parent;          // empty: a root hub
    int parentPort = 0;      // port of the parent hub it hangs on
    int ports = 4;
    uint16_t vendorId = 0x05E3;
    uint16_t productId = 0x0610;
};

struct SimFarmSpec {
    std::vector<SimHubSpec> hubs;
    std::vector<SimDeviceSpec> devices;
};

} // namespace zelpro::platform::sim

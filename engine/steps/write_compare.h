#pragma once
// The last checks of a production run: the write-and-compare test of a port's
// volume, and the eject of a port's USB device. Both run in worker threads
// without the port lock, on a port the calling worker owns.

#include "engine/device/device_port.h"
#include "engine/run/port_manager.h"
#include "engine/run/worker_random.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace zelpro {

// Test file sizes offered by the test-size box, in KB, in the box's order.
inline constexpr uint32_t kTestSizesKb[] = {1, 128, 256, 512, 1024, 10240, 131072};
// The box's selection when the page starts; it keeps it when a stored choice is
// not one of its items.
inline constexpr int kDefaultTestSizeChoice = 1;

// The test size in bytes of a test-size box selection; a selection outside the
// box gives the size of kDefaultTestSizeChoice.
uint32_t TestSizeOfChoice(int choice);

// Reformats the port's volume for the test with "fat32" or "ntfs" (the format
// step with its texts in the test's column); true when it was formatted and labelled.
using ReformatVolume = std::function<bool(DevicePort& port, const QString& fileSystem)>;

struct WriteCompareSettings {
    int fileSystemChoice = 0;      // file-system box selection: 0 FAT32, anything else NTFS
    bool formatAfterRW = false;    // reformat instead of deleting the test file (with the run's Partition/Format)
    ReformatVolume reformatVolume; // empty: a reformat fails
};

// The digit characters '0' ... '9' of a test file, from a small fast generator of
// the test's own seeded by one draw of the worker's generator, so every worker,
// run and test writes other digits, and a copy replays them. Each 64-bit draw gives
// four digits: each 16 bits scaled to 0 ... 9, every digit with a chance of 6553
// or 6554 in 65536. The sequence does not depend on how it is cut into pieces.
class TestDigits {
public:
    // Takes one draw from `random`.
    explicit TestDigits(WorkerRandom& random) : state_(random()) {}

    // The next digits of the sequence.
    void Fill(std::span<uint8_t> digits);

private:
    static constexpr size_t kLanesPerDraw = 4;

    uint64_t Next();
    // One draw as four 16-bit lanes, in the draw's byte order in memory.
    void NextLanes(uint16_t* lanes);

    uint64_t state_;
    std::array<uint16_t, kLanesPerDraw> pending_{}; // the lanes of the last draw
    size_t pendingUsed_ = kLanesPerDraw;            // how many of them are used
};

// Writes "test.txt" of TestDigits (seeded from `random`, which moves on by one
// draw) of the chosen size on
// the port's drive root, reads it back from the device (the volume's cached data
// is dropped first) and compares it byte for byte, showing "%d%%" in the test's
// column 50 times per phase. Then reformats (formatAfterRW and `reformat`: the
// run's Partition/Format option) or removes the file and checks it is gone.
// Column texts: "No Drive Letter" (none, or the port's device has left, so its
// letter may be another device's now: HasOwnDriveRoot), "Create File Error" (the file cannot be created
// or opened again from the device), "Compare Error" (a byte differs, the file is
// short, or a write failed), "Formatting ...", "Format error.", "File cannot be
// removed.", "Finished". An abort (the run's or the port's) removes the file and
// ends without a text. Memory use does not grow with the test size.
// True when the test passed and the volume was reformatted or the file removed.
bool TestDeviceReadWrite(DevicePort& port, PortManager& manager, bool reformat, int testSizeChoice,
                         WorkerRandom& random, const WriteCompareSettings& settings);

// What a port whose device refused to be ejected shows in its status column.
inline const QString kEjectErrorText = QStringLiteral("Eject Error");

// Asks for the eject of the USB device above the port's disk or CD-ROM node, up
// to three times, 500 ms apart (the pause also follows the last refusal). True
// when a request was accepted, or when the device is gone already: it has left.
// On refusal the device and
// the port stay, and the port's status column and `statusText` read
// kEjectErrorText, so the operator knows the device is still attached (after a
// passed run with auto-removal that replaces "Pass"; the pass is counted).
// Takes the port lock for that text, so the caller must not hold it.
bool EjectDevice(DevicePort& port, PortManager& manager);

} // namespace zelpro

#pragma once
// The SCSI side of one emulated USB storage device as the kernel's usb-storage,
// sd and sr drivers see it over Bulk-Only Transport: LUN 0 is the disk, LUN 1
// the CD-ROM unit when the device has one. The standard commands are answered
// here from the device's image files; every other command goes, as the vendor
// pass-through request, to the device's emulated chip.

#include "platform/disk.h"
#include "platform/scsi_pass_through.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zelpro::platform::gadget {

struct LogicalUnit {
    bool cdrom = false;
    QString imagePath;     // opened with OpenSimDisk for each command; empty: no medium
    uint32_t blockBytes = 512;
    QString vendor;        // INQUIRY texts, cut to 8 and 16 characters
    QString product;
};

enum class DataDirection { None, ToHost, FromHost };

// One command of a CBW. For FromHost, `data` holds what the host sent; for
// ToHost the target fills `data` (sized to the CBW's length) and says how much
// is valid in `dataBytes`.
struct ScsiCommand {
    uint8_t lun = 0;
    std::span<const uint8_t> cdb;
    DataDirection direction = DataDirection::None;
    std::span<uint8_t> data;
};

struct ScsiReply {
    bool good = false;   // false: CHECK CONDITION, the sense is kept for REQUEST SENSE
    uint32_t dataBytes = 0;
};

// Opens the chip for vendor commands; null when the device takes none (a disk of
// another maker, a device off the bus).
using ChipOpener = std::function<std::unique_ptr<ScsiDevice>()>;

class ScsiTarget {
public:
    ScsiTarget(std::vector<LogicalUnit> units, ChipOpener openChip);

    uint8_t MaxLun() const { return uint8_t(units_.size() - 1); }
    ScsiReply Execute(const ScsiCommand& command);

private:
    struct Sense {
        uint8_t key = 0;
        uint8_t asc = 0;
        uint8_t ascq = 0;
    };

    ScsiReply Fail(uint8_t lun, Sense sense);
    ScsiReply Standard(const ScsiCommand& command, const LogicalUnit& unit);
    ScsiReply Vendor(const ScsiCommand& command);
    std::unique_ptr<Disk> OpenMedium(const LogicalUnit& unit, uint64_t& blocks);

    std::vector<LogicalUnit> units_;
    ChipOpener openChip_;
    std::mutex senseMutex_;
    std::vector<Sense> sense_; // per LUN, cleared by REQUEST SENSE
};

} // namespace zelpro::platform::gadget

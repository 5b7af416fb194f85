#pragma once
// The SCSI side of one emulated USB storage device as the kernel's usb-storage,
// sd and sr drivers see it over Bulk-Only Transport: LUN 0 is the disk, LUN 1
// the CD-ROM unit when the device has one. The standard commands are answered
// here from the device's image files; every other command goes, as the vendor
// pass-through request, to the device's emulated chip. The transport's command
// and status blocks are read and made here too; the endpoints are ffs_gadget.h's.

#include "platform/disk.h"
#include "platform/scsi_pass_through.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    bool good = false;      // false: CHECK CONDITION, the sense is kept for REQUEST SENSE
    uint32_t dataBytes = 0; // filled (ToHost) or taken (FromHost)
};

// Bulk-Only Transport: the command block wrapper (CBW) the host sends first and
// the command status wrapper (CSW) that ends every command.
inline constexpr size_t kCommandBlockBytes = 31;
inline constexpr size_t kStatusBlockBytes = 13;
// Far above what usb-storage asks at once; a CBW asking more is a phase error.
inline constexpr uint32_t kLargestTransfer = 1u << 20;

enum class CommandStatus : uint8_t { Passed = 0, Failed = 1, PhaseError = 2 };

struct CommandBlock {
    uint32_t tag = 0;
    uint32_t dataLength = 0;
    bool toHost = false;
    uint8_t lun = 0;
    std::array<uint8_t, 16> cdb{};
    uint8_t cdbLength = 0;
};

// A CBW as received: nothing unless it is 31 bytes with the signature, its
// reserved bits clear and a command of 1 to 16 bytes. The host resets the
// device after a block that is not one.
std::optional<CommandBlock> ParseCommandBlock(std::span<const uint8_t> bytes);

std::array<uint8_t, kStatusBlockBytes> StatusBlock(uint32_t tag, uint32_t residue, CommandStatus status);

struct CommandOutcome {
    CommandStatus status = CommandStatus::Passed;
    uint32_t residue = 0; // of the CBW's data length, what was not moved
};

// Opens the chip for vendor commands; null when the device takes none (a disk of
// another maker, a device off the bus).
using ChipOpener = std::function<std::unique_ptr<ScsiDevice>()>;

class ScsiTarget {
public:
    ScsiTarget(std::vector<LogicalUnit> units, ChipOpener openChip);

    uint8_t MaxLun() const { return uint8_t(units_.size() - 1); }
    ScsiReply Execute(const ScsiCommand& command);

    // Runs the command of a CBW. `data` is the CBW's data stage: what the host
    // sent, or (to the host) on return all of what goes back, zero-padded past
    // what counts. A data stage longer than kLargestTransfer, or a `data` of
    // another length, is a phase error and runs nothing.
    CommandOutcome Serve(const CommandBlock& block, std::span<uint8_t> data);

private:
    struct Sense {
        uint8_t key = 0;
        uint8_t asc = 0;
        uint8_t ascq = 0;
    };

    ScsiReply Fail(uint8_t lun, Sense sense);
    ScsiReply SenseReply(const ScsiCommand& command, Sense sense);
    ScsiReply Standard(const ScsiCommand& command, const LogicalUnit& unit);
    ScsiReply Vendor(const ScsiCommand& command);
    std::unique_ptr<Disk> OpenMedium(const LogicalUnit& unit, uint64_t& blocks);

    std::vector<LogicalUnit> units_;
    ChipOpener openChip_;
    std::mutex senseMutex_;
    std::vector<Sense> sense_; // per LUN, cleared by REQUEST SENSE
};

} // namespace zelpro::platform::gadget

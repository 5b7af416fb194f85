#pragma once
// SCSI pass-through on real hardware: the vendor command buffer is carried by
// ioctl(SG_IO) on the device's sg node (or its block node). Unlike the Windows
// call, SG_IO succeeds when the device refuses a command, so a command counts as
// done only when the SCSI status, the host status and the driver status are all
// good.

#include "platform/linux/scsi_node_table.h"
#include "platform/scsi_pass_through.h"

#include <scsi/sg.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

namespace zelpro::platform::linux_os {

// The SG_IO header for a checked request. It points into `buffer`: the CDB at 28,
// the data at 68, and the sense area at 44 (the kernel writes at most senseLength
// bytes there). A time-out of 0 leaves the kernel's default.
sg_io_hdr_t ToSgHeader(const PassThroughRequest& request, PassThroughBuffer buffer);

// The outcome of a completed SG_IO. Writes the SCSI status into byte 2 of the
// buffer whatever the outcome. ok only when status, host and driver are all good;
// bytes returned are then 68 + the data received for a read, 68 otherwise (never
// more than outputLength), so a status command that got through returns at least 44.
PassThroughResult FromSgHeader(const sg_io_hdr_t& header, PassThroughBuffer buffer, uint32_t outputLength);

// Issues SG_IO on fd; returns 0 or the errno of the failed ioctl. Tests stand in
// a device's kernel side here.
using SgIoCall = std::function<int(int fd, sg_io_hdr_t& header)>;

// One open node. Owns the descriptor and closes it on destruction.
class SgDevice final : public ScsiDevice {
public:
    explicit SgDevice(int fd, SgIoCall call = {});
    ~SgDevice() override;
    SgDevice(const SgDevice&) = delete;
    SgDevice& operator=(const SgDevice&) = delete;

    // Rejected for a malformed request (nothing is sent); an ioctl that fails
    // gives NoDevice (ENODEV, ENXIO), AccessDenied (EPERM, EACCES: the kernel
    // refuses vendor commands to callers without CAP_SYS_RAWIO) or GeneralFailure.
    PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override;

private:
    int fd_;
    SgIoCall call_;
};

// Opens a node read-write, non-blocking (a CD-ROM unit without a disc still opens,
// and an sg node held exclusively elsewhere fails at once instead of waiting),
// close-on-exec. Nothing, with `error` set, when it cannot be opened:
// AccessDenied (EACCES, EPERM), NoDevice (ENOENT, ENXIO, ENODEV), else GeneralFailure.
std::unique_ptr<SgDevice> OpenSgNode(const std::filesystem::path& node, PassThroughError* error);

// The pass-through for real devices: resolves the port key through the node table
// the enumeration keeps, then opens the node. Any thread.
class LinuxScsiPassThrough final : public ScsiPassThrough {
public:
    explicit LinuxScsiPassThrough(std::shared_ptr<const ScsiNodeTable> nodes);

    // NoDevice for a key that is malformed or not registered.
    std::unique_ptr<ScsiDevice> Open(const QString& devicePath, PassThroughError* error) override;

private:
    std::shared_ptr<const ScsiNodeTable> nodes_;
};

} // namespace zelpro::platform::linux_os

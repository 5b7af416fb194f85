#include "platform/linux/sg_pass_through.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zelpro::platform::linux_os {

namespace {

// Host and driver codes of a completed SG_IO (Linux SCSI midlayer values).
constexpr uint16_t kDidNoConnect = 0x01;
constexpr uint16_t kDidTimeOut = 0x03;
constexpr uint16_t kDidBadTarget = 0x04;
constexpr uint16_t kDriverTimeout = 0x06;
constexpr uint16_t kDriverSense = 0x08;
constexpr uint16_t kDriverCodeMask = 0x0F; // the high bits are retry suggestions
constexpr uint8_t kCheckCondition = 0x02;

// The sg driver reads a time-out of UINT_MAX ms as "never".
constexpr uint64_t kLongestTimeoutMs = UINT_MAX - 1;

enum class StatusSource { Host, Driver };

struct FailureKind {
    StatusSource source;
    uint16_t code;
    PassThroughError error;
};

// How a completed command that did not succeed is reported; a CHECK CONDITION
// that came through cleanly is a refusal, any other failure a general failure.
constexpr std::array kFailureKinds{
    FailureKind{StatusSource::Host, kDidTimeOut, PassThroughError::Timeout},
    FailureKind{StatusSource::Host, kDidNoConnect, PassThroughError::NoDevice},
    FailureKind{StatusSource::Host, kDidBadTarget, PassThroughError::NoDevice},
    FailureKind{StatusSource::Driver, kDriverTimeout, PassThroughError::Timeout},
};

struct ErrnoKind {
    int number;
    PassThroughError error;
};

constexpr std::array kOpenErrors{
    ErrnoKind{EACCES, PassThroughError::AccessDenied},
    ErrnoKind{EPERM, PassThroughError::AccessDenied},
    ErrnoKind{ENOENT, PassThroughError::NoDevice},
    ErrnoKind{ENXIO, PassThroughError::NoDevice},
    ErrnoKind{ENODEV, PassThroughError::NoDevice},
};

// EPERM here is the kernel's command filter turning away a caller without
// CAP_SYS_RAWIO: retrying cannot help, so it must not look like a general failure.
constexpr std::array kIoctlErrors{
    ErrnoKind{ENODEV, PassThroughError::NoDevice},
    ErrnoKind{ENXIO, PassThroughError::NoDevice},
    ErrnoKind{EPERM, PassThroughError::AccessDenied},
    ErrnoKind{EACCES, PassThroughError::AccessDenied},
};

template <size_t N>
PassThroughError ErrorForErrno(const std::array<ErrnoKind, N>& table, int number)
{
    const auto found = std::ranges::find(table, number, &ErrnoKind::number);
    return found != table.end() ? found->error : PassThroughError::GeneralFailure;
}

PassThroughError ErrorForStatus(const sg_io_hdr_t& header)
{
    for (const FailureKind& kind : kFailureKinds) {
        const uint16_t code = kind.source == StatusSource::Host ? header.host_status
                                                                : (header.driver_status & kDriverCodeMask);
        if (code == kind.code)
            return kind.error;
    }
    // A device of another maker answers a vendor command this way: sending it
    // again cannot help, so it must not look like a failure worth retrying.
    const uint16_t driverCode = header.driver_status & kDriverCodeMask;
    if (header.status == kCheckCondition && header.host_status == 0 && (driverCode == 0 || driverCode == kDriverSense))
        return PassThroughError::Refused;
    return PassThroughError::GeneralFailure;
}

int IssueSgIo(int fd, sg_io_hdr_t& header)
{
    return ::ioctl(fd, SG_IO, &header) == 0 ? 0 : errno;
}

PassThroughResult Failure(PassThroughError error)
{
    return PassThroughResult{false, 0, error};
}

} // namespace

sg_io_hdr_t ToSgHeader(const PassThroughRequest& request, PassThroughBuffer buffer)
{
    static constexpr std::array kSgDirections{SG_DXFER_NONE, SG_DXFER_FROM_DEV, SG_DXFER_TO_DEV};

    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = kSgDirections[static_cast<size_t>(request.direction)];
    header.cmd_len = request.cdbLength;
    header.cmdp = buffer.data() + pt::kCdb;
    header.dxfer_len = request.dataLength;
    header.dxferp = request.dataLength > 0 ? buffer.data() + kPassThroughDataOffset : nullptr;
    header.mx_sb_len = request.senseLength;
    header.sbp = request.senseLength > 0 ? buffer.data() + pt::kSense : nullptr;
    header.timeout = static_cast<unsigned>(std::min(uint64_t{request.timeoutSeconds} * 1000, kLongestTimeoutMs));
    return header;
}

PassThroughResult FromSgHeader(const sg_io_hdr_t& header, PassThroughBuffer buffer, uint32_t outputLength)
{
    buffer[pt::kScsiStatus] = header.status;
    const bool good = header.status == 0 && header.host_status == 0 && header.driver_status == 0;
    if (!good)
        return Failure(ErrorForStatus(header));

    uint64_t returned = kPassThroughDataOffset;
    if (header.dxfer_direction == SG_DXFER_FROM_DEV) {
        const int64_t resid = std::clamp<int64_t>(header.resid, 0, header.dxfer_len);
        returned += header.dxfer_len - resid;
    }
    return PassThroughResult{true, static_cast<uint32_t>(std::min<uint64_t>(returned, outputLength)),
                             PassThroughError::None};
}

SgDevice::SgDevice(int fd, SgIoCall call)
    : fd_(fd)
    , call_(call ? std::move(call) : SgIoCall(IssueSgIo))
{
}

SgDevice::~SgDevice()
{
    ::close(fd_);
}

PassThroughResult SgDevice::Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength)
{
    const auto request = DecodePassThroughRequest(buffer, inputLength, outputLength);
    if (!request)
        return Failure(PassThroughError::Rejected);

    sg_io_hdr_t header = ToSgHeader(*request, buffer);
    // An interrupted SG_IO on an sg node may already have reached the device; sending
    // it again is what the engine's own retries do with a failed command.
    int error = 0;
    do {
        error = call_(fd_, header);
    } while (error == EINTR);
    if (error != 0)
        return Failure(ErrorForErrno(kIoctlErrors, error));
    return FromSgHeader(header, buffer, outputLength);
}

std::unique_ptr<SgDevice> OpenSgNode(const std::filesystem::path& node, PassThroughError* error)
{
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int openErrno = errno;
    if (error)
        *error = fd >= 0 ? PassThroughError::None : ErrorForErrno(kOpenErrors, openErrno);
    return fd >= 0 ? std::make_unique<SgDevice>(fd) : nullptr;
}

LinuxScsiPassThrough::LinuxScsiPassThrough(std::shared_ptr<const ScsiNodeTable> nodes)
    : nodes_(std::move(nodes))
{
}

std::unique_ptr<ScsiDevice> LinuxScsiPassThrough::Open(const QString& devicePath, PassThroughError* error)
{
    const auto node = nodes_->Resolve(devicePath);
    if (!node) {
        if (error)
            *error = PassThroughError::NoDevice;
        return nullptr;
    }
    return OpenSgNode(*node, error);
}

} // namespace zelpro::platform::linux_os

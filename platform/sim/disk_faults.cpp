/*
 * Maps addresses of a simulated disk, as it reports them, onto its stored image, and inverts the
 * faulty bit on reads. The constructor fixes both sizes and where the flipped byte lands. Read and
 * Write both walk their range through ForEachPiece, which splits the range wherever it wraps past
 * the stored size.
 */
#include "platform/sim/disk_faults.h"

#include "platform/fd_io.h"

#include <algorithm>

namespace zelpro::platform::sim {

DiskFaultMap::DiskFaultMap(uint64_t storedBytes, const SimFaults& faults)
    : storedBytes_(storedBytes),
      // A disk without a medium reports none, whatever it claims.
      reportedBytes_(storedBytes == 0 ? 0 : std::max(storedBytes, faults.fakeCapacityBytes))
{
    // Only a flip address inside the reported size counts, and it lands modulo the stored size:
    // stored 1000 and flip at 2500 give stored byte 500. An empty disk reports 0, so no address
    // passes and nothing divides by zero.
    if (faults.flipBitAtByte < reportedBytes_)
        flippedByte_ = faults.flipBitAtByte % storedBytes_;
}

template <typename Io>
bool DiskFaultMap::ForEachPiece(uint64_t offset, size_t length, Io io) const
{
    // Written as a subtraction so that offset + length cannot overflow.
    if (offset > reportedBytes_ || length > reportedBytes_ - offset)
        return false;
    size_t done = 0;
    while (done < length) {
        const uint64_t stored = (offset + done) % storedBytes_;
        // Each piece stops at the end of the stored image. With stored 1000, offset 900 and length
        // 300, the pieces are 100 bytes at 900, then 200 bytes at 0.
        const size_t count = size_t(std::min<uint64_t>(length - done, storedBytes_ - stored));
        if (!io(stored, done, count))
            return false;
        done += count;
    }
    return true;
}

bool DiskFaultMap::Read(int fd, uint64_t offset, uint8_t* out, size_t length) const
{
    return ForEachPiece(offset, length, [&](uint64_t stored, size_t done, size_t count) {
        if (ReadFully(fd, stored, std::span<uint8_t>(out + done, count)) != StorageError::None)
            return false;
        // The flip applies only when the flipped stored byte lies inside this piece, and only to
        // the copy returned. The stored byte stays as written.
        if (flippedByte_ && *flippedByte_ >= stored && *flippedByte_ - stored < count)
            out[done + (*flippedByte_ - stored)] ^= 0x01;
        return true;
    });
}

bool DiskFaultMap::Write(int fd, uint64_t offset, const uint8_t* data, size_t length) const
{
    return ForEachPiece(offset, length, [&](uint64_t stored, size_t done, size_t count) {
        return WriteFully(fd, stored, std::span<const uint8_t>(data + done, count)) == StorageError::None;
    });
}

} // namespace zelpro::platform::sim

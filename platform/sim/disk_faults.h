#pragma once
// A simulated disk's faults, in the one place every path to the disk goes
// through: the chip's block commands call it directly, and the disk server
// (disk_server.h) serves each disk as a file through it to the disk handles,
// the partition and format commands and the loop devices under mounted volumes.
//
// A fake capacity makes the disk as large as it says, while it holds only its
// stored size: an address past that lands on the address modulo the stored size,
// as on counterfeit drives, so a write there overwrites what lies at that place
// and a read returns what it holds. A flipped bit is a bad cell: every read that
// covers the place the disk address `flip_bit_at` lands on returns bit 0 of that
// byte inverted; writes store what they are given.

#include "platform/sim/sim_farm.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelpro::platform::sim {

class DiskFaultMap {
public:
    DiskFaultMap() = default;
    DiskFaultMap(uint64_t storedBytes, const SimFaults& faults);

    // What the disk says it holds, and what it really holds.
    uint64_t ReportedBytes() const { return reportedBytes_; }
    uint64_t StoredBytes() const { return storedBytes_; }

    // Bytes [offset, offset + length) of the disk as reported, from or to the
    // stored image on `fd`. False past the reported size or on an I/O error (a
    // write may then be partly done).
    bool Read(int fd, uint64_t offset, uint8_t* out, size_t length) const;
    bool Write(int fd, uint64_t offset, const uint8_t* data, size_t length) const;

private:
    // Calls io(storedOffset, done, count) for each piece of the range, in order.
    template <typename Io>
    bool ForEachPiece(uint64_t offset, size_t length, Io io) const;

    uint64_t storedBytes_ = 0;
    uint64_t reportedBytes_ = 0;
    std::optional<uint64_t> flippedByte_; // in the stored image
};

} // namespace zelpro::platform::sim

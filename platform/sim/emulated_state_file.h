#pragma once
// A file of an emulated device's state (SPI flash, device memory, card areas),
// read and written in place with pread/pwrite so that nothing of it has to be held
// in memory and real tools see every change at once. Not thread-safe: the owning
// chip serialises every call.

#include <QString>

#include <cstdint>
#include <span>

namespace zelpro::platform::sim {

class StateFile {
public:
    StateFile() = default;
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // Opens the file for reading and writing, creating it empty when absent. False
    // with `error` set when it cannot be opened.
    bool Open(const QString& path, QString* error);
    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Size() const;

    // Bytes past the end of the file read as zero (a file grows only where written).
    bool Read(uint64_t offset, std::span<uint8_t> out) const;
    bool Write(uint64_t offset, std::span<const uint8_t> data);
    // Makes [from, to) hold `value`, writing only the pieces that hold something else.
    bool Fill(uint64_t from, uint64_t to, uint8_t value);
    // Cuts or extends the file; an extension reads as zero and takes no disk space.
    bool Resize(uint64_t size);

private:
    int fd_ = -1;
};

} // namespace zelpro::platform::sim

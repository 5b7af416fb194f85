/*
 * Keeps one file descriptor open on a state file and does every access at an explicit offset with
 * pread and pwrite, so no call depends on a shared file position. Read and Write loop until the
 * whole span is handled, retrying after EINTR. Fill is built on both so that it can skip pieces
 * that already hold the wanted byte. The other calls use the descriptor that Open stores, and the
 * destructor closes it.
 */
#include "platform/sim/emulated_state_file.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zelpro::platform::sim {
namespace {
// Largest buffer Fill compares and writes at one time (64 KiB), so a fill of any length uses
// bounded memory.
constexpr size_t kFillChunk = 64 * 1024;
}

StateFile::~StateFile()
{
    // Only a descriptor that Open stored is closed; without a successful Open, fd_ stays -1.
    if (fd_ >= 0)
        close(fd_);
}

bool StateFile::Open(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_CREAT with mode 0644 turns a missing file into an empty one instead of an error; O_CLOEXEC
    // keeps the descriptor out of child processes.
    fd_ = open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

uint64_t StateFile::Size() const
{
    struct stat info {};
    return fstat(fd_, &info) == 0 ? uint64_t(info.st_size) : 0;
}

bool StateFile::Read(uint64_t offset, std::span<uint8_t> out) const
{
    size_t done = 0;
    while (done < out.size()) {
        // pread may return fewer bytes than asked, so the loop resumes at offset + done until the
        // span is full.
        const ssize_t got = pread(fd_, out.data() + done, out.size() - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0) { // end of file
            // The rest of the span is zeroed, so a read wholly past the end yields all zeros and
            // still succeeds.
            std::fill(out.begin() + done, out.end(), uint8_t(0));
            return true;
        }
        done += size_t(got);
    }
    return true;
}

bool StateFile::Write(uint64_t offset, std::span<const uint8_t> data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = pwrite(fd_, data.data() + done, data.size() - done, off_t(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        // A write of zero bytes would loop forever, so it counts as a failure just like an error.
        if (put <= 0)
            return false;
        done += size_t(put);
    }
    return true;
}

bool StateFile::Fill(uint64_t from, uint64_t to, uint8_t value)
{
    if (to <= from)
        return true;
    // Example: Fill(0, 100000, 0xFF) builds a 65536-byte buffer; the loop handles 65536 bytes at
    // 0, then 34464 at 65536.
    const std::vector<uint8_t> filled(size_t(std::min<uint64_t>(kFillChunk, to - from)), value);
    std::vector<uint8_t> current(filled.size());
    for (uint64_t at = from; at < to; at += filled.size()) {
        const size_t piece = size_t(std::min<uint64_t>(filled.size(), to - at));
        const std::span<uint8_t> stored = std::span(current).first(piece);
        if (!Read(at, stored))
            return false;
        // Because past-end bytes read as zero, filling beyond the end with 0 writes nothing and
        // does not extend the file.
        if (std::equal(stored.begin(), stored.end(), filled.begin()))
            continue; // nothing to change: no write, no new blocks
        if (!Write(at, std::span(filled).first(piece)))
            return false;
    }
    return true;
}

bool StateFile::Resize(uint64_t size)
{
    return ftruncate(fd_, off_t(size)) == 0;
}

} // namespace zelpro::platform::sim

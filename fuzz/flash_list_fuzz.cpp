// Feeds arbitrary bytes to the flash-list readers. The first five bytes are the
// flash's answer (three JEDEC id bytes, two short-id bytes); the rest serves as
// both the status list and the feature list. Whatever the lists hold, the facts
// must stay within the ranges the programming code relies on.

#include "engine/device/flash_list.h"

#include <QBuffer>
#include <QByteArray>

#include <cstdio>
#include <cstdlib>

namespace {

void Require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "flash_list_fuzz: %s\n", what);
        std::abort();
    }
}

constexpr size_t kIdBytes = 5;

void CheckFacts(const zelpro::SpiFlashFacts& facts)
{
    Require(facts.chunk >= 1 && facts.chunk <= zelpro::kMaxSpiChunk, "chunk out of range");
    Require(facts.blockSize >= 1024 && facts.blockSize <= zelpro::kMaxSpiBlockSize && facts.blockSize % 1024 == 0,
            "block size out of range");
    const int32_t expectedOffset = facts.blockSize > zelpro::kLargeSpiBlockSize ? 0 : zelpro::kDefaultIsoFlashOffset;
    Require(facts.isoFlashOffset == expectedOffset, "ISO offset does not follow the block size");
}

zelpro::SpiFlashFacts FactsFrom(const QByteArray& list, const QString& part)
{
    QBuffer buffer;
    buffer.setData(list);
    buffer.open(QIODevice::ReadOnly);
    return zelpro::ReadFlashPartFacts(buffer, part);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kIdBytes)
        return 0;
    const uint32_t jedecId = data[0] | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16;
    const uint32_t shortId = data[3] | uint32_t(data[4]) << 8;
    const QByteArray list(reinterpret_cast<const char*>(data + kIdBytes), qsizetype(size - kIdBytes));

    QBuffer statusList;
    statusList.setData(list);
    statusList.open(QIODevice::ReadOnly);
    const QString part = zelpro::FindFlashPartName(statusList, jedecId, shortId);
    Require(part == part.trimmed() && !part.contains(u','), "a part name is untrimmed or spans fields");
    Require(part.size() <= zelpro::kMaxListLineLength, "a part name is longer than a list line");
    CheckFacts(FactsFrom(list, part));

    // Reach the feature reader without needing a status match: the first line's own name.
    const qsizetype lineEnd = list.indexOf('\n');
    const QString firstLine = QString::fromLatin1(list.left(lineEnd < 0 ? list.size() : lineEnd));
    const QString firstName = zelpro::GetCommaField(2, firstLine).trimmed();
    CheckFacts(FactsFrom(list, firstName));
    for (int field = 0; field <= 16; ++field)
        zelpro::ParseNumberText(zelpro::GetCommaField(field, firstLine));
    return 0;
}

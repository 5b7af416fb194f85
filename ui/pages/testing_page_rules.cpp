/*
 * Rules behind the Testing page's controls: which serial texts are accepted, the test-size labels,
 * the CD-ROM partition size read from a run image, whether an ISO fits it, and how the thread
 * choice maps to a thread count.
 */
#include "ui/pages/testing_page_rules.h"

#include <algorithm>

namespace zelpro {

bool IsAcceptableSerial(const QString& text, bool numbersOnly, bool hex)
{
    if (text.size() > kMaxSerialEditLength)
        return false;
    if (!numbersOnly)
        return true;
    return std::all_of(text.begin(), text.end(), [hex](QChar c) {
        const char16_t u = c.unicode();
        const bool decimal = u >= '0' && u <= '9';
        return decimal || (hex && ((u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')));
    });
}

SerialStartProblem CheckSerialStart(const QString& text, bool counts, bool hex)
{
    if (text.size() > kMaxSerialEditLength)
        return SerialStartProblem::TooLong;
    if (counts && !IsAcceptableSerial(text, true, hex))
        return SerialStartProblem::NotANumber;
    return SerialStartProblem::None;
}

QString TestSizeText(int32_t kilobytes)
{
    // Sizes from 1024 K up are shown in whole megabytes, rounded down: 1536 gives "1 M".
    return kilobytes < 1024 ? QStringLiteral("%1 K").arg(kilobytes) : QStringLiteral("%1 M").arg(kilobytes / 1024);
}

QStringList TestSizeItems()
{
    QStringList items;
    for (int32_t size : kTestBufferSizesKb)
        items << TestSizeText(size);
    return items;
}

int64_t CdromPartitionSectors(ChipFamilyTag family, const RunImage& image)
{
    if (family == kChipFamilyQrt1) {
        const uint32_t word = image.parameterBlock[1]; // base+83
        // The word's four bytes are reversed, one is added, and the sum is read as signed.
        const uint32_t reversed = (word >> 24) | ((word >> 8) & 0xFF00) | ((word << 8) & 0xFF0000) | (word << 24);
        return int64_t(int32_t(reversed + 1u));
    }
    if (family == kChipFamily2208) {
        const uint32_t word = image.base2Word.value_or(0);
        // The word's upper two bytes are taken low byte first: 0x01020000 gives 0x0201 + 1 = 514.
        // A missing word gives 1.
        return int64_t((((word >> 16) & 0xFF) << 8) | ((word >> 24) & 0xFF)) + 1;
    }
    return 0;
}

bool IsoFits(uint64_t isoBytes, int64_t sectors)
{
    if (sectors <= 0)
        return isoBytes == 0;
    return isoBytes <= uint64_t(sectors) * 2048u;
}

int32_t RunThreadCount(int threadSelection, size_t runSetSize)
{
    const int64_t chosen = int64_t(threadSelection) + 1;
    // The selection is a zero-based index: selection 3 over two ports gives 2 threads.
    return int32_t(chosen < int64_t(runSetSize) ? chosen : int64_t(runSetSize));
}

int ThreadChoiceSelection(int portCount, int32_t threadNumber)
{
    if (portCount <= 0)
        return -1;
    // A thread number of 0 wraps to the largest unsigned value, so the last entry is chosen: with
    // 4 ports it is 3.
    return int(std::min(uint32_t(portCount - 1), uint32_t(threadNumber) - 1u));
}

} // namespace zelpro

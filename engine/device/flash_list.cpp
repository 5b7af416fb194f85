#include "engine/device/flash_list.h"

#include "util/text.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <span>

namespace zelpro {

namespace {

// Field numbers of the two list files, counted from 1.
constexpr int kNameField = 2;
// Status list: id bytes in the order the flash returns them (first byte in bits 0-7).
constexpr std::array kJedecIdFields{3, 4, 5};
constexpr std::array kShortIdFields{7, 8};
// An empty short id in the status list stands for a flash that answers all ones.
constexpr uint32_t kBlankShortId = 0xFFFF;
// Feature list.
constexpr int kChunkField = 4;
constexpr int kBlockKiBField = 5;
constexpr int kFirstOpcodeField = 6;

// Room for the line break as well, so that a line of exactly the longest length
// still arrives in one piece.
constexpr qint64 kLineReadLimit = kMaxListLineLength + 2;

// The list number in text; nothing when a digit is bad or there are too many of
// them. Text without digits is 0, as an empty field means no value.
std::optional<int32_t> ConvertNumberText(const QString& text)
{
    QString number = text.trimmed();
    const qsizetype comment = number.indexOf(u'/');
    if (comment >= 0)
        number.truncate(comment);
    number.remove(u' ');
    number = number.toLower();
    try {
        if (number.endsWith(u'h')) {
            number.chop(1);
            return HexStringToInt(number);
        }
        number.replace(u'x', u'0');
        return BinaryStringToInt(number);
    } catch (const ConversionError&) {
        return std::nullopt;
    }
}

// One line of "ANSI" text without its line break; an overlong line comes back
// empty so that it never matches. False at the end of the input.
bool ReadListLine(QIODevice& in, QString& line)
{
    QByteArray bytes = in.readLine(kLineReadLimit);
    if (bytes.isEmpty())
        return false;
    const bool overlong = !bytes.endsWith('\n') && !in.atEnd();
    // Read past the rest of an overlong line without keeping it.
    for (QByteArray rest = bytes; !rest.endsWith('\n') && !in.atEnd();) {
        rest = in.readLine(kLineReadLimit);
        if (rest.isEmpty())
            break;
    }
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    if (overlong || bytes.size() > kMaxListLineLength)
        line.clear();
    else
        line = AnsiToWide(bytes.toStdString());
    return true;
}

// Leading decimal number with an optional sign; 0 when there is none, and
// values beyond 32 bits saturate.
int32_t LeadingDecimalValue(const QString& text)
{
    qsizetype i = 0;
    const bool negative = i < text.size() && text[i] == u'-';
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        ++i;
    int64_t value = 0;
    for (; i < text.size() && IsDecimalDigit(text[i]); ++i)
        value = std::min<int64_t>(value * 10 + (text[i].unicode() - u'0'), int64_t(INT32_MAX) + 1);
    return int32_t(negative ? -value : std::min<int64_t>(value, INT32_MAX));
}

// The id made of the given byte fields, first field in bits 0-7; nothing when a
// field is not a number (a header line) or holds more than a byte, which would
// spill into its neighbour.
std::optional<uint32_t> IdFromFields(const QString& line, std::span<const int> fields)
{
    uint32_t id = 0;
    int shift = 0;
    for (int field : fields) {
        const std::optional<int32_t> value = ConvertNumberText(GetCommaField(field, line));
        if (!value || *value < 0 || *value > 0xFF)
            return std::nullopt;
        id |= uint32_t(*value) << shift;
        shift += 8;
    }
    return id;
}

bool StatusLineMatches(const QString& line, uint32_t jedecId, uint32_t shortId)
{
    std::optional<uint32_t> listedShortId = IdFromFields(line, kShortIdFields);
    if (listedShortId == 0u)
        listedShortId = kBlankShortId;
    return IdFromFields(line, kJedecIdFields) == jedecId && listedShortId == shortId;
}

void ApplyFeatureLine(const QString& line, SpiFlashFacts& facts)
{
    for (size_t i = 0; i < kSpiOpcodeCount; ++i) {
        const int32_t value = ParseNumberText(GetCommaField(kFirstOpcodeField + int(i), line));
        facts.opcodes[i] = value == 0 ? kDefaultSpiOpcodes[i] : uint8_t(value & 0xFF);
    }

    const int32_t chunk = LeadingDecimalValue(GetCommaField(kChunkField, line).trimmed());
    if (chunk >= 1 && chunk <= kMaxSpiChunk)
        facts.chunk = chunk;

    const int64_t blockSize = int64_t(LeadingDecimalValue(GetCommaField(kBlockKiBField, line).trimmed())) * 1024;
    if (blockSize >= 1024 && blockSize <= kMaxSpiBlockSize) {
        facts.blockSize = int32_t(blockSize);
        facts.isoFlashOffset = facts.blockSize > kLargeSpiBlockSize ? 0 : kDefaultIsoFlashOffset;
    }
}

bool OpenList(QFile& file)
{
    // An empty name is a list that was never configured, not a reason for a warning.
    return !file.fileName().isEmpty() && file.open(QIODevice::ReadOnly);
}

} // namespace

int32_t ParseNumberText(const QString& text)
{
    return ConvertNumberText(text).value_or(0);
}

QString GetCommaField(int n, const QString& line)
{
    if (n < 1)
        return {};
    qsizetype start = 0;
    for (int i = 1; i < n; ++i) {
        const qsizetype comma = line.indexOf(u',', start);
        if (comma < 0)
            return {};
        start = comma + 1;
    }
    const qsizetype end = line.indexOf(u',', start);
    return line.mid(start, end < 0 ? -1 : end - start);
}

QString FindFlashPartName(QIODevice& statusList, uint32_t jedecId, uint32_t shortId)
{
    QString line;
    while (ReadListLine(statusList, line)) {
        const QString name = GetCommaField(kNameField, line).trimmed();
        if (!name.isEmpty() && StatusLineMatches(line, jedecId, shortId))
            return name;
    }
    return {};
}

SpiFlashFacts ReadFlashPartFacts(QIODevice& featureList, const QString& partName)
{
    SpiFlashFacts facts;
    if (partName.isEmpty())
        return facts;
    QString line;
    while (ReadListLine(featureList, line)) {
        if (GetCommaField(kNameField, line).trimmed() == partName) {
            ApplyFeatureLine(line, facts);
            break;
        }
    }
    return facts;
}

FlashListResult LookupFlashList(const QString& statusListPath, const QString& featureListPath, uint32_t jedecId,
                                uint32_t shortId)
{
    FlashListResult result;
    QFile statusList(statusListPath);
    if (!OpenList(statusList)) {
        result.outcome = FlashListOutcome::StatusListUnreadable;
        return result;
    }
    result.partName = FindFlashPartName(statusList, jedecId, shortId);
    if (result.partName.isEmpty()) {
        result.outcome = FlashListOutcome::PartNotListed;
        return result;
    }
    QFile featureList(featureListPath);
    if (!OpenList(featureList)) {
        result.outcome = FlashListOutcome::FeatureListUnreadable;
        return result;
    }
    result.facts = ReadFlashPartFacts(featureList, result.partName);
    result.outcome = FlashListOutcome::Found;
    return result;
}

} // namespace zelpro

/*
 * Reads and writes the firmware image's record stream. WalkImageRecordsWhile steps through the
 * records from byte 0: it reads each type byte, decodes the body with ReadRecordBody, and after
 * the 0x80 end record uses RecogniseTail to check for padding and the vendor text. ParseImage is
 * built on this walk and sorts the records into the parameter map, the two blocks and two record
 * lists split at the first data block. BuildImageStream writes in a fixed order: list 1,
 * parameters, data block, descriptor block, list 2, then the end record and tail. StoreTailCrc
 * runs last because the CRC covers every byte before it. The hex readers turn a text form into the
 * byte stream that the walker reads.
 */
#include "image/firmware_image.h"

#include "util/crc16.h"
#include "util/settings.h"
#include "util/text.h"

#include <algorithm>
#include <array>

namespace zelpro {

namespace {

// Byte layout of the word records: address bytes, then value bytes, little-endian.
struct WordRecordLayout {
    uint8_t type;
    uint8_t addressBytes;
    uint8_t valueBytes;
};

// Only the keyless record has no address bytes; a 4-byte-value record such as 0x01 or 0x03 takes 1
// + 2 + 4 = 7 bytes and a short one 5.
constexpr std::array<WordRecordLayout, 9> kWordRecordLayouts{{
    {kRecordShort00, 2, 2},
    {kRecordLong01, 2, 4},
    {kRecordLong02, 2, 4},
    {kRecordParameter, 2, 4},
    {kRecordShort04, 2, 2},
    {kRecordShort05, 2, 2},
    {kRecordShort09, 2, 2},
    {kRecordShort0C, 2, 2},
    {kRecordKeyless, 0, 4},
}};

// Returns null for the block records, the end record and any unknown type, which ReadRecordBody
// then handles separately.
const WordRecordLayout* FindWordRecordLayout(uint8_t type)
{
    const auto it = std::find_if(kWordRecordLayouts.begin(), kWordRecordLayouts.end(),
                                 [type](const WordRecordLayout& l) { return l.type == type; });
    return it == kWordRecordLayouts.end() ? nullptr : &*it;
}

// The writer's fallback for a type it does not know: type byte and four value bytes.
const WordRecordLayout& WriterLayout(uint8_t type)
{
    const WordRecordLayout* layout = FindWordRecordLayout(type);
    // The keyless layout is in the table, so the fallback always dereferences a real entry; an
    // unknown type is written with no address bytes and four value bytes.
    return layout ? *layout : *FindWordRecordLayout(kRecordKeyless);
}

// h1, h2, then the payload length minus one, low byte first.
constexpr size_t kBlockHeaderSize = 4;
constexpr uint32_t kKeylessKey = 0xFFFFFFFF;
// 8 vendor-text bytes + 5 zero bytes + the marker + 2 CRC bytes make the 16 bytes of
// kImageTailSize.
constexpr size_t kTailZeroBytes = 5;
constexpr uint8_t kTailMarker = 0x30;

struct BlockHeaderBytes {
    uint32_t chipFamily;
    std::array<uint8_t, 2> dataBlock;
    std::array<uint8_t, 2> descriptorBlock;
};

// Families not listed here, 0 included, write zero header bytes through kDefaultBlockHeaders.
constexpr std::array<BlockHeaderBytes, 2> kBlockHeadersByFamily{{
    {uint32_t(kChipFamilyQrt1), {0x00, 0x20}, {0x43, 0x01}},
    {uint32_t(kChipFamily2208), {0x00, 0x00}, {0x03, 0x00}},
}};
constexpr BlockHeaderBytes kDefaultBlockHeaders{0, {0x00, 0x00}, {0x00, 0x00}};

const BlockHeaderBytes& BlockHeadersFor(uint32_t chipFamily)
{
    const auto it = std::find_if(kBlockHeadersByFamily.begin(), kBlockHeadersByFamily.end(),
                                 [chipFamily](const BlockHeaderBytes& h) { return h.chipFamily == chipFamily; });
    return it == kBlockHeadersByFamily.end() ? kDefaultBlockHeaders : *it;
}

uint32_t ReadLittleEndian(std::span<const uint8_t> bytes)
{
    uint32_t value = 0;
    // Reads from the last byte down, so {0x34, 0x12} gives 0x1234; an empty span gives 0, as for
    // the keyless record's address. Callers pass at most four bytes.
    for (size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

void AppendLittleEndian(uint32_t value, size_t count, std::vector<uint8_t>& out)
{
    // Writes the count lowest bytes, low byte first; a count of 0 writes nothing.
    for (size_t i = 0; i < count; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

void AppendWordRecord(uint8_t typeByte, const WordRecordLayout& layout, uint32_t key, uint32_t value,
                      std::vector<uint8_t>& out)
{
    out.push_back(typeByte);
    AppendLittleEndian(key, layout.addressBytes, out);
    AppendLittleEndian(value, layout.valueBytes, out);
}

// Reads one record after its type byte from `pos`; false when it is cut short or unknown.
bool ReadRecordBody(std::span<const uint8_t> stream, size_t& pos, ImageRecordView& record)
{
    // pos is at most the stream size here, because the walker only steps past a type byte it has
    // read.
    const size_t left = stream.size() - pos;
    if (const WordRecordLayout* layout = FindWordRecordLayout(record.type)) {
        if (left < size_t(layout->addressBytes) + layout->valueBytes)
            return false;
        record.address = uint16_t(ReadLittleEndian(stream.subspan(pos, layout->addressBytes)));
        pos += layout->addressBytes;
        record.value = ReadLittleEndian(stream.subspan(pos, layout->valueBytes));
        pos += layout->valueBytes;
        return true;
    }
    if (record.type != kRecordDataBlock && record.type != kRecordDescriptorBlock)
        return false;
    if (left < kBlockHeaderSize)
        return false;
    record.header1 = stream[pos];
    record.header2 = stream[pos + 1];
    // The field stores size − 1, so 0x0000 means 1 byte and 0xFFFF means 65536, which is
    // kMaxBlockPayload.
    record.payloadSize = size_t(ReadLittleEndian(stream.subspan(pos + 2, 2))) + 1;
    record.payloadOffset = pos + kBlockHeaderSize;
    // Comparing with the bytes left after the header, which are known to be at least four, keeps
    // the check free of overflow even for a 65536-byte payload.
    if (left - kBlockHeaderSize < record.payloadSize)
        return false;
    pos = record.payloadOffset + record.payloadSize;
    return true;
}

// After the end record: zero padding, then the vendor text, decide the layout.
void RecogniseTail(std::span<const uint8_t> stream, ImageWalkResult& result)
{
    const size_t bytesThroughEnd = result.endOffset + 1;
    const size_t padding = ImagePaddingLength(bytesThroughEnd);
    // paddedEnd is set even when no tail is recognised, so it marks where a tail after this end
    // record would end.
    result.paddedEnd = bytesThroughEnd + padding + kImageTailSize;
    const size_t left = stream.size() - bytesThroughEnd;
    // Only the padding and the 8 vendor-text bytes must be present; the zero bytes, marker and CRC
    // after them are not checked here.
    if (left < padding + kImageVendorText.size())
        return;
    const auto paddingBytes = stream.subspan(bytesThroughEnd, padding);
    if (!std::all_of(paddingBytes.begin(), paddingBytes.end(), [](uint8_t b) { return b == 0; }))
        return;
    const size_t tailOffset = bytesThroughEnd + padding;
    const auto text = stream.subspan(tailOffset, kImageVendorText.size());
    if (!std::equal(text.begin(), text.end(), kImageVendorText.begin(),
                    [](uint8_t b, char c) { return b == uint8_t(c); }))
        return;
    result.tailed = true;
    result.tailOffset = tailOffset;
}

QString BlockTooLargeText(const char* blockName, size_t size)
{
    return QStringLiteral("The %1 holds %2 bytes; one block record carries at most %3.")
        .arg(QLatin1String(blockName))
        .arg(qulonglong(size))
        .arg(qulonglong(kMaxBlockPayload));
}

// An empty block is left out: its length field cannot say 0.
bool WriteBlock(uint8_t type, const char* blockName, std::span<const uint8_t> payload,
                const std::array<uint8_t, 2>& header, std::vector<uint8_t>& out, QString* error)
{
    if (payload.empty())
        return true;
    if (payload.size() > kMaxBlockPayload) {
        if (error)
            *error = BlockTooLargeText(blockName, payload.size());
        return false;
    }
    out.push_back(type);
    out.insert(out.end(), header.begin(), header.end());
    // A payload of at most 65536 bytes gives size − 1 ≤ 0xFFFF, which fits the two bytes.
    AppendLittleEndian(uint32_t(payload.size() - 1), 2, out);
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

bool IsWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One or two hex digits; nothing for any other token ("0x1f", "-1", "1ff"). Read
// digit by digit: an image holds tens of thousands of tokens.
std::optional<uint8_t> HexTokenValue(std::string_view token)
{
    if (token.empty() || token.size() > 2)
        return std::nullopt;
    uint8_t value = 0;
    for (const char c : token) {
        const int digit = HexDigitValue(QChar::fromLatin1(c));
        if (digit < 0)
            return std::nullopt;
        // Each digit shifts in four bits: "a" gives 0x0A and "1f" gives 0x1F.
        value = uint8_t((value << 4) | digit);
    }
    return value;
}

} // namespace

uint32_t ImageRecordView::Key() const
{
    // For example, type 0x03 with address 0x0010 gives key 0x30010.
    return type == kRecordKeyless ? kKeylessKey : (uint32_t(type) << 16) | address;
}

ImageWalkResult WalkImageRecordsWhile(std::span<const uint8_t> stream,
                                      const std::function<bool(const ImageRecordView&)>& onRecord)
{
    ImageWalkResult result;
    size_t pos = 0;
    while (pos < stream.size()) {
        ImageRecordView record;
        record.offset = pos;
        // The type byte is consumed before the body is read, so ReadRecordBody starts at the first
        // byte after it.
        record.type = stream[pos++];
        // The walk ends here even when more bytes follow; those bytes only decide whether the
        // image is tailed.
        if (record.type == kRecordEnd) {
            result.ok = true;
            result.endOffset = record.offset;
            RecogniseTail(stream, result);
            return result;
        }
        // A cut-short or unknown record returns with ok and stopped both false.
        if (!ReadRecordBody(stream, pos, record))
            return result;
        if (!onRecord(record)) {
            result.stopped = true;
            return result;
        }
    }
    return result; // no end record
}

ImageWalkResult WalkImageRecords(std::span<const uint8_t> stream,
                                 const std::function<void(const ImageRecordView&)>& onRecord)
{
    return WalkImageRecordsWhile(stream, [&onRecord](const ImageRecordView& record) {
        onRecord(record);
        return true;
    });
}

size_t ImagePaddingLength(size_t bytesThroughEnd)
{
    constexpr size_t kUnit = 1024;
    // Rounds up to a whole kilobyte and adds one more when the tail would not fit. 1000 bytes
    // gives 1024 − 1000 − 16 = 8 zero bytes. 1010 bytes leaves 14, too few, so the end moves to
    // 2048 and the padding is 1022.
    size_t end = (bytesThroughEnd + kUnit - 1) / kUnit * kUnit;
    if (end - bytesThroughEnd < kImageTailSize)
        end += kUnit;
    return end - bytesThroughEnd - kImageTailSize;
}

std::vector<uint8_t> HexTokensToBytes(std::string_view text)
{
    std::vector<uint8_t> bytes;
    // The reserve assumes about three characters per byte, as in "1f ".
    bytes.reserve(text.size() / 3 + 1);
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && IsWhitespace(text[pos]))
            ++pos;
        const size_t start = pos;
        while (pos < text.size() && !IsWhitespace(text[pos]))
            ++pos;
        // Trailing whitespace or the end of the text gives an empty token, which also stops
        // reading.
        const auto value = HexTokenValue(text.substr(start, pos - start));
        if (!value)
            return bytes; // end of the text or an unreadable token
        bytes.push_back(*value);
    }
}

std::optional<std::vector<uint8_t>> HexPairsToBytes(std::string_view text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 3 + 1);
    // Holds the first digit of a pair until its partner arrives.
    std::optional<int> high;
    for (const char c : text) {
        if (IsWhitespace(c))
            continue;
        const int digit = HexDigitValue(QChar::fromLatin1(c));
        if (digit < 0)
            return std::nullopt;
        if (!high) {
            high = digit;
            continue;
        }
        // For example, '0' then 'A' gives 0x0A.
        bytes.push_back(uint8_t(*high << 4 | digit));
        high.reset();
    }
    if (high)
        return std::nullopt;
    return bytes;
}

std::optional<FirmwareImage> ParseImage(std::span<const uint8_t> stream)
{
    FirmwareImage image;
    bool afterDataBlock = false;
    const ImageWalkResult walk = WalkImageRecords(stream, [&](const ImageRecordView& record) {
        switch (record.type) {
        case kRecordParameter:
            // emplace keeps an existing entry, so a later record with the same key is dropped.
            image.parameters.emplace(record.Key(), record.value); // the first record of a key wins
            break;
        case kRecordDataBlock: {
            const auto payload = stream.subspan(record.payloadOffset, record.payloadSize);
            // Several data block records are joined in stream order into one block.
            image.dataBlock.insert(image.dataBlock.end(), payload.begin(), payload.end());
            // The flag stays set once raised, so every word record after the first data block,
            // including those after later blocks, goes to list 2.
            afterDataBlock = true;
            break;
        }
        case kRecordDescriptorBlock: {
            const auto payload = stream.subspan(record.payloadOffset, record.payloadSize);
            image.descriptor.insert(image.descriptor.end(), payload.begin(), payload.end());
            break;
        }
        default:
            (afterDataBlock ? image.recordList2 : image.recordList1)
                .push_back(ImageRecord{record.type, record.Key(), record.value});
            break;
        }
    });
    if (!walk.ok)
        return std::nullopt;
    if (walk.tailed) {
        const auto family = image.parameters.find(ParamKeyChipFamily);
        // A stored family of 0 keeps chipFamily 0, so a later write leaves the tail out.
        image.chipFamily = family != image.parameters.end() ? family->second : uint32_t(kChipFamily2208);
    }
    return image;
}

void WriteRecordList(const std::vector<ImageRecord>& records, std::vector<uint8_t>& out)
{
    for (const ImageRecord& record : records) {
        const uint8_t type = uint8_t(record.type);
        AppendWordRecord(type, WriterLayout(type), record.key, record.value, out);
    }
}

bool WriteParameters(const ParameterMap& parameters, std::vector<uint8_t>& out, QString* error)
{
    // The key's top part becomes the record type: any other type would write a
    // record of another kind (a block, the end) into the image.
    for (const auto& [key, value] : parameters) {
        // Key 0x30010 passes (0x30010 >> 16 is 3); 0x130010 would give type 0x13, a descriptor
        // block, and is refused. All keys are checked before anything is appended.
        if (key >> 16 != kRecordParameter) {
            if (error)
                *error = QStringLiteral("The parameter key 0x%1 is not a parameter record's key (0x3xxxx).")
                             .arg(key, 0, 16);
            return false;
        }
    }
    // The two address bytes take the key's low 16 bits, so key 0x30010 writes 03 10 00 followed by
    // four value bytes.
    const WordRecordLayout& layout = WriterLayout(kRecordParameter);
    for (const auto& [key, value] : parameters)
        AppendWordRecord(kRecordParameter, layout, key, value, out);
    return true;
}

bool WriteDataBlock(const FirmwareImage& image, std::vector<uint8_t>& out, QString* error)
{
    return WriteBlock(kRecordDataBlock, "data block", image.dataBlock,
                      BlockHeadersFor(image.chipFamily).dataBlock, out, error);
}

bool WriteDescriptorBlock(const FirmwareImage& image, std::vector<uint8_t>& out, QString* error)
{
    return WriteBlock(kRecordDescriptorBlock, "descriptor block", image.descriptor,
                      BlockHeadersFor(image.chipFamily).descriptorBlock, out, error);
}

void AppendEndAndTail(uint32_t chipFamily, std::vector<uint8_t>& out)
{
    out.push_back(kRecordEnd);
    if (chipFamily == 0)
        return;
    // out.size() counts the end byte here, just as bytesThroughEnd does in RecogniseTail, so a
    // reread stream finds its tail at tailOffset.
    out.insert(out.end(), ImagePaddingLength(out.size()), 0);
    out.insert(out.end(), kImageVendorText.begin(), kImageVendorText.end());
    out.insert(out.end(), kTailZeroBytes, 0);
    out.push_back(kTailMarker);
    // The placeholders bring the stream to a whole number of kilobytes before StoreTailCrc
    // overwrites them.
    out.insert(out.end(), 2, 0); // the CRC, filled below
    StoreTailCrc(out);
}

std::optional<std::vector<uint8_t>> BuildImageStream(const FirmwareImage& image, QString* error)
{
    std::vector<uint8_t> out;
    WriteRecordList(image.recordList1, out);
    // A failing step stops the later ones; the partly written out is discarded with the nullopt.
    if (!WriteParameters(image.parameters, out, error) || !WriteDataBlock(image, out, error) ||
        !WriteDescriptorBlock(image, out, error))
        return std::nullopt;
    WriteRecordList(image.recordList2, out);
    AppendEndAndTail(image.chipFamily, out);
    return out;
}

void StoreTailCrc(std::span<uint8_t> stream)
{
    if (stream.size() < 2)
        return;
    const size_t covered = stream.size() - 2;
    // The two covered-byte slots are the tail's last two bytes; the CRC goes high byte first into
    // them.
    const uint16_t crc = CalcCrc16(stream.data(), covered);
    stream[covered] = uint8_t(crc >> 8);
    stream[covered + 1] = uint8_t(crc & 0xFF);
}

int CompareVendorText(const std::string& bytes)
{
    // std::string::compare returns 0 only when the length and every byte match the vendor text.
    return bytes.compare(kImageVendorText);
}

} // namespace zelpro

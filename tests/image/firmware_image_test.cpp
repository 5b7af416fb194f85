/*
 * Checks the firmware image code at four levels: the two hex-text readers, ParseImage, the stream
 * writer (Build and BuildImageStream), and the tail of padding and vendor text that follows the
 * end record. Fixture streams are written as hex tokens, which Hex turns into bytes. A test then
 * checks the image ParseImage gives, the text HexOf gives for Build's output, or the records
 * WalkImageRecords reports with their offsets, types, keys and payloads. Resave chains a parse and
 * a build, so a case states only the stream it loads and the stream it expects back. SampleImage,
 * Build and HexOf come from the shared test support header.
 */
#include "image/firmware_image.h"

#include "image_test_support.h"
#include "util/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace zelpro;

namespace {

using namespace zelpro::test;

// Plain integer copies of the chip family constants, so they fit in uint32_t case tables and
// compare directly with FirmwareImage::chipFamily.
constexpr uint32_t kQrt1 = uint32_t(kChipFamilyQrt1);
constexpr uint32_t k2208 = uint32_t(kChipFamily2208);

// The lenient reader: it stops at the first bad token and returns what it read so far, so a bad
// token inside a fixture shows up as a cut stream in ParseImage.
Bytes Hex(std::string_view text)
{
    return HexTokensToBytes(text);
}

// Load followed by save, both in the old layout unless the stream is tailed.
std::string Resave(std::string_view text)
{
    // If the parse fails, the EXPECT records it and the returned text "parse failed" also fails
    // the caller's comparison, so an empty optional is never dereferenced.
    const auto image = ParseImage(Hex(text));
    EXPECT_TRUE(image.has_value()) << text;
    return image ? HexOf(Build(*image)) : std::string("parse failed");
}

} // namespace

TEST(HexTokensToBytes, ReadsOneOrTwoHexDigitsPerToken)
{
    // A token of one digit gives its own value ("0" gives 0x00, "b" gives 0x0B), and \v and \f
    // count as blanks just like space, tab, CR and LF.
    struct Case { const char* text; Bytes bytes; } cases[] = {
        {"", {}},
        {"80", {0x80}},
        {"80 ", {0x80}},
        {" \t0A\r\nb  7\v\f", {0x0A, 0x0B, 0x07}},
        {"ff FF 00 0", {0xFF, 0xFF, 0x00, 0x00}},
        // Reading stops before the first token that is not one or two hex digits.
        {"01 0x1f 02", {0x01}},
        {"01 -1 02", {0x01}},
        {"01 1ff 02", {0x01}},
        {"01 001 02", {0x01}},
        {"01 1g 02", {0x01}},
        {"01,02", {}},
    };
    // The text is quoted in the message so that leading and trailing blanks stay visible.
    for (const auto& c : cases)
        EXPECT_EQ(Hex(c.text), c.bytes) << '"' << c.text << '"';
}

// Every byte after a digit, in every position: only 0-9, A-F and a-f are digits
// (not the Latin-1 superscripts or other digits), and the value is the same in
// either case.
TEST(HexTokensToBytes, TakesOnlyAsciiHexDigitsOfEitherCase)
{
    // Indexes 0 to 15 are the values of 0-9 and a-f; the upper-case letters sit at 16 to 21, so
    // their value is the index minus 6, for example 'C' at 18 gives 12.
    const std::string hexDigits = "0123456789abcdefABCDEF";
    // All 256 byte values are tried, including NUL and the bytes above 0x7F, so a reader that took
    // locale or Unicode digits would fail here.
    for (int code = 0; code < 256; ++code) {
        const char c = char(code);
        // A blank would split the token and change the expected bytes, so blanks are left to the
        // other tests.
        if (std::string_view(" \t\n\r\v\f").find(c) != std::string_view::npos)
            continue; // a blank ends the token
        const size_t at = hexDigits.find(c);
        const bool digit = at != std::string::npos;
        const int value = digit ? int(at < 16 ? at : at - 6) : -1;
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << code);
        // The byte is tried in three places: as a second digit, as a first digit, and alone. For
        // 'e' (value 14) these give 0x7E, 0xE7 and 0x0E; any non-digit leaves only the 0x01 read
        // before it.
        EXPECT_EQ(Hex(std::string("01 7") + c + " 02"), digit ? Bytes({0x01, uint8_t(0x70 | value), 0x02}) : Bytes{0x01});
        EXPECT_EQ(Hex(std::string("01 ") + c + "7 02"), digit ? Bytes({0x01, uint8_t(value << 4 | 7), 0x02}) : Bytes{0x01});
        EXPECT_EQ(Hex(std::string("01 ") + c + " 02"), digit ? Bytes({0x01, uint8_t(value), 0x02}) : Bytes{0x01});
    }
}

// The production image's text: digits two at a time, blanks anywhere; a digit left
// over or any other character refuses the whole text.
TEST(HexPairsToBytes, ReadsDigitPairsHoweverSpaced)
{
    // Unlike the token reader, this one gives nullopt rather than a prefix. The digit count must
    // be even, and blanks may fall even inside a pair, as in "0\r\nA", which gives 0x0A. A control
    // character such as 0x1A refuses the text.
    struct Case { const char* text; std::optional<Bytes> bytes; } cases[] = {
        {"", Bytes{}},
        {" \r\n", Bytes{}},
        {"0A0b 13", Bytes{0x0A, 0x0B, 0x13}},
        {"0a 0b 13 ", Bytes{0x0A, 0x0B, 0x13}},
        {"0\r\nA\t0 b13", Bytes{0x0A, 0x0B, 0x13}},
        {"ffFF00", Bytes{0xFF, 0xFF, 0x00}},
        {"0A0b 1", std::nullopt},
        {"0A 0b 13 8", std::nullopt},
        {"0A 0g 13", std::nullopt},
        {"0x1f", std::nullopt},
        {"01,02", std::nullopt},
        {"80 \x1a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexPairsToBytes(c.text), c.bytes) << '"' << c.text << '"';
}

// Several cases fail only because the token reader stops early: "04 0x1f ..." yields just 0x04,
// which leaves a cut short record, and "080" yields no bytes. In "block shorter than its length"
// the length 0x0005 asks for six payload bytes, but only four follow the header; 0xFFFF in the
// next case asks for 65536.
TEST(ParseImage, FailsOnBrokenStreams)
{
    struct Case { const char* name; const char* text; } cases[] = {
        {"empty text", ""},
        {"blanks only", " \r\n\t"},
        {"type 0x06", "06 80"},
        {"no end record", "04 01 00 02 00"},
        {"block record ends the text", "12 00 00 00 00 aa"},
        {"keyless record ends the text", "81 01 02 03 04"},
        {"short word cut short", "04 01 00 02"},
        {"long word cut short", "01 01 00 02 03 04"},
        {"parameter cut short", "03 01 00 02 03 04"},
        {"block header cut short", "12 00 00 05"},
        {"block shorter than its length", "12 00 00 05 00 01 02 03 80"},
        {"length far beyond the stream", "13 03 00 ff ff 01 02 80"},
        {"0x prefix before the end record", "04 0x1f 00 02 00 80"},
        {"negative number before the end record", "04 01 -1 02 00 80"},
        {"three digits before the end record", "04 1ff 00 02 00 80"},
        {"end record written with three digits", "080"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseImage(Hex(c.text)).has_value()) << c.name;
}

// Bytes after the end record that do not form a tail are ignored, not parsed as records. So "80 00
// 00" still gives the default image, with chipFamily 0.
TEST(ParseImage, EndRecordAloneGivesAnEmptyOldLayoutImage)
{
    // Nothing after the end record fails the parse.
    for (const char* text : {"80", "80 ", " 80\r\n", "80 00 00", "80 zz", "80 1ff 00", "80 0x54"}) {
        const auto image = ParseImage(Hex(text));
        ASSERT_TRUE(image.has_value()) << text;
        EXPECT_EQ(*image, FirmwareImage{}) << text;
    }
}

TEST(ParseImage, KeepsEachWordRecordWithItsKey)
{
    // The key is the type in bits 16 and up over the little-endian address, so "04 34 12" gives
    // 0x041234. Types 00, 04, 05, 09 and 0C carry a two-byte value, 01 and 02 a four-byte value,
    // and 0x81 has no address and takes the key 0xFFFFFFFF.
    struct Case { const char* text; ImageRecord record; } cases[] = {
        {"00 34 12 cd ab 80", {0x00, 0x001234, 0xABCD}},
        {"04 34 12 cd ab 80", {0x04, 0x041234, 0xABCD}},
        {"05 34 12 cd ab 80", {0x05, 0x051234, 0xABCD}},
        {"09 34 12 cd ab 80", {0x09, 0x091234, 0xABCD}},
        {"0C 34 12 cd ab 80", {0x0C, 0x0C1234, 0xABCD}},
        {"01 34 12 78 56 34 12 80", {0x01, 0x011234, 0x12345678}},
        {"02 34 12 78 56 34 12 80", {0x02, 0x021234, 0x12345678}},
        {"81 78 56 34 12 80", {0x81, 0xFFFFFFFF, 0x12345678}},
    };
    for (const auto& c : cases) {
        const auto image = ParseImage(Hex(c.text));
        ASSERT_TRUE(image.has_value()) << c.text;
        // With no data block in the stream, every word record lands in list 1.
        EXPECT_EQ(image->recordList1, std::vector<ImageRecord>{c.record}) << c.text;
        EXPECT_TRUE(image->recordList2.empty() && image->parameters.empty()) << c.text;
    }
}

TEST(ParseImage, SplitsListsAtTheFirstDataBlockAndJoinsBlockPayloads)
{
    // Traced: the 0x13 descriptor block comes before the first 0x12 data block but does not split
    // the lists, so only the 0x04 record is in list 1. Both 0x03 records have key 0x30002, and the
    // map keeps the first value, 5, not 7. A length field of 00 00 carries one byte and 01 00
    // carries two, so the data payloads join as A1 then A2 A3.
    const auto image = ParseImage(Hex("04 01 00 02 00 "
                                      "03 02 00 05 00 00 00 "
                                      "13 00 00 01 00 d1 d2 "
                                      "12 00 00 00 00 a1 "
                                      "05 03 00 04 00 "
                                      "03 02 00 07 00 00 00 "
                                      "12 00 00 01 00 a2 a3 "
                                      "09 05 00 06 00 "
                                      "13 00 00 00 00 d3 "
                                      "80"));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->recordList1, (std::vector<ImageRecord>{{0x04, 0x40001, 2}}));
    EXPECT_EQ(image->recordList2, (std::vector<ImageRecord>{{0x05, 0x50003, 4}, {0x09, 0x90005, 6}}));
    EXPECT_EQ(image->parameters, (ParameterMap{{0x30002, 5}})); // the first record of a key wins
    EXPECT_EQ(image->dataBlock, (Bytes{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(image->descriptor, (Bytes{0xD1, 0xD2, 0xD3}));
    // The stream ends at the end record with no tail, so the family stays 0.
    EXPECT_EQ(image->chipFamily, 0u);
}

TEST(ImageWriter, LoadAndSaveNormaliseTheRecordOrder)
{
    // A save writes, in this order: list 1, the parameters sorted by key, the data block, the
    // descriptor block, list 2, then the end record. In the first case the short record read after
    // the data block joins list 2, so it is written after the descriptor. In the merge case, three
    // data bytes give the length field 02 00.
    struct Case { const char* name; const char* loaded; const char* saved; } cases[] = {
        {"data, short, descriptor",
         "12 00 00 00 00 a1 04 01 00 02 00 13 00 00 00 00 d1 80",
         "12 00 00 00 00 a1 13 00 00 00 00 d1 04 01 00 02 00 80"},
        {"descriptor, short, data",
         "13 00 00 00 00 d1 04 01 00 02 00 12 00 00 00 00 a1 80",
         "04 01 00 02 00 12 00 00 00 00 a1 13 00 00 00 00 d1 80"},
        {"parameters move behind list 1, sorted, first value kept",
         "03 05 00 55 00 00 00 04 01 00 02 00 03 01 00 11 00 00 00 12 00 00 00 00 a1 "
         "03 03 00 33 00 00 00 05 01 00 02 00 03 05 00 99 00 00 00 80",
         "04 01 00 02 00 03 01 00 11 00 00 00 03 03 00 33 00 00 00 03 05 00 55 00 00 00 "
         "12 00 00 00 00 a1 05 01 00 02 00 80"},
        {"blocks merge, list 2 follows the descriptor block",
         "12 00 00 00 00 a1 81 01 02 03 04 13 00 00 00 00 d1 12 00 00 01 00 a2 a3 13 00 00 00 00 d2 80",
         "12 00 00 02 00 a1 a2 a3 13 00 00 01 00 d1 d2 81 01 02 03 04 80"},
        {"old-layout block headers become 00 00",
         "12 11 22 00 00 a1 13 33 44 00 00 d1 80",
         "12 00 00 00 00 a1 13 00 00 00 00 d1 80"},
        {"an image without blocks saves without block records",
         "04 01 00 02 00 80",
         "04 01 00 02 00 80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Resave(c.loaded), c.saved) << c.name;
}

// A build of this image and a parse of the expected bytes must agree both ways. The expected text
// also shows the two parameter records in key order (0x30002, then 0x30076) and, for family 0, the
// block headers 00 00.
TEST(ImageWriter, WritesEachRecordKindByteForByte)
{
    const char* expected =
        "04 34 12 ef be 01 10 00 78 56 34 12 81 ef be ad de "
        "03 02 00 00 00 00 03 03 76 00 00 03 02 01 "
        "12 00 00 00 00 a5 13 00 00 01 00 5a 5b "
        "0c 01 00 02 00 02 03 00 0d f0 fe ca 80";
    FirmwareImage image = SampleImage(0, std::nullopt, 0, 0);
    image.dataBlock = {0xA5};
    image.descriptor = {0x5A, 0x5B};
    EXPECT_EQ(HexOf(Build(image)), expected);
    EXPECT_EQ(ParseImage(Hex(expected)), image);
}

// The header bytes depend only on the family: Qrt1 writes 00 20 and 43 01, the 2208 family writes
// 00 00 and 03 00, and every other value, known or not, writes 00 00. Only the first 13 bytes (two
// six-byte block records and the end record) are compared, since tailed families add padding and a
// tail after them.
TEST(ImageWriter, BlockHeaderBytesFollowTheChipFamily)
{
    struct Case { uint32_t chipFamily; const char* dataHeader; const char* descriptorHeader; } cases[] = {
        {kQrt1, "00 20", "43 01"},
        {k2208, "00 00", "03 00"},
        {0, "00 00", "00 00"},
        {0x12345678, "00 00", "00 00"},
    };
    for (const auto& c : cases) {
        FirmwareImage image;
        image.dataBlock = {0xA1};
        image.descriptor = {0xD1};
        image.chipFamily = c.chipFamily;
        const Bytes stream = Build(image);
        ASSERT_GE(stream.size(), 13u);
        EXPECT_EQ(HexOf(Bytes(stream.begin(), stream.begin() + 13)),
                  std::string("12 ") + c.dataHeader + " 00 00 a1 13 " + c.descriptorHeader + " 00 00 d1 80")
            << std::hex << c.chipFamily;
    }
}

// The walk finds the descriptor record, and header1 sits one byte after its type. Zeroing that
// byte still loads an equal image because header bytes are not kept, and the save writes 0x03
// again because the writer takes it from chipFamily.
TEST(ImageWriter, KV2208DescriptorHeaderIsIgnoredOnLoadAndRewrittenOnSave)
{
    const FirmwareImage image = SampleImage(k2208, std::nullopt);
    const Bytes saved = Build(image);
    Bytes patched = saved;
    size_t headerOffset = 0;
    WalkImageRecords(patched, [&](const ImageRecordView& r) {
        if (r.type == kRecordDescriptorBlock)
            headerOffset = r.offset + 1;
    });
    ASSERT_EQ(patched[headerOffset], 0x03);
    patched[headerOffset] = 0x00;
    const auto loaded = ParseImage(patched);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, image);
    EXPECT_EQ(Build(*loaded), saved);
}

// An end offset of 5 means the single five-byte short record is followed at once by the end
// record. The tailed 2208 family gives the same offset.
TEST(ImageWriter, LeavesOutEmptyBlocks)
{
    // A length field of size - 1 cannot say "empty": 0xFFFF would swallow what follows.
    for (uint32_t family : {0u, k2208}) {
        FirmwareImage image;
        image.recordList1 = {{0x04, 0x40001, 2}};
        image.chipFamily = family;
        const Bytes stream = Build(image);
        std::vector<uint8_t> types;
        const ImageWalkResult walk = WalkImageRecords(stream, [&](const ImageRecordView& r) { types.push_back(r.type); });
        EXPECT_TRUE(walk.ok);
        EXPECT_EQ(walk.endOffset, 5u);
        EXPECT_EQ(types, Bytes{0x04});
        EXPECT_EQ(ParseImage(stream), image);
    }
}

// The length field holds size - 1, so 0xFFFF carries the most, 65536 bytes. The family parameter
// is set to match chipFamily so that the image parsed back compares equal to the one built.
TEST(ImageWriter, RefusesBlocksItCannotEncode)
{
    struct Case { size_t dataSize; size_t descriptorSize; const char* error; } cases[] = {
        {65536, 1, nullptr},
        {1, 65536, nullptr},
        {65537, 1, "The data block holds 65537 bytes; one block record carries at most 65536."},
        {1, 70000, "The descriptor block holds 70000 bytes; one block record carries at most 65536."},
    };
    for (const auto& c : cases) {
        FirmwareImage image;
        image.dataBlock = Bytes(c.dataSize, 0x11);
        image.descriptor = Bytes(c.descriptorSize, 0x22);
        image.chipFamily = kQrt1;
        image.parameters[ParamKeyChipFamily] = kQrt1;
        QString error;
        const auto stream = BuildImageStream(image, &error);
        if (!c.error) {
            ASSERT_TRUE(stream.has_value()) << c.dataSize << "/" << c.descriptorSize;
            EXPECT_TRUE(error.isEmpty());
            EXPECT_EQ(ParseImage(*stream), image) << c.dataSize << "/" << c.descriptorSize;
        } else {
            EXPECT_FALSE(stream.has_value());
            EXPECT_EQ(error.toStdString(), c.error);
        }
    }
}

// The buffer starts with one byte so that a partial append would show; on failure only the error
// text changes.
TEST(ImageWriter, FailedBlockWriteAppendsNothing)
{
    FirmwareImage image;
    image.descriptor = Bytes(70000, 0x22);
    Bytes out{0x04};
    QString error;
    EXPECT_FALSE(WriteDescriptorBlock(image, out, &error));
    EXPECT_EQ(out, Bytes{0x04});
    EXPECT_FALSE(error.isEmpty());
}

// The key's top part is written as the record type: a key of another type would
// put a block or the end record into the image.
TEST(ImageWriter, RefusesParameterKeysOfAnotherRecordType)
{
    // Every key from 0x30000 to 0x3FFFF is accepted. The same key is passed to the full build and
    // to the parameter writer alone, and both must refuse it.
    struct Case { uint32_t key; const char* error; } cases[] = {
        {0x30000, nullptr},
        {0x3FFFF, nullptr},
        {0x2FFFF, "The parameter key 0x2ffff is not a parameter record's key (0x3xxxx)."},
        {0x40000, "The parameter key 0x40000 is not a parameter record's key (0x3xxxx)."},
        {0x120010, "The parameter key 0x120010 is not a parameter record's key (0x3xxxx)."},
        {0x800000, "The parameter key 0x800000 is not a parameter record's key (0x3xxxx)."},
        {0x1030005, "The parameter key 0x1030005 is not a parameter record's key (0x3xxxx)."}, // type byte 3 when cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        FirmwareImage image = SampleImage(0, std::nullopt, 0, 0);
        image.parameters[c.key] = 0x11223344;
        QString error;
        const auto stream = BuildImageStream(image, &error);
        Bytes out{0x04};
        const bool written = WriteParameters(image.parameters, out, &error);
        if (!c.error) {
            ASSERT_TRUE(stream.has_value());
            EXPECT_TRUE(written);
            const auto parsed = ParseImage(*stream);
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->parameters, image.parameters);
        } else {
            EXPECT_FALSE(stream.has_value());
            EXPECT_FALSE(written);
            EXPECT_EQ(out, Bytes{0x04}) << "nothing appended";
            EXPECT_EQ(error.toStdString(), c.error);
        }
    }
}

// S counts the bytes through the end record. The padding makes S + padding + 16, the tail
// included, a whole number of kilobytes, moving to the next kilobyte when the tail would not fit.
// For S = 1000 that is 1000 + 8 + 16 = 1024; for S = 1009, 1025 is over a kilobyte, so the padding
// is 2048 - 16 - 1009 = 1023.
TEST(ImageTail, PaddingFillsWholeKilobytes)
{
    struct Case { size_t bytesThroughEnd; size_t padding; size_t streamSize; } cases[] = {
        {1, 1007, 1024}, {1000, 8, 1024}, {1008, 0, 1024}, {1009, 1023, 2048},
        {1010, 1022, 2048}, {1024, 1008, 2048}, {2048, 1008, 3072},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImagePaddingLength(c.bytesThroughEnd), c.padding) << c.bytesThroughEnd;
        // A data block record is 5 bytes plus its payload; S = 1 is the end record alone.
        FirmwareImage image;
        image.chipFamily = k2208;
        // The payload is S - 6 bytes, so the five-byte block header, the payload and the one-byte
        // end record add up to S; S = 1000 gives 994 payload bytes.
        if (c.bytesThroughEnd > 1)
            image.dataBlock = Bytes(c.bytesThroughEnd - 6, 0xEE);
        const Bytes stream = Build(image);
        EXPECT_EQ(stream.size(), c.streamSize) << c.bytesThroughEnd;
        const ImageWalkResult walk = WalkImageRecords(stream, [](const ImageRecordView&) {});
        ASSERT_TRUE(walk.ok && walk.tailed) << c.bytesThroughEnd;
        EXPECT_EQ(walk.endOffset + 1, c.bytesThroughEnd);
        EXPECT_EQ(walk.tailOffset, c.bytesThroughEnd + c.padding);
        EXPECT_EQ(walk.paddedEnd, c.streamSize);
        const Bytes padding(stream.begin() + c.bytesThroughEnd, stream.begin() + walk.tailOffset);
        EXPECT_EQ(padding, Bytes(c.padding, 0)) << c.bytesThroughEnd;
        // These are the 14 bytes before the CRC: the vendor text, five zeros and 0x30. The last
        // two bytes, the CRC, are not compared here.
        EXPECT_EQ(HexOf(Bytes(stream.end() - 16, stream.end() - 2)),
                  "54 41 56 52 49 4d 45 58 00 00 00 00 00 30");
    }
}

// Each mutation receives the offset of the vendor text, 16 bytes before the end of the stream. The
// cases show three outcomes. The family comes from key 0x30000 whenever that key is present,
// whatever its value. It is 2208 when a tail is found without the key. It is 0 when the tail is
// not found. The CRC is never checked on load.
TEST(ImageTail, RecognisedOnlyWhenPaddingAndVendorTextAreExact)
{
    using Mutation = std::function<void(Bytes& stream, size_t tailOffset)>;
    const Mutation none = [](Bytes&, size_t) {};
    struct Case {
        const char* name;
        std::optional<uint32_t> familyKey;
        Mutation mutate;
        uint32_t chipFamily;
    } cases[] = {
        {"KV2208 family without key 0x30000", std::nullopt, none, k2208},
        {"QRT1 family from key 0x30000", kQrt1, none, kQrt1},
        {"any value of key 0x30000 is taken", 0x12345678, none, 0x12345678},
        {"key 0x30000 = 0 gives the old layout", 0, none, 0},
        {"vendor text in lower case", std::nullopt,
         [](Bytes& s, size_t t) { std::copy_n("tavrimex", 8, s.begin() + t); }, 0},
        {"wrong CRC loads normally", std::nullopt, [](Bytes& s, size_t) { s.back() ^= 0xFF; }, k2208},
        {"bytes after the vendor text are not read", std::nullopt,
         [](Bytes& s, size_t t) { std::fill(s.begin() + t + 8, s.end(), 0xFF); }, k2208},
        {"stream ends right after the vendor text", std::nullopt, [](Bytes& s, size_t t) { s.resize(t + 8); }, k2208},
        {"stream ends inside the vendor text", std::nullopt, [](Bytes& s, size_t t) { s.resize(t + 7); }, 0},
        {"bytes after the tail", std::nullopt, [](Bytes& s, size_t) { s.insert(s.end(), {0x00, 0xFF}); }, k2208},
        {"non-zero padding byte", std::nullopt, [](Bytes& s, size_t t) { s[t - 1] = 0x01; }, 0},
        {"tail one byte late", std::nullopt, [](Bytes& s, size_t t) { s.insert(s.begin() + t, 0x00); }, 0},
    };
    for (const auto& c : cases) {
        const FirmwareImage image = SampleImage(k2208, c.familyKey);
        Bytes stream = Build(image);
        // The 2208 build must be tailed to whole kilobytes before a mutation, or the offset passed
        // to the mutation would not be the vendor text.
        ASSERT_EQ(stream.size() % 1024, 0u) << c.name;
        c.mutate(stream, stream.size() - 16);
        const auto loaded = ParseImage(stream);
        ASSERT_TRUE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded->chipFamily, c.chipFamily) << c.name;
        // Apart from chipFamily, the image loads the same whether or not the tail is recognised.
        FirmwareImage expected = image;
        expected.chipFamily = c.chipFamily;
        EXPECT_EQ(*loaded, expected) << c.name;
    }
}

TEST(ImageTail, FamilyZeroFromATailedImageSavesTheOldLayout)
{
    // The family key is set to 0, and the load takes the key over the tail, so chipFamily is 0 and
    // the save writes neither padding nor tail.
    const Bytes tailed = Build(SampleImage(k2208, 0u));
    const auto loaded = ParseImage(tailed);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->chipFamily, 0u);
    const Bytes saved = Build(*loaded);
    const ImageWalkResult walk = WalkImageRecords(saved, [](const ImageRecordView&) {});
    EXPECT_TRUE(walk.ok);
    EXPECT_EQ(walk.endOffset + 1, saved.size()); // nothing follows the end record
    EXPECT_FALSE(walk.tailed);
}

TEST(WalkImageRecords, ReportsRecordPayloadEndAndTailOffsets)
{
    Bytes stream = Hex("04 01 00 02 00 "                // 0
                       "01 01 00 01 02 03 04 "          // 5
                       "03 01 00 05 00 00 00 "          // 12
                       "12 00 20 02 00 a1 a2 a3 "       // 19, payload 24..26
                       "81 01 02 03 04 "                // 27
                       "13 43 01 01 00 d1 d2 "          // 32, payload 37..38
                       "80");                           // 39
    // 1008 - 40 = 968 zero bytes, which leaves 16 bytes for the tail, ending at 1024.
    stream.resize(1008, 0);                             // S = 40: 968 padding bytes
    for (char c : std::string("TAVRIMEX"))
        stream.push_back(uint8_t(c));
    // The two CRC bytes do not match, yet the walk still reports a tail, so the walk does not
    // check the CRC.
    stream.insert(stream.end(), {0, 0, 0, 0, 0, 0x30, 0x12, 0x34}); // CRC left wrong: not read

    // Every field of the view is captured. Key() gives type << 16 for a block (0x120000) and
    // 0xFFFFFFFF for the keyless record.
    struct Seen { size_t offset; uint8_t type; uint32_t key; uint32_t value; size_t payloadOffset; size_t payloadSize; uint8_t h1; uint8_t h2; };
    std::vector<Seen> seen;
    const ImageWalkResult walk = WalkImageRecords(stream, [&](const ImageRecordView& r) {
        seen.push_back({r.offset, r.type, r.Key(), r.value, r.payloadOffset, r.payloadSize, r.header1, r.header2});
    });
    // For records other than blocks, the payload offset, payload size and both header bytes read
    // as 0.
    const std::vector<Seen> expected = {
        {0, 0x04, 0x40001, 0x0002, 0, 0, 0, 0},
        {5, 0x01, 0x10001, 0x04030201, 0, 0, 0, 0},
        {12, 0x03, 0x30001, 0x00000005, 0, 0, 0, 0},
        {19, 0x12, 0x120000, 0, 24, 3, 0x00, 0x20},
        {27, 0x81, 0xFFFFFFFF, 0x04030201, 0, 0, 0, 0},
        {32, 0x13, 0x130000, 0, 37, 2, 0x43, 0x01},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Seen& s = seen[i];
        const Seen& e = expected[i];
        EXPECT_EQ(std::tie(s.offset, s.type, s.key, s.value, s.payloadOffset, s.payloadSize, s.h1, s.h2),
                  std::tie(e.offset, e.type, e.key, e.value, e.payloadOffset, e.payloadSize, e.h1, e.h2))
            << "record " << i;
    }
    EXPECT_TRUE(walk.ok);
    EXPECT_FALSE(walk.stopped);
    EXPECT_EQ(walk.endOffset, 39u);
    EXPECT_TRUE(walk.tailed);
    EXPECT_EQ(walk.tailOffset, 1008u);
    EXPECT_EQ(walk.paddedEnd, 1024u);
    EXPECT_EQ(walk.paddedEnd, stream.size());
}

TEST(WalkImageRecords, StopsWhenTheVisitorRefuses)
{
    const Bytes stream = Hex("04 01 00 02 00 13 00 00 00 00 d1 05 01 00 02 00 80");
    std::vector<size_t> offsets;
    // The visitor's false still comes after the record at offset 5 has been reported; the walk
    // then ends with ok false and stopped true.
    const ImageWalkResult walk = WalkImageRecordsWhile(stream, [&](const ImageRecordView& r) {
        offsets.push_back(r.offset);
        return r.type != kRecordDescriptorBlock;
    });
    EXPECT_EQ(offsets, (std::vector<size_t>{0, 5}));
    EXPECT_FALSE(walk.ok);
    EXPECT_TRUE(walk.stopped);
}

TEST(WalkImageRecords, NeverReportsARecordCutShort)
{
    // Every length is checked against what is left; a cut record is not reported.
    for (const char* text : {"04 01 00 02 00 12 00 00 ff ff 01 02", "04 01 00 02 00 13 00 00", "04 01 00 02 00 81 01"}) {
        std::vector<size_t> offsets;
        const ImageWalkResult walk = WalkImageRecords(Hex(text), [&](const ImageRecordView& r) { offsets.push_back(r.offset); });
        EXPECT_FALSE(walk.ok) << text;
        EXPECT_FALSE(walk.stopped) << text;
        EXPECT_EQ(offsets, std::vector<size_t>{0}) << text;
    }
}

TEST(ImageTail, StoreTailCrcWritesTheCrcHighByteFirst)
{
    // StoreTailCrc fills the last two bytes with the CRC of the bytes before them, high byte
    // first; here that covers the nine digits.
    Bytes stream = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
    StoreTailCrc(stream);
    EXPECT_EQ(stream[9], 0xAE); // the published check value 0xAEE7
    EXPECT_EQ(stream[10], 0xE7);
    // A one-byte stream cannot hold a CRC and is left as it was.
    Bytes tiny = {0x42};
    StoreTailCrc(tiny);
    EXPECT_EQ(tiny, Bytes{0x42});
}

TEST(ImageTail, CompareVendorTextWorksLikeAStringCompare)
{
    // The bytes compare as unsigned, so 0xC0 ranks above 'T' and lower case above upper case. A
    // prefix of the vendor text ranks below it and a longer text above it.
    struct Case { std::string bytes; int sign; } cases[] = {
        {"TAVRIMEX", 0}, {"TAVRIME", -1}, {"TAVRIMEXX", 1}, {"", -1},
        {"tavrimex", 1}, {"TAVRIMEW", -1}, {std::string("\xC0" "AVRIMEX"), 1},
    };
    for (const auto& c : cases) {
        const int result = CompareVendorText(c.bytes);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.bytes;
    }
}

/*
 * Checks the MBR helpers against bytes worked out by hand: CHS addresses for a geometry of 255
 * heads and 63 sectors, the layout Encode writes into a 512-byte sector, which Decode must read
 * back unchanged, the conditions Decode needs, and which partition type bytes count as recognized.
 */
#include "platform/mbr.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zelpro::platform;

namespace {

// One cylinder is 255 × 63 = 16065 sectors. Sector 131071 gives cylinder 8 with remainder 2551, so
// head 2551 / 63 = 40 (0x28) and sector 31 + 1 = 32 (0x20). For cylinder 256, bit 8 becomes 0x40
// over sector 1, giving 0x41. Anything past cylinder 1023 stays at FE FF FF.
TEST(MbrChs, AddressesFollowThe255By63Geometry)
{
    struct Case {
        uint64_t sector;
        std::array<uint8_t, 3> chs; // head, sector | cylinder high bits, cylinder low bits
    };
    const Case cases[] = {
        {0, {0x00, 0x01, 0x00}},
        {62, {0x00, 0x3F, 0x00}},
        {63, {0x01, 0x01, 0x00}},          // the partition step's start
        {16065, {0x00, 0x01, 0x01}},       // first sector of cylinder 1
        {131071, {0x28, 0x20, 0x08}},      // last sector of a 64 MiB disk
        {256 * 16065, {0x00, 0x41, 0x00}}, // cylinder 256: bit 8 goes into the sector byte
        {1024ull * 16065 - 1, {0xFE, 0xFF, 0xFF}}, // last sector of cylinder 1023
        {1024ull * 16065, {0xFE, 0xFF, 0xFF}},     // beyond CHS
        {0xFFFFFFFFull, {0xFE, 0xFF, 0xFF}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mbr::ChsAddress(c.sector), c.chs) << "sector " << c.sector;
}

TEST(MbrRecord, EncodesTheStepEntryByteForByteAndKeepsBootCode)
{
    // The 0xCC fill shows whether Encode leaves the 440 boot-code bytes alone.
    std::vector<uint8_t> sector(512, 0xCC);
    mbr::Record record;
    record.diskSignature = 0x1A2B3C4D;
    record.entries[0] = {true, 0x07, 63, 131009}; // 64 MiB disk from sector 63 to its end
    mbr::Encode(record, sector);

    const std::vector<uint8_t> entry(sector.begin() + 446, sector.begin() + 462);
    // The entry is boot flag 0x80, the start CHS of sector 63, and type 0x07. Then come the end
    // CHS of sector 63 + 131009 − 1 = 131071, LBA 63, and the count 131009 = 0x1FFC1, with both of
    // the last two little-endian.
    const std::vector<uint8_t> expected = {0x80, 0x01, 0x01, 0x00, 0x07, 0x28, 0x20, 0x08,
                                           0x3F, 0x00, 0x00, 0x00, 0xC1, 0xFF, 0x01, 0x00};
    EXPECT_EQ(entry, expected);
    // The disk signature sits little-endian at offset 440, and two zero bytes follow it before the
    // first entry.
    EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 440, sector.begin() + 446),
              (std::vector<uint8_t>{0x4D, 0x3C, 0x2B, 0x1A, 0x00, 0x00}));
    // The three unused entries are written as zeros, not left as the 0xCC fill.
    EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 462, sector.begin() + 510), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.begin() + 440), std::vector<uint8_t>(440, 0xCC));

    EXPECT_EQ(mbr::Decode(sector), record);
}

TEST(MbrRecord, DecodeNeedsTheBootMarkAndAWholeRecord)
{
    std::vector<uint8_t> sector(512, 0);
    EXPECT_FALSE(mbr::Decode(sector));
    sector[510] = 0x55;
    sector[511] = 0xAA;
    EXPECT_TRUE(mbr::Decode(sector));
    // A 511-byte span fails, because a record needs all 512 bytes, mark included.
    EXPECT_FALSE(mbr::Decode(std::span(sector).first(511)));
}

TEST(MbrRecord, RecognizedTypesAreFatAndNtfsOnly)
{
    struct Case {
        uint8_t type;
        bool recognized;
    };
    const Case cases[] = {{0x00, false}, {0x01, true},  {0x04, true},  {0x05, false}, {0x06, true},
                          {0x07, true},  {0x0B, true},  {0x0C, true},  {0x0E, true},  {0x0F, false},
                          {0x83, false}, {0xEE, false}, {0xEF, false}};
    for (const Case& c : cases)
        EXPECT_EQ(mbr::IsRecognizedType(c.type), c.recognized) << int(c.type);
}

} // namespace

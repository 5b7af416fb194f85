/*
 * Tests that default-built settings start with fixed numeric defaults and empty strings and
 * containers. They also check that the settings' maps order keys by code unit and that
 * MatchesAppIdTable matches only on the major version byte and the low 16 bits of the firmware id.
 */
#include "util/settings.h"

#include <gtest/gtest.h>

using namespace zelpro;

TEST(ZelproSettings, DefaultsWithoutConfigFile)
{
    // These defaults are what the settings hold when no config file has been read.
    const ZelproSettings s;
    EXPECT_EQ(s.isHex, 1);
    EXPECT_EQ(s.SNIsNumber, 1);
    EXPECT_EQ(s.TimeToWaitForReconnectUsb, 60);
    EXPECT_EQ(s.ThreadNumber, 65536);
    EXPECT_EQ(s.ChipFamily, -1);
    // Every flag and number not checked above must start at zero.
    for (int32_t v : {s.UseExpertParameter, s.ScreenDpi, s.isUpdate, s.isFormat, s.FormatType, s.isRWTest,
                      s.TestBufferSize, s.isAutoIncrease, s.isSnRandom, s.FlashListRowCount, s.DisplayRowInfo,
                      s.EraseTime, s.isRecovery, s.AutoRemove, s.AlwaysUseFat32Format, s.DisplayTotalCapacity,
                      s.IsReconnecting, s.U2U3Check, s.CopyFiles, s.ForceChipReset, s.FormatAfterRW, s.IsAutoLock,
                      s.IsLocked, s.IsVolumeUpdate, s.WaitForFinish})
        EXPECT_EQ(v, 0);
    for (const QString* t : {&s.FileVersion, &s.Volume, &s.BrowsePath, &s.RelativePath, &s.IsoPath, &s.FlashListFile,
                             &s.FlashListCsvFileStatus, &s.FlashListCsvFileFeature, &s.Password})
        EXPECT_TRUE(t->isEmpty());
    EXPECT_TRUE(s.FwVersions.empty());
    EXPECT_TRUE(s.TestFiles.empty());
    EXPECT_TRUE(s.VolumeLabels.empty());
    EXPECT_TRUE(s.UsbFlagsPairs.empty());
    EXPECT_TRUE(s.PortTable.empty());
}

// Keys sort by raw UTF-16 code unit, not by locale or case: 'B' (0x42) < 'a' (0x61) < 'b' (0x62).
TEST(ZelproSettings, MapsOrderKeysByUtf16Units)
{
    ZelproSettings s;
    s.TestFiles["b.img"] = "1";
    s.TestFiles["B.img"] = "2";
    s.TestFiles["a.img"] = "3";
    std::vector<QString> keys;
    for (const auto& [k, v] : s.TestFiles)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<QString>{"B.img", "a.img", "b.img"}));
}

TEST(MatchesAppIdTable, ComparesMajorAndLow16BitsOfId)
{
    // The entry is FwID 18, Major 3, Minor 9. The 0x03FFFFFF case has minor byte 0xFF and still
    // matches, so Minor is not compared.
    const std::vector<FwVersionEntry> table{{18, 3, 9}};
    // 0xABCD0012 keeps its low 16 bits 0x0012 = 18 and matches; 0x83000000 has top byte 0x83, not
    // 3.
    struct Case { uint32_t version; uint32_t fwId; bool match; } cases[] = {
        {0x03000000, 18, true},
        {0x03FFFFFF, 0xABCD0012, true},
        {0x02000000, 18, false},
        {0x03000000, 19, false},
        {0x83000000, 18, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesAppIdTable(c.version, c.fwId, table), c.match) << std::hex << c.version << " " << c.fwId;
    EXPECT_FALSE(MatchesAppIdTable(0x03000000, 18, {}));
    // Entries out of byte / 16-bit range can never match.
    EXPECT_FALSE(MatchesAppIdTable(0xFF000000, 0xFFFF, {{0x1FFFF, 0xFF, 0}}));
    // Masking 0x10000 leaves 0, but the entry's FwID is not masked, so 0 never equals 0x10000.
    EXPECT_FALSE(MatchesAppIdTable(0x00000000, 0x10000, {{0x10000, 0, 0}}));
    // The first matching entry wins; order does not hide a later match.
    EXPECT_TRUE(MatchesAppIdTable(0x05000000, 7, {{1, 1, 0}, {7, 5, 0}}));
}

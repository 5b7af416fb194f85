#pragma once
// The settings that the whole program shares for one run, every member at its
// default. config.xml fills and writes them (ui/app); the engine reads them
// through a snapshot taken when a run starts.

#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace zelpro {

// One supported firmware: its id and major version; Minor is kept, never compared.
struct FwVersionEntry {
    int32_t FwID = 0;
    int32_t Major = 0;
    int32_t Minor = 0;
    friend bool operator==(const FwVersionEntry&, const FwVersionEntry&) = default;
};

// ChipFamily tags as images and config.xml hold them (the device side has its own enum).
using ChipFamilyTag = int32_t;
inline constexpr ChipFamilyTag kChipFamilyBase = 0;
inline constexpr ChipFamilyTag kChipFamily2208 = 0x22080000;
inline constexpr ChipFamilyTag kChipFamilyQrt1 = 0x31545251; // "QRT1", the KV2301 card controller
inline constexpr ChipFamilyTag kChipFamilyUnset = -1;

// The R/W test sizes in KB, as the test-size box lists them: TestBufferSize
// selects one.
inline constexpr std::array<int32_t, 7> kTestBufferSizesKb{1, 128, 256, 512, 1024, 10240, 131072};
// The file systems FormatType selects: 0 FAT32, 1 NTFS.
inline constexpr int32_t kFormatTypeCount = 2;

// (vendor id, product id), ordered by vendor then product.
using UsbIdPair = std::pair<uint16_t, uint16_t>;

struct ZelproSettings {
    std::vector<FwVersionEntry> FwVersions;
    int32_t UseExpertParameter = 0;
    QString FileVersion;
    int32_t ScreenDpi = 0;
    int32_t isUpdate = 0;
    int32_t isFormat = 0;
    int32_t FormatType = 0; // 0 FAT32, 1 NTFS
    QString Volume;
    int32_t isRWTest = 0;
    int32_t TestBufferSize = 0;
    int32_t isAutoIncrease = 0;
    int32_t isSnRandom = 0;
    int32_t isHex = 1;
    QString BrowsePath;
    QString RelativePath;
    QString IsoPath;
    QString FlashListFile;
    int32_t FlashListRowCount = 0;
    int32_t DisplayRowInfo = 0;
    QString FlashListCsvFileStatus;
    QString FlashListCsvFileFeature;
    int32_t EraseTime = 0;                                // seconds
    std::map<QString, QString> TestFiles;                 // image file name -> last serial number
    std::map<QString, QString> VolumeLabels;              // "%04x%04x" vid/pid -> volume label
    int32_t TimeToWaitForReconnectUsb = 60;               // seconds
    ChipFamilyTag ChipFamily = kChipFamilyUnset;
    int32_t isRecovery = 0;
    QString Password;
    int32_t SNIsNumber = 1;
    std::set<UsbIdPair> UsbFlagsPairs;                    // never stored in config.xml
    int32_t AutoRemove = 0;
    int32_t AlwaysUseFat32Format = 0;
    int32_t DisplayTotalCapacity = 0;
    int32_t IsReconnecting = 0;
    int32_t U2U3Check = 0;
    int32_t CopyFiles = 0;
    int32_t ForceChipReset = 0;
    int32_t FormatAfterRW = 0;
    int32_t ThreadNumber = 65536;
    int32_t IsAutoLock = 0;
    int32_t IsLocked = 0;
    int32_t IsVolumeUpdate = 0;
    int32_t WaitForFinish = 0;                            // seconds
    std::map<QString, int32_t> PortTable;                 // hub location text -> list row
};

// True at the first entry whose FwID is the low 16 bits of fwId and whose Major
// is the top byte of the version word; Minor is not compared.
bool MatchesAppIdTable(uint32_t version, uint32_t fwId, const std::vector<FwVersionEntry>& fwVersions);

} // namespace zelpro

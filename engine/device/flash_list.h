#pragma once
// SPI flash facts from the two comma-separated list files: the status list maps a
// flash's JEDEC id and short id to a part name, the feature list maps the part
// name to its opcodes, programming chunk and block size. Pure data handling, no
// device access; the files are read anew on every lookup. Stateless; safe from
// any thread.

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

class QIODevice;

namespace zelpro {

// Roles of the ten opcode slots the chip is told to use, by slot index.
enum class SpiOpcodeSlot : size_t {
    ReadJedecId,
    ReadShortId,
    ReadData,
    ReadStatus,
    WriteEnable,
    PageProgram,
    BlockErase,
    ChipErase,
    Unused,
    WriteStatus,
};

inline constexpr size_t kSpiOpcodeCount = 10;
using SpiOpcodeSet = std::array<uint8_t, kSpiOpcodeCount>;

// Also the fall-back for every feature-list opcode that reads as 0.
inline constexpr SpiOpcodeSet kDefaultSpiOpcodes{0x9F, 0x90, 0x03, 0x05, 0x06, 0x02, 0xD8, 0xC7, 0x00, 0x01};

inline constexpr int32_t kDefaultSpiChunk = 256;
// One command's data buffer cannot carry more.
inline constexpr int32_t kMaxSpiChunk = 65536;
inline constexpr int32_t kDefaultSpiBlockSize = 4096;
// No SPI NOR erase unit comes near this; a larger figure is a broken list line.
inline constexpr int32_t kMaxSpiBlockSize = 64 * 1024 * 1024;
inline constexpr int32_t kDefaultIsoFlashOffset = 0x20000;
// Blocks above this size overlap the default ISO start, so the ISO goes to address 0.
inline constexpr int32_t kLargeSpiBlockSize = 0x10000;
// Longer lines cannot be list lines; they are read past and never match.
inline constexpr qsizetype kMaxListLineLength = 16384;

// What a port uses to drive its SPI flash; the defaults until a list says otherwise.
struct SpiFlashFacts {
    SpiOpcodeSet opcodes = kDefaultSpiOpcodes;
    int32_t chunk = kDefaultSpiChunk;           // data bytes of one page-program or image-read command
    int32_t blockSize = kDefaultSpiBlockSize;   // bytes
    int32_t isoFlashOffset = kDefaultIsoFlashOffset; // flash address where this port's ISO write starts

    bool operator==(const SpiFlashFacts&) const = default;
};

enum class FlashListOutcome {
    Found,                 // named in the status list, and the feature list was read
    PartNotListed,         // the status list holds no line for these ids
    StatusListUnreadable,  // the status list cannot be opened
    FeatureListUnreadable, // the part is named, but the feature list cannot be opened
};

struct FlashListResult {
    FlashListOutcome outcome = FlashListOutcome::PartNotListed;
    QString partName;    // empty unless the status list names the part
    SpiFlashFacts facts; // defaults unless the feature list has a line for the part

    bool found() const { return outcome == FlashListOutcome::Found; }
};

// A list number: "9Fh" (hexadecimal with a trailing h) or binary digits, where
// each x counts as 0; blanks inside are ignored and a '/' starts a comment.
// Anything that does not convert, empty text included, gives 0.
int32_t ParseNumberText(const QString& text);

// Field n (from 1) of a comma-separated line, untrimmed and unquoted; empty past
// the last field and for n < 1.
QString GetCommaField(int n, const QString& line);

// Name of the first status-list line whose JEDEC id and short id match; empty
// when none does. An empty short id in the list stands for 0xFFFF; a line whose
// id fields are not byte numbers (a header line) never matches.
QString FindFlashPartName(QIODevice& statusList, uint32_t jedecId, uint32_t shortId);

// Facts of the first feature-list line naming the part (case-sensitive); the
// defaults where that line gives nothing usable, or when there is no such line.
SpiFlashFacts ReadFlashPartFacts(QIODevice& featureList, const QString& partName);

// Both steps on the list files named by the settings.
FlashListResult LookupFlashList(const QString& statusListPath, const QString& featureListPath, uint32_t jedecId,
                                uint32_t shortId);

} // namespace zelpro

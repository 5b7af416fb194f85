#pragma once
// The Testing page's rules that need no widget: what the serial edit accepts,
// how big an ISO the loaded image's CD-ROM partition takes, how many workers a
// run gets and what the size and thread boxes list.

#include "engine/device/run_image_reader.h"
#include "engine/steps/serial_number.h"
#include "util/settings.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

namespace zelpro {

// The serial start edit holds at most as many characters as the counter hands out.
inline constexpr int kMaxSerialEditLength = kMaxCounterSerialLength;

// A serial start the edit accepts: at most 30 characters and, when serials are
// numbers (SNIsNumber), only digits of the chosen base. Empty counts from 0.
bool IsAcceptableSerial(const QString& text, bool numbersOnly, bool hex);

// Why a run cannot start from the serial edit's text: longer than the edit
// holds, or, for a run that counts from it, not a number in the chosen base.
enum class SerialStartProblem { None, TooLong, NotANumber };
SerialStartProblem CheckSerialStart(const QString& text, bool counts, bool hex);

// "%d K" below 1024, else "%d M" of the size / 1024.
QString TestSizeText(int32_t kilobytes);
QStringList TestSizeItems();

// Sectors (2048 bytes) of the loaded image's CD-ROM partition: for a card
// controller image word base+83 read with its bytes reversed, plus 1; for a
// KV2208 image bytes 2 and 3 of the base+2 word as a big-endian number, plus 1;
// 0 for any other family.
int64_t CdromPartitionSectors(ChipFamilyTag family, const RunImage& image);
// True when an ISO of isoBytes fits a partition of that many sectors.
bool IsoFits(uint64_t isoBytes, int64_t sectors);

// Workers for a run: the thread box's selection + 1, at most one per port of the run set.
int32_t RunThreadCount(int threadSelection, size_t runSetSize);
// The thread box's selection for portCount choices and the ThreadNumber setting,
// compared as unsigned numbers (a ThreadNumber of 0 takes the last choice).
int ThreadChoiceSelection(int portCount, int32_t threadNumber);

} // namespace zelpro

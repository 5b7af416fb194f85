#pragma once
// What the engine tells the operator: the production list's cells, the scan
// progress bar, the thread-count choices and the pass/total box. The Qt side
// implements it by queueing every call to the GUI thread in order; tests record
// the calls. The engine calls it only through a ReportQueue, never with an
// engine lock held.

#include <QString>

#include <cstdint>
#include <functional>

namespace zelpro {

// Columns of the production list.
enum ListColumn : int {
    kColumnPort = 0,
    kColumnStatus = 1,
    kColumnVid = 2,
    kColumnPid = 3,
    kColumnSerial = 4,
    kColumnFirmware = 5,
    kColumnCapacity = 6,
    kColumnMode = 7,
    kColumnUsb = 8,
    kColumnRecovery = 9,
    kColumnIso = 10,
    kColumnUpdateFirmware = 11,
    kColumnPartition = 12,
    kColumnFormat = 13,
    kColumnRwTest = 14,
    kColumnCopyFiles = 15,
    kColumnCopyResult = 16,
};
inline constexpr int kListColumnCount = 17;

// The look of one cell. The default (colour 0, not bold, delta 0) is the list's
// own look; colours are 0x00BBGGRR.
struct CellStyle {
    uint32_t colour = 0;
    bool bold = false;
    int fontDelta = 0;
    friend bool operator==(const CellStyle&, const CellStyle&) = default;
};

// A port's result in its status column: the text and its look.
inline const QString kPassText = QStringLiteral("Pass");
inline const QString kFailText = QStringLiteral("Fail");
inline constexpr CellStyle kPassStyle{0x00FF00, true, -4};
inline constexpr CellStyle kFailStyle{0x0000FF, true, -4};

class EngineReporter {
public:
    virtual ~EngineReporter() = default;

    // Replaces every row with `rowCount` rows; column 0 of row r reads r + 1, the
    // other cells are empty in the default style.
    virtual void ResetRows(int rowCount) = 0;
    // Rows and columns outside the list are ignored.
    virtual void SetCellText(int row, int column, const QString& text) = 0;
    virtual void SetCellStyle(int row, int column, const CellStyle& style) = 0;

    // The progress bar of a device scan.
    virtual void ShowScanProgress(bool visible) = 0;
    virtual void SetScanProgress(int percent) = 0;

    // The thread-count box offers choices for this many ports.
    virtual void SetThreadCountChoices(int portCount) = 0;
    // The pass/total box.
    virtual void SetPassTotalText(const QString& text) = 0;

    // Every thread of a run or an eject run has ended. On the thread that owns the
    // run controls: call `clearRunning` first, then enable the controls, so the
    // operator can never start a run while the last one still counts as running.
    virtual void FinishRun(std::function<void()> clearRunning) = 0;
};

} // namespace zelpro

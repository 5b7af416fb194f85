#pragma once
// The engine's side of the production list: the texts and styles it has set,
// which the engine reads back (a rescan keeps what the list showed), and the
// changes not yet handed to the reporter. Code that holds the port lock changes
// the list here and calls Deliver once it has let go, so no engine lock is held
// while the UI is called.

#include "engine/device/vendor_command.h"
#include "engine/run/engine_reporter.h"

#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace zelpro {

// Any thread.
class ReportQueue final : public ProgressSink {
public:
    // The reporter must outlive the queue.
    explicit ReportQueue(EngineReporter& reporter) : reporter_(reporter) {}

    // ---- the list (kept here and queued) ------------------------------------------
    void ResetRows(int rowCount);
    // Ignored outside the rows and columns, as the list ignores them.
    void SetCellText(int row, int column, const QString& text);
    void SetCellStyle(int row, int column, const CellStyle& style);
    // Empty (default style) outside the list.
    QString CellText(int row, int column) const;
    CellStyle CellStyleAt(int row, int column) const;
    int RowCount() const;

    // ---- the rest of the page (queued only) ---------------------------------------
    void ShowScanProgress(bool visible);
    void SetScanProgress(int percent);
    // The last percent given to SetScanProgress, for a view that follows a scan
    // while the scan holds the port lock and so cannot deliver.
    int ScanProgress() const { return scanProgress_; }
    void SetThreadCountChoices(int portCount);
    void SetPassTotalText(const QString& text);
    void FinishRun(std::function<void()> clearRunning);

    // Hands the queued changes to the reporter in the order they were made.
    // Call it with no engine lock held.
    void Deliver();

    // A worker's progress text in its row: set and delivered at once.
    void ShowProgress(int row, int column, const QString& text) override;

private:
    struct Cell {
        QString text;
        CellStyle style;
    };
    using Row = std::array<Cell, kListColumnCount>;
    using Change = std::function<void(EngineReporter&)>;

    Cell* CellOf(int row, int column);
    const Cell* CellOf(int row, int column) const;
    void Queue(Change change);

    EngineReporter& reporter_;
    mutable std::mutex mutex_;     // rows_ and pending_
    std::mutex deliveryMutex_;     // one delivery at a time keeps the order across threads
    std::vector<Row> rows_;
    std::vector<Change> pending_;
    std::atomic<int> scanProgress_{0};
};

} // namespace zelpro

/*
 * Each override first logs one line about the call through Record, which also checks the port
 * lock. It then updates its share of the page state under mutex_. The accessors copy that state
 * out under the same mutex, so a test thread can read it while engine threads report. ResetRows
 * has to come first: SetCellText and SetCellStyle drop any cell outside the rows it built.
 * FinishRun is the one call that hands control back, by running the callback it is given.
 */
#pragma once
// An EngineReporter for tests: keeps the list as the operator would see it (texts
// and styles by row and column), the other page controls, and a log of every
// call. It fails the test when it is called with the port lock held.

#include "engine/run/engine_reporter.h"
#include "engine/run/port_manager.h"

#include <QString>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zelpro::testing_support {

class RecordingReporter final : public EngineReporter {
public:
    // One list cell: the last text and style set for it. A fresh cell holds an empty text and a
    // value-initialised CellStyle.
    struct Cell {
        QString text;
        CellStyle style;
    };
    using Row = std::array<Cell, kListColumnCount>;

    // Replaces every row with blank cells, then writes the 1-based row number into the port
    // column, so ResetRows(3) leaves the port texts "1", "2", "3". A count of zero leaves no rows.
    void ResetRows(int rowCount) override
    {
        // Record runs before mutex_ is taken because Record locks mutex_ itself, and std::mutex is
        // not recursive.
        Record(QStringLiteral("ResetRows %1").arg(rowCount));
        std::lock_guard lock(mutex_);
        rows_.assign(size_t(rowCount), Row{});
        for (int row = 0; row < rowCount; ++row)
            rows_[size_t(row)][kColumnPort].text = QString::number(row + 1);
    }
    void SetCellText(int row, int column, const QString& text) override
    {
        Record(QStringLiteral("SetCellText %1 %2 %3").arg(row).arg(column).arg(text));
        {
            std::lock_guard lock(mutex_);
            // A row or column outside the grid is still logged, but nothing is stored.
            if (Cell* cell = CellOf(row, column))
                cell->text = text;
        }
        // The callback runs after the lock is released, so it may call Text or the other accessors
        // without deadlocking.
        if (onCellText)
            onCellText(row, column, text);
    }
    void SetCellStyle(int row, int column, const CellStyle& style) override
    {
        // The colour is logged as six hex digits padded with zeros, so 0xFF appears as 0000ff.
        Record(QStringLiteral("SetCellStyle %1 %2 %3 %4 %5")
                   .arg(row)
                   .arg(column)
                   .arg(style.colour, 6, 16, QLatin1Char('0'))
                   .arg(style.bold)
                   .arg(style.fontDelta));
        std::lock_guard lock(mutex_);
        if (Cell* cell = CellOf(row, column))
            cell->style = style;
    }
    void ShowScanProgress(bool visible) override
    {
        Record(QStringLiteral("ShowScanProgress %1").arg(visible));
        std::lock_guard lock(mutex_);
        progressVisible_ = visible;
    }
    void SetScanProgress(int percent) override
    {
        Record(QStringLiteral("SetScanProgress %1").arg(percent));
        std::lock_guard lock(mutex_);
        // Every percent is kept in order, repeats included, until ClearLog.
        progressSteps_.push_back(percent);
    }
    void SetThreadCountChoices(int portCount) override
    {
        Record(QStringLiteral("SetThreadCountChoices %1").arg(portCount));
        std::lock_guard lock(mutex_);
        // Stays empty until the first call; each later call overwrites the value.
        threadChoices_ = portCount;
    }
    void SetPassTotalText(const QString& text) override
    {
        Record(QStringLiteral("SetPassTotalText %1").arg(text));
        std::lock_guard lock(mutex_);
        passTotal_ = text;
    }

    void FinishRun(std::function<void()> clearRunning) override
    {
        Record(QStringLiteral("FinishRun"));
        // clearRunning runs before the count rises and outside mutex_. A test that waits for
        // FinishedRuns to grow therefore finds the running state already cleared.
        clearRunning();
        std::lock_guard lock(mutex_);
        ++finishedRuns_;
    }
    int FinishedRuns() const
    {
        std::lock_guard lock(mutex_);
        return finishedRuns_;
    }

    // Called after each cell text is kept, on the thread that set it, so a test
    // can act when a text appears (an operator pressing Abort at "30%"). Set it
    // while nothing reports.
    std::function<void(int row, int column, const QString& text)> onCellText;

    // ---- what the operator sees ------------------------------------------------
    int RowCount() const
    {
        std::lock_guard lock(mutex_);
        return int(rows_.size());
    }
    QString Text(int row, int column) const
    {
        std::lock_guard lock(mutex_);
        // The const_cast only reaches the non-const CellOf; the cell is read, not changed.
        const Cell* cell = const_cast<RecordingReporter*>(this)->CellOf(row, column);
        // The marker text cannot be confused with an empty cell.
        return cell ? cell->text : QStringLiteral("<no cell>");
    }
    CellStyle Style(int row, int column) const
    {
        std::lock_guard lock(mutex_);
        const Cell* cell = const_cast<RecordingReporter*>(this)->CellOf(row, column);
        return cell ? cell->style : CellStyle{0xDEAD, true, 99};
    }
    bool ProgressVisible() const
    {
        std::lock_guard lock(mutex_);
        return progressVisible_;
    }
    std::vector<int> ProgressSteps() const
    {
        std::lock_guard lock(mutex_);
        return progressSteps_;
    }
    std::optional<int> ThreadChoices() const
    {
        std::lock_guard lock(mutex_);
        return threadChoices_;
    }
    std::optional<QString> PassTotal() const
    {
        std::lock_guard lock(mutex_);
        return passTotal_;
    }
    // Returns a copy, so the test can inspect it while reporters keep appending.
    std::vector<QString> Log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Rows, styles, progress visibility, thread choices and pass total survive this call. A test
    // can therefore clear the log between phases and still read the page.
    void ClearLog()
    {
        std::lock_guard lock(mutex_);
        log_.clear();
        progressSteps_.clear();
    }

private:
    Cell* CellOf(int row, int column)
    {
        // The bounds are checked on the signed values before the size_t conversion, so a negative
        // row is rejected instead of wrapping to a huge index. Callers must hold mutex_.
        if (row < 0 || size_t(row) >= rows_.size() || column < 0 || column >= kListColumnCount)
            return nullptr;
        return &rows_[size_t(row)][size_t(column)];
    }
    void Record(const QString& call)
    {
        // This is EXPECT, not ASSERT, so after a failure the call is still logged and applied. It
        // runs before mutex_ is taken, so the check sees only the port lock.
        EXPECT_FALSE(PortLock::HeldByThisThread()) << "reporter called under the port lock: " << call.toStdString();
        std::lock_guard lock(mutex_);
        log_.push_back(call);
    }

    // mutable so the const accessors can lock it. It guards every field below, but not onCellText.
    mutable std::mutex mutex_;
    std::vector<Row> rows_;
    bool progressVisible_ = false;
    std::vector<int> progressSteps_;
    std::optional<int> threadChoices_;
    std::optional<QString> passTotal_;
    int finishedRuns_ = 0;
    std::vector<QString> log_;
};

} // namespace zelpro::testing_support

/*
 * Mirrors the list's cells under `mutex_` and queues each change as a closure that captures its
 * arguments by value. Calls that fall outside the rows or columns are dropped before anything is
 * queued, so the reporter never sees them. Deliver swaps out the pending batch under `mutex_`,
 * then runs it without that lock. `deliveryMutex_` lets only one batch run at a time, so the
 * changes reach the reporter in the order they were queued. The reporter is called on whichever
 * thread calls Deliver.
 */
#include "engine/run/report_queue.h"

namespace zelpro {

ReportQueue::Cell* ReportQueue::CellOf(int row, int column)
{
    // The negative checks come first, so the size_t casts cannot wrap. Example: with 3 rows, row 3
    // gives null.
    if (row < 0 || size_t(row) >= rows_.size() || column < 0 || column >= kListColumnCount)
        return nullptr;
    return &rows_[size_t(row)][size_t(column)];
}

const ReportQueue::Cell* ReportQueue::CellOf(int row, int column) const
{
    // The non-const overload only finds a cell and writes nothing, so casting away const here
    // changes no state.
    return const_cast<ReportQueue*>(this)->CellOf(row, column);
}

void ReportQueue::Queue(Change change)
{
    // The caller holds `mutex_`.
    pending_.push_back(std::move(change));
}

void ReportQueue::ResetRows(int rowCount)
{
    // A negative count becomes 0, and the reporter is told 0 as well.
    const int count = rowCount < 0 ? 0 : rowCount;
    std::lock_guard lock(mutex_);
    rows_.assign(size_t(count), Row{});
    for (int row = 0; row < count; ++row)
        rows_[size_t(row)][kColumnPort].text = QString::number(row + 1);
    Queue([count](EngineReporter& reporter) { reporter.ResetRows(count); });
}

void ReportQueue::SetCellText(int row, int column, const QString& text)
{
    std::lock_guard lock(mutex_);
    Cell* cell = CellOf(row, column);
    if (!cell)
        return;
    cell->text = text;
    // The text is copied because the closure runs later, maybe after the caller's string is gone.
    Queue([row, column, text](EngineReporter& reporter) { reporter.SetCellText(row, column, text); });
}

void ReportQueue::SetCellStyle(int row, int column, const CellStyle& style)
{
    std::lock_guard lock(mutex_);
    Cell* cell = CellOf(row, column);
    if (!cell)
        return;
    cell->style = style;
    Queue([row, column, style](EngineReporter& reporter) { reporter.SetCellStyle(row, column, style); });
}

QString ReportQueue::CellText(int row, int column) const
{
    std::lock_guard lock(mutex_);
    const Cell* cell = CellOf(row, column);
    return cell ? cell->text : QString();
}

CellStyle ReportQueue::CellStyleAt(int row, int column) const
{
    std::lock_guard lock(mutex_);
    const Cell* cell = CellOf(row, column);
    return cell ? cell->style : CellStyle{};
}

int ReportQueue::RowCount() const
{
    std::lock_guard lock(mutex_);
    return int(rows_.size());
}

void ReportQueue::ShowScanProgress(bool visible)
{
    std::lock_guard lock(mutex_);
    Queue([visible](EngineReporter& reporter) { reporter.ShowScanProgress(visible); });
}

void ReportQueue::SetScanProgress(int percent)
{
    // The field is atomic, so it is stored without `mutex_`, and ScanProgress reads it without
    // locking.
    scanProgress_ = percent;
    std::lock_guard lock(mutex_);
    Queue([percent](EngineReporter& reporter) { reporter.SetScanProgress(percent); });
}

void ReportQueue::SetThreadCountChoices(int portCount)
{
    std::lock_guard lock(mutex_);
    Queue([portCount](EngineReporter& reporter) { reporter.SetThreadCountChoices(portCount); });
}

void ReportQueue::FinishRun(std::function<void()> clearRunning)
{
    std::lock_guard lock(mutex_);
    Queue([clearRunning = std::move(clearRunning)](EngineReporter& reporter) { reporter.FinishRun(clearRunning); });
}

void ReportQueue::SetPassTotalText(const QString& text)
{
    std::lock_guard lock(mutex_);
    Queue([text](EngineReporter& reporter) { reporter.SetPassTotalText(text); });
}

void ReportQueue::Deliver()
{
    // This stays held while the batch runs, so a second Deliver waits and cannot slip its batch in
    // between.
    std::lock_guard delivery(deliveryMutex_);
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves `pending_` empty. Changes queued while this batch runs go into the next
        // one.
        changes.swap(pending_);
    }
    for (Change& change : changes)
        change(reporter_);
}

void ReportQueue::ShowProgress(int row, int column, const QString& text)
{
    SetCellText(row, column, text);
    // This delivers at once, so the caller must hold no engine lock. It also flushes changes that
    // other threads have queued.
    Deliver();
}

} // namespace zelpro

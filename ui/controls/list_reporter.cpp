#include "ui/controls/list_reporter.h"

#include "ui/controls/list_ctrl_cl.h"

#include <QMetaObject>

namespace zelpro {

template <typename Change>
void ListReporter::Queue(Change change)
{
    // Queued even on the GUI thread, so a direct call cannot overtake calls
    // that workers queued before it.
    CListCtrlCl* list = &list_;
    QMetaObject::invokeMethod(list, [list, change = std::move(change)] { change(*list); }, Qt::QueuedConnection);
}

void ListReporter::ResetRows(int rowCount)
{
    Queue([rowCount](CListCtrlCl& list) {
        list.DeleteAllItems();
        for (int row = 0; row < rowCount; ++row)
            list.InsertItem(row, QString::number(row + 1));
    });
}

void ListReporter::SetCellText(int row, int column, const QString& text)
{
    Queue([row, column, text](CListCtrlCl& list) { list.SetItemText(row, column, text); });
}

void ListReporter::SetCellStyle(int row, int column, const CellStyle& style)
{
    Queue([row, column, style](CListCtrlCl& list) {
        list.SetCellStyle(row, column, style.colour, style.bold, style.fontDelta);
    });
}

} // namespace zelpro

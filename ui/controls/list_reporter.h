#pragma once
// The production list's half of the engine's reporting interface. Any thread
// may call it: every call is queued to the list's (GUI) thread and applied there
// in the order the calls were made. The page derives from it and adds the rest
// of EngineReporter.

#include "engine/run/engine_reporter.h"

namespace zelpro {

class CListCtrlCl;

class ListReporter : public EngineReporter {
public:
    // The list must outlive every call; calls still queued when it is destroyed
    // are dropped.
    explicit ListReporter(CListCtrlCl& list) : list_(list) {}

    void ResetRows(int rowCount) final;
    void SetCellText(int row, int column, const QString& text) final;
    void SetCellStyle(int row, int column, const CellStyle& style) final;

private:
    template <typename Change>
    void Queue(Change change);

    CListCtrlCl& list_;
};

} // namespace zelpro

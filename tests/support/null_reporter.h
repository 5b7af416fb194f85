#pragma once
// An EngineReporter that shows nothing: for code that needs a report queue but
// whose texts no one looks at (benchmarks, dialogs built on a port manager); a
// reporter that watches one call derives from it.

#include "engine/run/engine_reporter.h"

namespace zelpro::testing_support {

class NullReporter : public EngineReporter {
public:
    void ResetRows(int) override {}
    void SetCellText(int, int, const QString&) override {}
    void SetCellStyle(int, int, const CellStyle&) override {}
    void ShowScanProgress(bool) override {}
    void SetScanProgress(int) override {}
    void SetThreadCountChoices(int) override {}
    void SetPassTotalText(const QString&) override {}
    void FinishRun(std::function<void()> clearRunning) override { clearRunning(); }
};

} // namespace zelpro::testing_support

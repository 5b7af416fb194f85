#pragma once
// The "Expert Setting" window: the loaded image's parameter words as raw hex
// numbers, one row per word with its key and label, and a check box "Use Expert
// Setting". With the box set, OK writes the typed values into the image and keeps
// the chip pages from overwriting them. The frame (ExpertFrameDlg) holds the box
// and OK; the rows are on a scrolling child page (ExpertDialog). Each row's edit
// shows and writes the word of the key its label names. GUI thread only.

#include "ui/app/content_scroll.h"
#include "ui/pages/template_dialog.h"
#include "util/settings.h"

#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QLineEdit;
class QScrollBar;

namespace zelpro {

class SettingDialog;
class ValidatedEdits;

// Row i of the page: static 3083 + i and edit 1116 + i.
inline constexpr int kExpertRowCount = 85;
inline constexpr int kFirstExpertLabel = 3083;
inline constexpr int kFirstExpertEdit = 1116;

struct ExpertRow {
    int index = 0;       // row i
    uint32_t key = 0;    // the word the row names, shows and writes
    QString label;       // "0x%08X %s" of the key and the table's label
    bool zeroWhenAbsent; // an absent word shows "0"; else the edit keeps its text
};

// The rows an image of the family shows: the old layout's 48, the KV2208's 75
// (keys raised by 0x14 for the newer generation), the card controller's 85; none
// for any other family.
std::vector<ExpertRow> ExpertRowsFor(uint32_t chipFamily, bool newGeneration);

// The scrolling child page (template 129).
class ExpertDialog : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 129;

    // setting and settings must outlive the page.
    ExpertDialog(SettingDialog& setting, const ZelproSettings& settings, QWidget* parent);

    const std::vector<ExpertRow>& Rows() const { return rows_; }
    QLineEdit* RowEdit(int index) const;
    ValidatedEdits& Edits() { return *edits_; }

    // The content scroll: the range is the rows' full height less the page's height.
    void OnVScroll(ScrollCode code, int thumbPosition = 0);
    int ScrollPosition() const { return scrollPosition_; }
    int ScrollRange() const;
    QScrollBar* ScrollBar() const { return scrollBar_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();
    void OnScrollAction(int action);

    SettingDialog& setting_;
    const ZelproSettings& settings_;
    std::vector<ExpertRow> rows_;
    ValidatedEdits* edits_ = nullptr;
    QScrollBar* scrollBar_ = nullptr;
    QRect initialRect_; // as made from the template: the height of all rows
    int clientHeight_ = 0;
    int scrollPosition_ = 0;
};

// The modal frame (template 130). The opener stores the chip page into the image
// first: Open does both.
class ExpertFrameDlg : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 130;
    static constexpr int kUseExpertCheck = 1109;

    // Stores the chip page's parameters into the image (SettingDialog::StoreChipParameters),
    // then runs the window modally; a refused field (the page shows its message)
    // opens no window and leaves the image untouched.
    static void Open(SettingDialog& setting, const ZelproSettings& settings, QWidget* parent);

    // setting and settings must outlive the window; the chip page must already be stored.
    ExpertFrameDlg(SettingDialog& setting, const ZelproSettings& settings, QWidget* parent = nullptr);
    ~ExpertFrameDlg() override;

    ExpertDialog* Page() const { return page_; }

    // IDOK: the flag, the words when it is set, the chip page reloaded, then closed.
    // A value that is not hex (the edits take nothing else) refuses the whole OK.
    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void OnInitDialog();
    void OnUseExpertSetting();
    bool UseExpertChecked() const;

    SettingDialog& setting_;
    const ZelproSettings& settings_;
    ExpertDialog* page_ = nullptr;
};

} // namespace zelpro

/*
 * Builds the expert window: ExpertRowsFor picks the labelled keys for the image's chip family,
 * ExpertDialog shows one label and one hex edit per row on a scrolling child page, and
 * ExpertFrameDlg hosts that page with the use-expert check box and OK. When it opens, the frame
 * fills the edits from the image's parameter words. On OK it checks every row before writing
 * anything back, then has the Setting page reload the chip page. Scrolling moves the page's child
 * widgets by the scroll delta, and the bar, the wheel and the bar's arrow and page actions all go
 * through OnVScroll.
 */
#include "ui/pages/expert_dialog.h"

#include "image/expert_labels.h"
#include "ui/pages/identity_fields.h"
#include "ui/pages/setting_dialog.h"
#include "util/text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QWheelEvent>

#include <utility>

namespace zelpro {

namespace {

constexpr int kTitleString = 180;
constexpr int kUseExpertString = 184;
constexpr uint32_t kNewGenerationKeyRaise = 0x14;
// The card controller's rows from here on name words past its layout's run (key
// 0x301FA on): an absent one keeps the edit's own text.
constexpr int kFirstCardExtraRow = 59;
// Where the frame puts its page: this far from the left, right and top, and
// twice as far from the bottom.
constexpr int kPageMarginX = 20;
constexpr int kPageMarginY = 60;

const QString kExpertValueText = QStringLiteral("Each value must be a hex number of at most 8 digits.");

// Labels and edits run in parallel from their first ids: row 2 is label kFirstExpertLabel + 2 and
// edit kFirstExpertEdit + 2.
int LabelId(int row) { return kFirstExpertLabel + row; }
int EditId(int row) { return kFirstExpertEdit + row; }

// Every one of the kExpertRowCount edits gets an up-to-8-hex-digit rule, including the rows a
// family hides.
EditRules ExpertEditRules()
{
    EditRules rules;
    for (int row = 0; row < kExpertRowCount; ++row)
        rules[EditId(row)] = {TextRule::HexDigits, 8};
    return rules;
}

ScrollCode WheelScrollCode(const QWheelEvent& event)
{
    // Turned towards the operator: the rows move up.
    return event.angleDelta().y() < 0 ? ScrollCode::LineDown : ScrollCode::LineUp;
}

} // namespace

// Rows follow the family's table in order, capped at kExpertRowCount so no id runs past the
// template's controls. The raise applies only to kChipFamily2208 images of the new generation: a
// table key 0x100 becomes 0x114, and its label begins "0x00000114 " followed by the table text.
std::vector<ExpertRow> ExpertRowsFor(uint32_t chipFamily, bool newGeneration)
{
    const std::span<const ExpertParamLabel> table = ExpertParamLabelsFor(ChipFamilyTag(chipFamily));
    const uint32_t raise = chipFamily == uint32_t(kChipFamily2208) && newGeneration ? kNewGenerationKeyRaise : 0;
    std::vector<ExpertRow> rows;
    for (size_t i = 0; i < table.size() && i < size_t(kExpertRowCount); ++i) {
        ExpertRow row;
        row.index = int(i);
        row.key = table[i].key + raise;
        row.label = QString::asprintf("0x%08X ", row.key) + table[i].label;
        // zeroWhenAbsent is false only for kChipFamilyQrt1 rows from kFirstCardExtraRow on.
        row.zeroWhenAbsent = !(chipFamily == uint32_t(kChipFamilyQrt1) && row.index >= kFirstCardExtraRow);
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- the page ------------------------------------------------------------------------------

ExpertDialog::ExpertDialog(SettingDialog& setting, const ZelproSettings& settings, QWidget* parent)
    : TemplateDialog(kTemplateId, parent), setting_(setting), settings_(settings)
{
    setWindowFlags(Qt::Widget);
    OnInitDialog();
}

void ExpertDialog::OnInitDialog()
{
    // Captured before any resize, so it keeps the template's full height, which ScrollRange
    // compares with the visible height.
    initialRect_ = geometry();
    scrollPosition_ = 0;
    rows_ = ExpertRowsFor(setting_.ImageFamily(), setting_.Document().newGeneration() != 0);
    for (const ExpertRow& row : rows_)
        if (QWidget* label = DialogItem(this, LabelId(row.index)))
            label->setProperty("text", row.label);
    // Both the label and the edit of every row past the family's count are hidden; when the
    // family's table is empty, all rows hide.
    for (int i = int(rows_.size()); i < kExpertRowCount; ++i)
        for (int id : {LabelId(i), EditId(i)})
            if (QWidget* control = DialogItem(this, id))
                control->hide();
    edits_ = new ValidatedEdits(this, ExpertEditRules(), settings_);

    // The bar is made in code, not taken from the template, so resizeEvent places it; the event
    // filter routes wheel events over the bar to the page's own wheelEvent.
    scrollBar_ = new QScrollBar(Qt::Vertical, this);
    scrollBar_->installEventFilter(this);
    connect(scrollBar_, &QAbstractSlider::actionTriggered, this, &ExpertDialog::OnScrollAction);
    // Dragging the thumb scrolls only when it is let go.
    connect(scrollBar_, &QAbstractSlider::sliderReleased, this,
            [this] { OnVScroll(ScrollCode::ThumbPosition, scrollBar_->sliderPosition()); });
}

QLineEdit* ExpertDialog::RowEdit(int index) const
{
    return Item<QLineEdit>(EditId(index));
}

int ExpertDialog::ScrollRange() const
{
    // A template 900 pixels tall shown in 300 pixels gives a range of 600; a page at least as tall
    // as the template gives 0.
    return std::max(0, initialRect_.height() - clientHeight_);
}

void ExpertDialog::resizeEvent(QResizeEvent* event)
{
    TemplateDialog::resizeEvent(event);
    clientHeight_ = height();
    // resizeEvent can arrive before OnInitDialog makes the bar; clientHeight_ is still recorded so
    // ScrollRange stays right.
    if (!scrollBar_)
        return;
    const int range = ScrollRange();
    const int barWidth = scrollBar_->sizeHint().width();
    scrollBar_->setGeometry(width() - barWidth, 0, barWidth, height());
    scrollBar_->setRange(0, range);
    // The page step is a third of the range (200 for a range of 600). The bar is disabled when
    // nothing is hidden, and it is raised above the rows it overlays.
    scrollBar_->setPageStep(range / 3);
    scrollBar_->setEnabled(range > 0);
    scrollBar_->raise();
    // A page grown past its rows' end takes them back down.
    if (scrollPosition_ > range)
        OnVScroll(ScrollCode::ThumbPosition, range);
    scrollBar_->setValue(scrollPosition_);
}

void ExpertDialog::OnVScroll(ScrollCode code, int thumbPosition)
{
    // ScrollDelta turns the code into a change of position from the current position and the
    // range. Moving every direct child up by that change scrolls the content; the bar, also a
    // child, is skipped, and so are window-type children.
    const int delta = ScrollDelta(code, thumbPosition, scrollPosition_, ScrollRange());
    if (delta != 0) {
        scrollPosition_ += delta;
        // The rows move; the scroll bar stays.
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (child != scrollBar_ && !child->isWindow())
                child->move(child->pos() - QPoint(0, delta));
    }
    if (scrollBar_)
        scrollBar_->setSliderPosition(scrollPosition_);
}

void ExpertDialog::OnScrollAction(int action)
{
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub: OnVScroll(ScrollCode::LineUp); break;
    case QAbstractSlider::SliderSingleStepAdd: OnVScroll(ScrollCode::LineDown); break;
    case QAbstractSlider::SliderPageStepSub: OnVScroll(ScrollCode::PageUp); break;
    case QAbstractSlider::SliderPageStepAdd: OnVScroll(ScrollCode::PageDown); break;
    case QAbstractSlider::SliderMove: return; // the thumb follows the mouse; the rows wait for its release
    // Other actions scroll nothing and only put the bar back at the real position.
    default: scrollBar_->setSliderPosition(scrollPosition_); break;
    }
}

void ExpertDialog::wheelEvent(QWheelEvent* event)
{
    // A purely horizontal wheel is ignored, so it can go on to the parent.
    if (event->angleDelta().y() == 0) {
        event->ignore();
        return;
    }
    OnVScroll(WheelScrollCode(*event));
    event->accept();
}

bool ExpertDialog::eventFilter(QObject* watched, QEvent* event)
{
    // The wheel over the scroll bar scrolls as anywhere else on the page.
    if (watched == scrollBar_ && event->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(event));
        // Returning true also keeps the bar from handling the same wheel event itself.
        return true;
    }
    return TemplateDialog::eventFilter(watched, event);
}

// ---- the frame -----------------------------------------------------------------------------

void ExpertFrameDlg::Open(SettingDialog& setting, const ZelproSettings& settings, QWidget* parent)
{
    if (!setting.StoreChipParameters())
        return;
    // The frame lives on the stack and is destroyed when exec returns, and its destructor removes
    // the application event filter.
    ExpertFrameDlg frame(setting, settings, parent);
    frame.exec();
}

ExpertFrameDlg::ExpertFrameDlg(SettingDialog& setting, const ZelproSettings& settings, QWidget* parent)
    : TemplateDialog(kTemplateId, parent), setting_(setting), settings_(settings)
{
    OnInitDialog();
    // An application-wide filter sees Enter presses on every widget before they are handled,
    // including the page's edits.
    qApp->installEventFilter(this);
}

ExpertFrameDlg::~ExpertFrameDlg()
{
    qApp->removeEventFilter(this);
}

void ExpertFrameDlg::OnInitDialog()
{
    setFixedSize(size());
    SetTitleFromString(kTitleString);
    SetItemTextFromString(kUseExpertCheck, kUseExpertString);

    page_ = new ExpertDialog(setting_, settings_, this);
    // A 600 by 500 frame gives a 560 by 380 page placed at (20, 60).
    page_->setGeometry(kPageMarginX, kPageMarginY, width() - 2 * kPageMarginX, height() - 2 * kPageMarginY);
    page_->show();

    if (auto* use = Item<QAbstractButton>(kUseExpertCheck)) {
        use->setChecked(setting_.UseExpert());
        connect(use, &QAbstractButton::clicked, this, &ExpertFrameDlg::OnUseExpertSetting);
    }
    // Called once by hand, because setChecked above does not emit clicked.
    OnUseExpertSetting();

    const ParameterMap& words = setting_.Image().parameters;
    for (const ExpertRow& row : page_->Rows()) {
        const auto word = words.find(row.key);
        if (word != words.end())
            page_->Edits().SetText(kFirstExpertEdit + row.index, IntToHexString(int32_t(word->second)));
        else if (row.zeroWhenAbsent)
            page_->Edits().SetText(kFirstExpertEdit + row.index, QStringLiteral("0"));
    }
}

bool ExpertFrameDlg::UseExpertChecked() const
{
    const auto* use = Item<QAbstractButton>(kUseExpertCheck);
    // A missing check box counts as unchecked.
    return use && use->isChecked();
}

void ExpertFrameDlg::OnUseExpertSetting()
{
    const bool on = UseExpertChecked();
    for (int row = 0; row < kExpertRowCount; ++row)
        if (QLineEdit* edit = page_->RowEdit(row))
            edit->setEnabled(on);
}

void ExpertFrameDlg::accept()
{
    // All rows are checked first, so one bad value refuses OK with nothing changed, not even the
    // flag.
    const bool use = UseExpertChecked();
    // Every value is read before any word is written.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    if (use) {
        const ParameterMap& words = setting_.Image().parameters;
        for (const ExpertRow& row : page_->Rows()) {
            const QString text = page_->Edits().Text(kFirstExpertEdit + row.index);
            if (!IsHexString(text, 8)) {
                setting_.Message(kExpertValueText);
                return;
            }
            // A word the image lacks is not created.
            if (words.contains(row.key))
                writes.emplace_back(row.key, uint32_t(HexStringToInt(text)));
        }
    }
    // The flag is stored either way; the words only when it is set, after which the LED words are
    // reloaded from them. ReloadChipParameters refills the chip page in both cases.
    setting_.SetUseExpert(use);
    if (use) {
        for (const auto& [key, value] : writes)
            setting_.Image().parameters[key] = value;
        setting_.LoadLedWords();
    }
    setting_.ReloadChipParameters();
    TemplateDialog::accept();
}

bool ExpertFrameDlg::eventFilter(QObject* watched, QEvent* event)
{
    // Enter never acts in the window, not even on its OK button.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        auto* widget = qobject_cast<QWidget*>(watched);
        // The window test limits the swallowing to this frame's widgets, so Enter still works in
        // other windows; the page is a child widget and counts as part of this window.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && widget && widget->window() == this)
            return true;
    }
    return TemplateDialog::eventFilter(watched, event);
}

void ExpertFrameDlg::wheelEvent(QWheelEvent* event)
{
    if (event->angleDelta().y() == 0) {
        event->ignore();
        return;
    }
    // The wheel over the frame outside the page also scrolls the page's rows.
    page_->OnVScroll(WheelScrollCode(*event));
    event->accept();
}

} // namespace zelpro

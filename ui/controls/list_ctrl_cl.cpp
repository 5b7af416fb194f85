/*
 * Implements CListCtrlCl as a QTableView over ListItems, a model that holds one QStringList per
 * row and a flat vector of per-cell styles, with ListCellPainter sending every cell's painting to
 * CListCtrlCl::DrawItem. The public mutators assert they run on the widget's thread and go through
 * the model, which emits the insert, reset and dataChanged signals the view repaints from.
 * DrawItem looks up the cell's style for its pen colour and font, and falls back to the base font
 * and the default colour. Styles are keyed only by row and column numbers, so inserting a row or
 * column ahead of a styled cell leaves the style on the same coordinates; clearing the rows drops
 * all styles.
 */
#include "ui/controls/list_ctrl_cl.h"

#include "ui/controls/gdi_look.h"

#include <QAbstractItemDelegate>
#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QPainter>
#include <QThread>

#include <algorithm>
#include <vector>

namespace zelpro {

// The list's contents: the cell texts and the cell styles. Changed on the GUI
// thread only.
class ListItems final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Only the root level has rows; any valid parent reports zero, which keeps the model a flat
    // table, and columnCount follows the same rule.
    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(rows_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columns_; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        // Only DisplayRole is answered. Fonts and colours are not model roles; DrawItem reads them
        // from the style list. An out-of-range cell yields an invalid QVariant, which GetItemText
        // turns into an empty string.
        if (role != Qt::DisplayRole || !Contains(index.row(), index.column()))
            return {};
        return rows_[size_t(index.row())][index.column()];
    }

    bool Contains(int row, int column) const
    {
        return row >= 0 && row < rowCount() && column >= 0 && column < columns_;
    }

    // The position is clamped to [0, column count]: with 3 columns, 10 becomes 3 (an append) and
    // -1 becomes 0. Every existing row gets an empty cell there, so each row stays exactly
    // columns_ long.
    int InsertColumn(int column)
    {
        column = std::clamp(column, 0, columns_);
        beginInsertColumns({}, column, column);
        for (QStringList& row : rows_)
            row.insert(column, QString());
        ++columns_;
        endInsertColumns();
        return column;
    }

    int InsertRow(int row, const QString& text)
    {
        // The position is clamped to [0, row count]. The new row has columns_ empty cells with the
        // text in the first one; with no columns yet, the text is dropped.
        row = std::clamp(row, 0, rowCount());
        beginInsertRows({}, row, row);
        QStringList cells(columns_);
        if (columns_ > 0)
            cells[0] = text;
        rows_.insert(rows_.begin() + row, cells);
        endInsertRows();
        return row;
    }

    // Resets rows and styles but keeps the column count and the header sections.
    void Clear()
    {
        beginResetModel();
        rows_.clear();
        styles_.clear();
        endResetModel();
    }

    bool SetText(int row, int column, const QString& text)
    {
        if (!Contains(row, column))
            return false;
        rows_[size_t(row)][column] = text;
        const QModelIndex cell = index(row, column);
        emit dataChanged(cell, cell, {Qt::DisplayRole});
        return true;
    }

    // Keeps at most one style per cell by replacing a match instead of appending. The roles in
    // dataChanged only prompt a repaint, since data() never serves them.
    void SetStyle(const CListCtrlCl::CellStyle& style)
    {
        if (!Contains(style.row, style.column))
            return;
        auto found = FindStyle(style.row, style.column);
        if (found != styles_.end())
            *found = style;
        else
            styles_.push_back(style);
        const QModelIndex cell = index(style.row, style.column);
        emit dataChanged(cell, cell, {Qt::FontRole, Qt::ForegroundRole});
    }

    std::optional<CListCtrlCl::CellStyle> Style(int row, int column) const
    {
        auto found = std::find_if(styles_.begin(), styles_.end(),
                                  [&](const auto& style) { return style.row == row && style.column == column; });
        if (found == styles_.end())
            return std::nullopt;
        return *found;
    }

private:
    std::vector<CListCtrlCl::CellStyle>::iterator FindStyle(int row, int column)
    {
        return std::find_if(styles_.begin(), styles_.end(),
                            [&](const auto& style) { return style.row == row && style.column == column; });
    }

    // Kept apart from rows_ because the column count must survive when there are no rows.
    int columns_ = 0;
    std::vector<QStringList> rows_;
    // Unordered, and searched linearly by Style and FindStyle.
    std::vector<CListCtrlCl::CellStyle> styles_;
};

// Hands every cell to CListCtrlCl::DrawItem.
class ListCellPainter final : public QAbstractItemDelegate {
public:
    explicit ListCellPainter(CListCtrlCl* list) : QAbstractItemDelegate(list), list_(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        list_->DrawItem(painter, option.rect, index, option.state.testFlag(QStyle::State_Selected));
    }

    // Returns the size the view already offers, so row height comes from the vertical header (see
    // SetRowHeight), not from the text.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return option.rect.size();
    }

private:
    CListCtrlCl* list_;
};

CListCtrlCl::CListCtrlCl(QWidget* parent)
    : QTableView(parent), header_(new CHeaderCtrlCl(this)), items_(new ListItems(this))
{
    setModel(items_);
    setHorizontalHeader(header_);
    setItemDelegate(new ListCellPainter(this));
    verticalHeader()->hide();
    setShowGrid(false);
    setWordWrap(false);
    setEditTriggers(NoEditTriggers);
    setSelectionBehavior(SelectRows);
    setSelectionMode(ExtendedSelection);
    // DrawItem reads each column's alignment from the header at paint time, so an alignment change
    // only needs the viewport repainted.
    connect(header_, &CHeaderCtrlCl::alignmentChanged, viewport(), qOverload<>(&QWidget::update));
}

CListCtrlCl::~CListCtrlCl() = default;

// The heading goes to the header before the model adds the column. The width is then applied to
// the clamped index the model returned, and a negative width becomes 0.
int CListCtrlCl::InsertColumn(int column, const QString& heading, int width)
{
    Q_ASSERT(QThread::currentThread() == thread());
    header_->AppendHeading(heading);
    const int inserted = items_->InsertColumn(column);
    header_->resizeSection(inserted, std::max(width, 0));
    return inserted;
}

int CListCtrlCl::GetColumnCount() const
{
    return items_->columnCount();
}

void CListCtrlCl::SetColumnWidth(int column, int width)
{
    // Out-of-range columns are ignored.
    if (column >= 0 && column < GetColumnCount())
        header_->resizeSection(column, std::max(width, 0));
}

int CListCtrlCl::GetColumnWidth(int column) const
{
    return header_->sectionSize(column);
}

int CListCtrlCl::InsertItem(int row, const QString& text)
{
    Q_ASSERT(QThread::currentThread() == thread());
    return items_->InsertRow(row, text);
}

void CListCtrlCl::DeleteAllItems()
{
    Q_ASSERT(QThread::currentThread() == thread());
    items_->Clear();
}

int CListCtrlCl::GetItemCount() const
{
    return items_->rowCount();
}

bool CListCtrlCl::SetItemText(int row, int column, const QString& text)
{
    Q_ASSERT(QThread::currentThread() == thread());
    return items_->SetText(row, column, text);
}

QString CListCtrlCl::GetItemText(int row, int column) const
{
    return items_->data(items_->index(row, column), Qt::DisplayRole).toString();
}

// The font height is fixed at call time as base height + delta (base 12, delta 2 gives 14), and
// the width is copied from the current base. A later SetBaseFont therefore leaves already-styled
// cells unchanged.
void CListCtrlCl::SetCellStyle(int row, int column, uint32_t textColour, bool bold, int fontDelta)
{
    Q_ASSERT(QThread::currentThread() == thread());
    items_->SetStyle(CellStyle{row, column, textColour, bold, baseFontHeight_ + fontDelta, baseFontWidth_});
}

std::optional<CListCtrlCl::CellStyle> CListCtrlCl::GetCellStyle(int row, int column) const
{
    return items_->Style(row, column);
}

void CListCtrlCl::SetRowHeight(int height)
{
    // Negative heights count as 0. A positive height fixes every row at exactly that size, even
    // below the style's usual minimum. Zero only restores the default size and leaves the fixed
    // mode and minimum in place.
    rowHeight_ = std::max(height, 0);
    if (rowHeight_ > 0) {
        verticalHeader()->setMinimumSectionSize(0);
        verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        verticalHeader()->setDefaultSectionSize(rowHeight_);
    } else {
        verticalHeader()->resetDefaultSectionSize();
    }
}

void CListCtrlCl::SetBaseFont(int height, int width)
{
    baseFontHeight_ = height;
    baseFontWidth_ = width;
    // Only cells without a style of their own change, so repainting the viewport is enough.
    viewport()->update();
}

QFont CListCtrlCl::CellFont(int row, int column) const
{
    const QString face = QString::fromLatin1(kListFontFace);
    if (const auto style = GetCellStyle(row, column))
        return MakePixelFont(face, style->fontHeight, style->fontWidth, style->bold);
    return MakePixelFont(face, baseFontHeight_, baseFontWidth_, false);
}

void CListCtrlCl::DrawItem(QPainter* painter, const QRect& cellRect, const QModelIndex& index, bool selected) const
{
    const int row = index.row();
    const int column = index.column();
    painter->save();
    painter->fillRect(cellRect, selected ? palette().color(QPalette::Active, QPalette::Highlight)
                                     : palette().color(QPalette::Active, QPalette::Base));

    // The text sits as the widget font's line would: moved 1 pixel right and
    // centred by that line's height, whatever the cell's own font.
    const int lineHeight = fontMetrics().height();
    // Example: a 20-pixel cell with a 14-pixel widget line gives a text rectangle moved down 3 and
    // right 1. Drawing with AlignTop keeps the text at that spot even when the cell font is
    // taller.
    const QRect textRect = cellRect.translated(1, (cellRect.height() - lineHeight) / 2);

    // Selected rows keep their own text colour.
    const auto style = GetCellStyle(row, column);
    painter->setPen(ColorFromColorRef(style ? style->textColour : defaultTextColour_));
    painter->setFont(CellFont(row, column));
    // Clipping stops long text from spilling into the next cell.
    painter->setClipRect(cellRect);
    painter->drawText(textRect, int(header_->ColumnAlignment(column) | Qt::AlignTop),
                      index.data(Qt::DisplayRole).toString());
    painter->restore();
}

} // namespace zelpro

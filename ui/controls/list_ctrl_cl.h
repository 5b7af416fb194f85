#pragma once
// The production list: one row per port, every cell drawn by the list itself so
// that single cells carry their own text colour, weight and font size. It is
// changed only on the GUI thread (ListReporter brings the engine's calls there).

#include "ui/controls/header_ctrl_cl.h"

#include <QString>
#include <QTableView>

#include <cstdint>
#include <optional>

class QPainter;

namespace zelpro {

class ListItems;

class CListCtrlCl : public QTableView {
    Q_OBJECT
public:
    // The look of one cell; colours are COLORREF values (0x00BBGGRR).
    struct CellStyle {
        int row = 0;
        int column = 0;
        uint32_t textColour = 0;
        bool bold = false;
        int fontHeight = 0;
        int fontWidth = 0;
        friend bool operator==(const CellStyle&, const CellStyle&) = default;
    };

    explicit CListCtrlCl(QWidget* parent = nullptr);
    ~CListCtrlCl() override;

    CHeaderCtrlCl* GetHeaderCtrl() const { return header_; }

    // Columns: the heading goes to the header, aligned left. Returns the index
    // the column took (at most the column count).
    int InsertColumn(int column, const QString& heading, int width);
    int GetColumnCount() const;
    void SetColumnWidth(int column, int width);
    int GetColumnWidth(int column) const;

    // Rows. Texts are shown literally ("&" included). Cells outside the list are
    // ignored (SetItemText returns false) and read as empty.
    int InsertItem(int row, const QString& text);
    // Drops every row and, with them, their cell styles.
    void DeleteAllItems();
    int GetItemCount() const;
    bool SetItemText(int row, int column, const QString& text);
    QString GetItemText(int row, int column) const;

    // The cell's colour, weight and font height (the base height + delta);
    // setting it again replaces it. Colour 0, not bold, delta 0 is the list's
    // default look. Cells outside the list are ignored.
    void SetCellStyle(int row, int column, uint32_t textColour, bool bold, int fontDelta);
    std::optional<CellStyle> GetCellStyle(int row, int column) const;

    // Row height in pixels; 0 keeps the style's own.
    void SetRowHeight(int height);
    // The cell font's height and width when a cell has no style of its own.
    void SetBaseFont(int height, int width);

    // The font a cell is drawn with.
    QFont CellFont(int row, int column) const;

protected:
    friend class ListCellPainter;
    // Draws one cell of a row.
    void DrawItem(QPainter* painter, const QRect& cellRect, const QModelIndex& index, bool selected) const;

private:
    CHeaderCtrlCl* header_;
    ListItems* items_;
    int rowHeight_ = 0;
    int baseFontHeight_ = 12;
    int baseFontWidth_ = 0;
    uint32_t defaultTextColour_ = 0;
};

} // namespace zelpro

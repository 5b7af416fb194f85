#pragma once
// The pages' group box: a caption and a frame drawn by the box itself. With no
// border colour chosen, the application style draws the frame; with one, three
// plain sides in that colour, the top edge left open under the caption row.
// In header style the box draws no frame but a line through the middle of the
// caption row (with a light line under it when 3D), on the window colour.

#include <QColor>
#include <QString>
#include <QWidget>

class QPainter;

namespace zelpro {

class CXGroupBox : public QWidget {
    Q_OBJECT
public:
    explicit CXGroupBox(QWidget* parent = nullptr);

    // The caption, drawn literally.
    void setText(const QString& text);
    const QString& text() const { return text_; }

    void SetCaptionColour(const QColor& colour);
    QColor CaptionColour() const { return captionColour_; }
    // An invalid colour means none chosen.
    void SetBorderColour(const QColor& colour);
    // Off: the plain frame even when no border colour is chosen.
    void SetUseTheme(bool useTheme);
    void SetFontBold();

    // Off: the caption keeps its colour when the box is disabled (on by default).
    void SetGreyWhenDisabled(bool grey);
    // A header line instead of the frame (off by default).
    void SetHeaderStyle(bool header);
    // The header line's light second line (on by default).
    void Set3DHeaderLine(bool threeD);
    // Qt::AlignLeft (the default) or Qt::AlignRight: the caption sits 3 pixels in
    // from that edge; in header style only with the 3D line, else at the edge.
    void SetCaptionAlignment(Qt::Alignment alignment);

    // Half the caption row: the frame's sides start at twice this below the top.
    int BorderOffset() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int CaptionHeight() const;
    QRect CaptionRect() const;
    void DrawBorder(QPainter& painter, const QRect& border) const;
    void DrawFrame(QPainter& painter, const QRect& border, const QColor& colour) const;
    void DrawHeaderLine(QPainter& painter, const QRect& border, const QColor& colour) const;
    void DrawCaption(QPainter& painter) const;
    QColor PenColour(const QColor& colour) const;

    QString text_;
    QColor captionColour_;
    QColor borderColour_;
    bool useTheme_ = true;
    bool greyWhenDisabled_ = true;
    bool headerStyle_ = false;
    bool headerLine3D_ = true;
    bool alignRight_ = false;
};

} // namespace zelpro

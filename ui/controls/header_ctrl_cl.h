#pragma once
// The production list's column heading: each heading painted over a vertical
// colour gradient (the base colour on the bottom line, darker by the gradient
// step on every line above), in a 15-pixel face, aligned per column.

#include <QColor>
#include <QHeaderView>
#include <QString>
#include <QStringList>

class QPainter;

namespace zelpro {

class CHeaderCtrlCl : public QHeaderView {
    Q_OBJECT
public:
    explicit CHeaderCtrlCl(QWidget* parent = nullptr);

    // Called by CListCtrlCl::InsertColumn: one more heading, aligned left.
    void AppendHeading(const QString& heading);
    const QStringList& Headings() const { return headings_; }

    // One character per column: '0' left, '1' centred, '2' right; any other
    // character, or a column past the end, is centred.
    const QString& Alignment() const { return alignment_; }
    void SetAlignment(const QString& alignment);
    // The list's cells follow the same characters.
    Qt::Alignment ColumnAlignment(int column) const;

    void SetBaseColour(int red, int green, int blue);
    void SetGradientStep(int step);
    // The colour of the line `linesAboveBottom` lines above the bottom line.
    QColor GradientColour(int linesAboveBottom) const;

signals:
    void alignmentChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void FillGradient(QPainter& painter, int left, int right, int top, int bottom) const;

    QStringList headings_;
    QString alignment_;
    int baseRed_ = 171;
    int baseGreen_ = 199;
    int baseBlue_ = 235;
    int gradientStep_ = 8;
    int fontHeight_ = 15;
    int fontWidth_ = 0;
    QColor textColour_ = Qt::black;
    QColor separatorColour_ = QColor(183, 183, 183);
    QColor highlightColour_ = Qt::white;
};

} // namespace zelpro

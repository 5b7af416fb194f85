#pragma once
// A push button, check box or radio button drawn from bitmaps and shaped by a
// mask bitmap: the mask's white pixels lie outside the button, both for the eye
// and for the mouse.

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QRegion>

class QPainter;

namespace zelpro {

// Every pixel that is not exactly white, as one rectangle per run of such
// pixels in a row.
QRegion CreateRegionFromBitmap(const QImage& mask);

class CxSkinButton : public QAbstractButton {
    Q_OBJECT
public:
    enum Kind { PushButton = 0, CheckBox = 2, RadioButton = 4 };

    explicit CxSkinButton(Kind kind = PushButton, QWidget* parent = nullptr);

    Kind GetKind() const { return kind_; }

    // A missing (null) state bitmap draws the button face colour; a null focus
    // bitmap means none. The button takes the mask's size and shape; without a
    // mask it keeps its size and its whole rectangle.
    void SetSkin(const QPixmap& normal, const QPixmap& down, const QPixmap& over, const QPixmap& disabled,
                 const QPixmap& focus, const QPixmap& mask);
    void SetTextColour(const QColor& colour);

    // Check state: always 0 for a push button. Checking a radio button unchecks
    // the other skinned radio buttons of its group: its QButtonGroup, else its
    // siblings that have none.
    void SetCheck(int state);
    int GetCheck() const { return checked_; }

    QSize sizeHint() const override;

protected:
    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void UncheckFromGroup();
    void ClickCheck();
    QList<CxSkinButton*> GroupMembers() const;
    void DrawBitmap(QPainter& painter, const QPixmap& bitmap) const;
    const QPixmap& StateBitmap() const;

    Kind kind_;
    int checked_ = 0;
    bool hover_ = false;
    QPixmap normal_, down_, disabled_, mask_, over_, focus_;
    QColor textColour_;
    QRegion shape_;
};

} // namespace zelpro

#pragma once
// A check box or radio button that paints a standard box and its text over the
// page's own background. Disabled, both the box and the text are greyed.

#include <QAbstractButton>

namespace zelpro {

class CTransparentCheckBox : public QAbstractButton {
    Q_OBJECT
public:
    // A radio button is exclusive among its siblings, or within its
    // QButtonGroup when it has one.
    explicit CTransparentCheckBox(bool radio = false, QWidget* parent = nullptr);

    bool IsRadio() const { return radio_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool radio_;
};

} // namespace zelpro

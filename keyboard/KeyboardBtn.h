// One key of the on-screen keyboard: a push button that keeps the texts of
// the three pages and can be driven by synthetic mouse events (touch).
#pragma once

#include <QEvent>
#include <QPushButton>
#include <QString>

class KeyboardBtn : public QPushButton {
    Q_OBJECT

public:
    explicit KeyboardBtn(QPushButton* parent = nullptr);

    bool isSpecial() const { return special; }
    void setSpecial(bool s) { special = s; }
    const QString& lettersText() const { return letters; }
    const QString& numbers1Text() const { return numbers1; }
    const QString& numbers2Text() const { return numbers2; }
    void setPageTexts(const QString& letters, const QString& numbers1, const QString& numbers2);

    // A left-button press or release at (0, 0), handed to the button's own
    // event handler: the button behaves as under a mouse (the click comes
    // with the release over the button; auto-repeat while it is down).
    void pressBtn();
    void releaseBtn();
    // A mouse move with the left button held. A local position outside the
    // button (-1, -1) lets it go up without a click at the release.
    using QPushButton::moveEvent;
    void moveEvent(const QPoint& localPos, const QPoint& screenPos);

private:
    void deliverMouse(QEvent::Type type, const QPoint& localPos, const QPoint& screenPos);

    bool special = false;
    QString letters;
    QString numbers1;
    QString numbers2;
};

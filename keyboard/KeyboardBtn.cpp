/*
 * Builds left-button mouse events and hands them straight to the button's own event(), so a key
 * can be pressed, dragged and released without a mouse.
 */
#include "KeyboardBtn.h"

#include <QMouseEvent>

KeyboardBtn::KeyboardBtn(QPushButton* parent) : QPushButton(parent) {}

void KeyboardBtn::setPageTexts(const QString& l, const QString& n1, const QString& n2)
{
    letters = l;
    numbers1 = n1;
    numbers2 = n2;
}

void KeyboardBtn::deliverMouse(QEvent::Type type, const QPoint& localPos, const QPoint& screenPos)
{
    // Qt reports no changed button for a move; the button held down travels in the next argument.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent ev(type, QPointF(localPos), QPointF(screenPos), button, Qt::LeftButton, Qt::NoModifier);
    event(&ev);
}

void KeyboardBtn::pressBtn()
{
    deliverMouse(QEvent::MouseButtonPress, QPoint(0, 0), mapToGlobal(QPoint(0, 0)));
}

void KeyboardBtn::releaseBtn()
{
    deliverMouse(QEvent::MouseButtonRelease, QPoint(0, 0), mapToGlobal(QPoint(0, 0)));
}

void KeyboardBtn::moveEvent(const QPoint& localPos, const QPoint& screenPos)
{
    deliverMouse(QEvent::MouseMove, localPos, screenPos);
}

/*
 * Builds an on-screen keyboard from a table of key definitions and sends what is typed to a
 * dispatcher as UTF-8 text or a KEY_ name. Touch events are taken by the keyboard itself, which
 * finds the key under the finger and presses, moves or releases it; the key's click then runs
 * keyHandler. The flags numbers, secondPage and shift select both the labels and the text sent, so
 * updateKeysText has to follow each change of them.
 */
#include "Keyboard.h"

#include "KeyboardBtn.h"
#include "KeyboardLayout.h"
#include "RegularFile.h"
#include "klavro/KeyboardIf.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QGridLayout>
#include <QTouchEvent>

#include <new>

namespace {

// Desktops up to this height get the short label of the numbers key.
constexpr int smallDesktopHeight = 399;

} // namespace

Keyboard::Keyboard(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Keyboard"));
    // Without this attribute Qt delivers no touch events to the widget, and event() would see none
    // of the touch cases.
    setAttribute(Qt::WA_AcceptTouchEvents);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    grid = new (std::nothrow) QGridLayout;
    if (!grid)
        qBadAlloc();
    grid->setSpacing(2);
    grid->setContentsMargins(0, 0, 0, 0);

    const bool smallDesktop = QApplication::desktop()->height() <= smallDesktopHeight;
    buttons.reserve(keyboardBtnDefs.size());
    for (const KeyboardBtnDef& def : keyboardBtnDefs) {
        // Made without a parent: setLayout below makes the keys children of the keyboard, which
        // childAt in buttonAt relies on.
        auto* btn = new (std::nothrow) KeyboardBtn(nullptr);
        if (!btn)
            qBadAlloc();
        btn->setObjectName(def.objectName);
        btn->setSizePolicy(policy);
        // A tap must not take the keyboard focus away from the field being typed into.
        btn->setFocusPolicy(Qt::NoFocus);
        if (smallDesktop && def.objectName == QLatin1String("BtnNumbers"))
            btn->setPageTexts(def.letters.left(2), def.numbers1.left(2), def.numbers2.left(2));
        else
            btn->setPageTexts(def.letters, def.numbers1, def.numbers2);
        btn->setText(btn->lettersText());
        btn->setSpecial(def.special);
        btn->setMinimumSize(15, 15);
        buttons.push_back(btn);
        grid->addWidget(btn, int(def.row), int(def.column), int(def.rowSpan), int(def.columnSpan));
        connect(btn, &QAbstractButton::clicked, this, &Keyboard::keyHandler);
        // A key held down emits clicked again and again, so keyHandler sends its text once per
        // repeat.
        btn->setAutoRepeat(true);
        btn->setAutoRepeatDelay(repeatDelayMs);
        btn->setAutoRepeatInterval(repeatIntervalMs);
    }
    setLayout(grid);
    loadStyleSheet();
}

void Keyboard::loadStyleSheet()
{
    // Read on the host's GUI thread: only a regular file of a bounded size
    // is read; a FIFO or a device at the path is not waited on.
    const QString path = QString::fromLatin1(styleSheetPath);
    QByteArray content;
    const regularfile::Result read = regularfile::readRegular(path, maxStyleSheetBytes, &content);
    if (!read.ok()) {
        qCritical() << "Failed to load application's stylesheet from" << path;
        // A missing file is reported by the line above alone; other failures add their reason. In
        // both cases an empty style sheet is set.
        if (read.outcome != regularfile::Outcome::Missing)
            qWarning().noquote() << "Keyboard: style sheet" << path + ":" << regularfile::describe(read, maxStyleSheetBytes);
        content.clear();
    }
    // The text ends at the first zero byte.
    setStyleSheet(QString::fromUtf8(content.constData()));
}

// The number pages take precedence over shift. With shift on, special keys are skipped and still
// show their letters label: shift is only switched on from the letters page, and BtnNumbers clears
// it before the labels change.
void Keyboard::updateKeysText()
{
    for (KeyboardBtn* btn : buttons) {
        if (numbers)
            btn->setText(secondPage ? btn->numbers2Text() : btn->numbers1Text());
        else if (!shift)
            btn->setText(btn->lettersText());
        else if (!btn->isSpecial())
            btn->setText(btn->lettersText().toUpper());
    }
}

void Keyboard::keyHandler()
{
    auto* btn = qobject_cast<KeyboardBtn*>(sender());
    if (!btn)
        return;
    QString key;
    const QString name = btn->objectName();
    if (btn->isSpecial()) {
        if (name == QLatin1String("BtnSpace")) {
            key = QStringLiteral(" ");
        } else if (name == QLatin1String("BtnShift")) {
            // On the number pages this key turns between the two pages instead. secondPage
            // survives a change to letters, so the page last used comes back.
            if (numbers)
                secondPage = !secondPage;
            else
                shift = !shift;
            updateKeysText();
        } else if (name == QLatin1String("BtnNumbers")) {
            numbers = !numbers;
            shift = false;
            updateKeysText();
        } else if (name == QLatin1String("BtnBackspace")) {
            key = QStringLiteral("KEY_BACKSPACE");
        } else if (name == QLatin1String("BtnCursorRight")) {
            key = QStringLiteral("KEY_RIGHT");
        } else if (name == QLatin1String("BtnCursorLeft")) {
            key = QStringLiteral("KEY_LEFT");
        } else if (name == QLatin1String("BtnEnter")) {
            key = QStringLiteral("KEY_ENTER");
        } else if (name == QLatin1String("BtnHide")) {
            key = QStringLiteral("KEY_HIDE");
            hide();
        }
    } else if (numbers && secondPage) {
        key = btn->numbers2Text();
    } else if (numbers) {
        key = btn->numbers1Text();
        // Button labels write a literal ampersand as two, since a single one marks a shortcut; the
        // key sent is one character.
        if (key == QLatin1String("&&"))
            key = QStringLiteral("&");
    } else {
        // Shift is not cleared by a letter: it stays on until BtnShift or BtnNumbers is pressed.
        key = shift ? btn->lettersText().toUpper() : btn->lettersText();
    }
    // key is still empty after BtnShift and BtnNumbers, which only change the labels and send
    // nothing.
    if (!key.isEmpty() && dispatcher)
        dispatcher->dispatchKey(key.toUtf8().toStdString());
}

KeyboardBtn* Keyboard::buttonAt(const QPointF& pos) const
{
    // Halves round away from zero.
    return qobject_cast<KeyboardBtn*>(childAt(pos.toPoint()));
}

// Follows the first finger only. Its id is kept even when it lands between keys; then nothing is
// pressed, and a further finger can still take a key in touchUpdate.
void Keyboard::touchBegin(const QTouchEvent& e)
{
    const auto& points = e.touchPoints();
    if (points.isEmpty())
        return;
    const QTouchEvent::TouchPoint& first = points.first();
    touchId = first.id();
    KeyboardBtn* btn = buttonAt(first.pos());
    if (btn && btn != touchedButton) {
        if (touchedButton)
            touchedButton->releaseBtn();
        btn->pressBtn();
        touchedButton = btn;
    }
}

void Keyboard::touchUpdate(const QTouchEvent& e)
{
    for (const QTouchEvent::TouchPoint& point : e.touchPoints()) {
        KeyboardBtn* btn = buttonAt(point.pos());
        switch (point.state()) {
        case Qt::TouchPointPressed:
            // A further finger takes over: the former key goes up (with its
            // click when the first finger was still on it).
            if (btn && btn != touchedButton) {
                // With finger 0 on "a" and finger 1 landing on "b", "b" goes down, "a" is released
                // and touchId becomes 1. When finger 0 then lifts over "a", that key is no longer
                // touchedButton and nothing happens.
                btn->pressBtn();
                if (touchedButton)
                    touchedButton->releaseBtn();
                touchedButton = btn;
                touchId = point.id();
            }
            break;
        case Qt::TouchPointReleased:
            // Compared by key, not by finger. A finger lifted away from the held key leaves it
            // down until touchEnd or another press releases it.
            if (btn && btn == touchedButton) {
                touchedButton->releaseBtn();
                touchedButton = nullptr;
            }
            break;
        case Qt::TouchPointMoved:
            if (touchedButton && btn && point.id() == touchId) {
                const QPoint screenPos = point.pos().toPoint();
                // The first argument only tells whether the finger is on the key: (0, 0) lies
                // inside it, (-1, -1) outside.
                touchedButton->moveEvent(btn == touchedButton ? QPoint(0, 0) : QPoint(-1, -1), screenPos);
            }
            break;
        default:
            break;
        }
    }
}

void Keyboard::touchEnd()
{
    if (touchedButton)
        touchedButton->releaseBtn();
    touchedButton = nullptr;
    touchId = -1;
}

void Keyboard::touchCancel()
{
    // The touch did not end on the key: it goes up without a click, and its
    // auto-repeat stops.
    if (touchedButton) {
        // The move off the key must come before the release, because a release on the key counts
        // as a click.
        touchedButton->moveEvent(QPoint(-1, -1), touchedButton->mapToGlobal(QPoint(-1, -1)));
        touchedButton->releaseBtn();
    }
    touchedButton = nullptr;
    touchId = -1;
}

bool Keyboard::event(QEvent* e)
{
    switch (e->type()) {
    case QEvent::TouchBegin:
        touchBegin(*static_cast<QTouchEvent*>(e));
        // Qt sends the updates and the end of a touch only to a widget that accepted its begin.
        e->accept();
        break;
    case QEvent::TouchUpdate:
        touchUpdate(*static_cast<QTouchEvent*>(e));
        e->accept();
        break;
    case QEvent::TouchEnd:
        touchEnd();
        e->accept();
        break;
    case QEvent::TouchCancel:
        touchCancel();
        e->accept();
        break;
    default:
        QWidget::event(e);
        break;
    }
    return true;
}

// The on-screen keyboard: a 4 x 10 grid of 36 keys with three pages of key
// texts (letters; numbers and punctuation; symbols). Every click on a key
// becomes one key text for the host's dispatcher. Works with a mouse through
// the buttons themselves and with touch through event(), which drives the
// buttons with synthetic mouse events.
#pragma once

#include <QWidget>

#include <vector>

class EventDispatcherIf;
class KeyboardBtn;
class QGridLayout;
class QTouchEvent;

class Keyboard : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* styleSheetPath = "/usr/share/klavro/dark.qss";
    // A larger style sheet is not read (the keyboard keeps the default look).
    static constexpr qint64 maxStyleSheetBytes = 1 << 20;
    static constexpr int repeatDelayMs = 660;
    static constexpr int repeatIntervalMs = 25;

    explicit Keyboard(QWidget* parent = nullptr);

    // Receiver of the key texts (not owned); without one, keys are dropped.
    void setDispatcher(EventDispatcherIf* d) { dispatcher = d; }
    // Labels every button for the current page and shift state.
    void updateKeysText();

protected:
    bool event(QEvent* e) override;

private slots:
    void keyHandler();

private:
    void loadStyleSheet();
    KeyboardBtn* buttonAt(const QPointF& pos) const;
    void touchBegin(const QTouchEvent& e);
    void touchUpdate(const QTouchEvent& e);
    void touchEnd();
    void touchCancel();

    EventDispatcherIf* dispatcher = nullptr;
    QGridLayout* grid = nullptr;
    std::vector<KeyboardBtn*> buttons;
    bool shift = false;
    bool numbers = false;
    bool secondPage = false;
    KeyboardBtn* touchedButton = nullptr;
    int touchId = -1;
};

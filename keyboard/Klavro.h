// The plug-in object: creates the keyboard in the host's layout on first
// show and hands it the host's dispatcher and geometry.
#pragma once

#include "klavro/KeyboardIf.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QVBoxLayout>

class Keyboard;

class Klavro : public QObject, public KeyboardIf {
    Q_OBJECT
    Q_INTERFACES(KeyboardIf)

public:
    Klavro() = default;

    void showInputPanel() override;
    void hideInputPanel() override;
    void setInputPanelLayout(QVBoxLayout* layout) override;
    void setEventDispatcher(EventDispatcherIf* dispatcher) override;
    void setKeyboardRect(const QRect& rect) override;
    QRectF keyboardRect() override;
    bool isVisible() const override;
    bool isInitialized() const override;

private:
    // The keyboard belongs to the host's widget tree once it is in the layout.
    QPointer<Keyboard> keyboard;
    EventDispatcherIf* dispatcher = nullptr;
    QPointer<QVBoxLayout> layout;
    QRect rect;
};

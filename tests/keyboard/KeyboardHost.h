// Test host of the keyboard plug-in: loads it with QPluginLoader as the
// input-method module does, puts the keyboard into a window's vertical box
// layout and records the key texts it sends.
#pragma once

#include "klavro/KeyboardIf.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QPluginLoader;
class QTouchDevice;

namespace klavro_test {

// The plug-in, loaded once for the whole binary.
QPluginLoader& plugin();
// The touch screen that the touch tests use.
QTouchDevice* touchScreen();
// Qt messages (debug to critical) since the last clearMessages().
QStringList messages();
void clearMessages();

// Receiver of the key texts with the time each one came.
class Recorder : public EventDispatcherIf {
public:
    Recorder() { clock.start(); }
    void dispatchKey(const std::string& key) override
    {
        keys.push_back(key);
        times.push_back(clock.elapsed());
    }
    std::vector<std::string> keys;
    std::vector<qint64> times; // ms since the recorder was made
    QElapsedTimer clock;
};

// A host window with a vertical box layout and the plug-in object; the plug-in
// object is deleted after each test, so every test starts with a fresh one.
class KeyboardHost : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Layout and dispatcher given, keyboard shown in a window on screen.
    void showKeyboard(const QRect& rect = QRect());
    // The keyboard widget in the host window (null when there is none).
    QWidget* keyboardWidget() const;
    QPushButton* button(const QString& name) const;
    // A mouse click on the key.
    void click(const QString& name);
    void clickAll(const QStringList& names);
    // Touch points on a key's centre, in window coordinates.
    QPoint centre(const QString& name) const;
    // Paints the window and reads it back from the X server.
    QImage screenshot();

    QObject* instance = nullptr;
    KeyboardIf* kbd = nullptr;
    std::unique_ptr<QWidget> window;
    QVBoxLayout* layout = nullptr;
    Recorder rec;
};

} // namespace klavro_test

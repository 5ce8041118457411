// Interface between the on-screen keyboard plug-in and the input-method
// module that hosts it. The host loads the plug-in with Qt's plug-in loader,
// casts the instance to KeyboardIf, gives it a layout to put the keyboard
// into, a receiver for the key texts and a geometry, and shows and hides it.
// The order of the virtual operations is part of the contract with the host.
#pragma once

#include <QtPlugin>
#include <QRect>
#include <QRectF>

#include <map>
#include <string>

class QVBoxLayout;

// Names of the keys that are not plain text. The keyboard sends the names
// ("KEY_ENTER"); specialKeyMap turns them into values on the receiving side.
enum SpecialKeyE {
    KEY_ESC = 0,
    KEY_BACKSPACE = 1,
    KEY_TAB = 2,
    KEY_ENTER = 3,
    KEY_LEFTCTRL = 4,
    KEY_LEFTSHIFT = 5,
    KEY_RIGHTSHIFT = 6,
    KEY_LEFTALT = 7,
    KEY_CAPSLOCK = 8,
    KEY_LEFT = 9,
    KEY_RIGHT = 10,
    KEY_HIDE = 11,
};

inline const std::map<std::string, SpecialKeyE> specialKeyMap = {
    {"KEY_ESC", KEY_ESC},
    {"KEY_BACKSPACE", KEY_BACKSPACE},
    {"KEY_TAB", KEY_TAB},
    {"KEY_ENTER", KEY_ENTER},
    {"KEY_LEFTCTRL", KEY_LEFTCTRL},
    {"KEY_LEFTSHIFT", KEY_LEFTSHIFT},
    {"KEY_RIGHTSHIFT", KEY_RIGHTSHIFT},
    {"KEY_LEFTALT", KEY_LEFTALT},
    {"KEY_CAPSLOCK", KEY_CAPSLOCK},
    {"KEY_LEFT", KEY_LEFT},
    {"KEY_RIGHT", KEY_RIGHT},
    {"KEY_HIDE", KEY_HIDE},
};

// Receiver of the key texts, implemented by the host. dispatchKey is its
// first virtual operation; it gets one UTF-8 key text per key: the text of a
// normal key, " " for the space key, or one of the names above. The keyboard
// never deletes it.
class EventDispatcherIf {
public:
    virtual void dispatchKey(const std::string& key) = 0;

protected:
    ~EventDispatcherIf() = default;
};

class KeyboardIf {
public:
    virtual ~KeyboardIf() = default;

    // Creates the keyboard in the given layout on first use, then shows it.
    // Does nothing before a layout was given.
    virtual void showInputPanel() = 0;
    virtual void hideInputPanel() = 0;
    // The host's layout that receives the keyboard (not owned; null allowed).
    // Replacing a layout deletes the keyboard made for the former one.
    virtual void setInputPanelLayout(QVBoxLayout* layout) = 0;
    // Receiver of the key texts of the next keyboard created (not owned).
    virtual void setEventDispatcher(EventDispatcherIf* dispatcher) = 0;
    // Geometry of the next keyboard created.
    virtual void setKeyboardRect(const QRect& rect) = 0;
    // The keyboard's current geometry; all zero without a keyboard.
    virtual QRectF keyboardRect() = 0;
    virtual bool isVisible() const = 0;
    // A live layout and a dispatcher have been given.
    virtual bool isInitialized() const = 0;
};

#define KeyboardIf_iid "org.kvr.plugin.keyboard"
Q_DECLARE_INTERFACE(KeyboardIf, KeyboardIf_iid)

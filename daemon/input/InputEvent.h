// One libinput event as plain values: what the input reader's handlers look
// at, taken out of the event once, so that the handlers work the same on
// events of libinput and on values made elsewhere.
#pragma once

#include <cstdint>
#include <string>

struct libinput_event;

struct InputEvent {
    // libinput's event types, by value.
    enum TypeE : int {
        eNone = 0,
        eDeviceAdded = 1,
        eDeviceRemoved = 2,
        eKeyboardKey = 300,
        ePointerButton = 402,
        eTouchDown = 500,
        eTouchUp = 501,
        eTouchMotion = 502,
        eTouchCancel = 503,
        eTouchFrame = 504,
    };

    int type = eNone;
    // Name of the event's device (empty when the event has none).
    std::string device;
    // Keyboard key: libinput's key code; pointer button: the button code.
    // pressed for both.
    uint32_t key = 0;
    uint32_t button = 0;
    bool pressed = false;
    // Touch down, motion and up: the seat slot; down and motion: the
    // position in 0 to 100 of the device's width and height (origin at the
    // top left), before any rotation.
    int32_t slot = -1;
    double x = 0.0;
    double y = 0.0;
    // Device added: the device has the touch capability, and its touch
    // count (0 when it reports none, -1 on error).
    bool touchCapability = false;
    int touchCount = 0;

    // The values of a libinput event (its type alone for types not listed
    // above). Throws nothing.
    static InputEvent from(libinput_event* event) noexcept;
};

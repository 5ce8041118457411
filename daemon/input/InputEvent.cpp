/*
 * Flattens one libinput event into an InputEvent. The type and the device's name are read first,
 * then the type picks which further fields are filled; the rest keep their defaults, so a handler
 * may use only the fields that belong to its type. Nothing in the result points into the event, so
 * it can outlive the event's destruction.
 */
#include "input/InputEvent.h"

#include "input/EvDevParser.h"

#include <libinput.h>

InputEvent InputEvent::from(libinput_event* event) noexcept
{
    InputEvent v;
    if (!event)
        return v;
    try {
        v.type = static_cast<int>(libinput_event_get_type(event));
        libinput_device* dev = libinput_event_get_device(event);
        if (dev) {
            const char* name = libinput_device_get_name(dev);
            if (name)
                v.device = name;
        }
        // Works on libinput's raw number, so the enum in InputEvent must keep libinput's values or
        // events land in the wrong case.
        switch (v.type) {
        case eDeviceAdded:
            if (dev) {
                v.touchCapability = libinput_device_has_capability(dev, LIBINPUT_DEVICE_CAP_TOUCH) != 0;
                // Asked of touch devices only; others keep 0 rather than libinput's error value
                // -1.
                if (v.touchCapability)
                    v.touchCount = libinput_device_touch_get_touch_count(dev);
            }
            break;
        case eKeyboardKey:
            if (auto* k = libinput_event_get_keyboard_event(event)) {
                v.key = libinput_event_keyboard_get_key(k);
                v.pressed = libinput_event_keyboard_get_key_state(k) == LIBINPUT_KEY_STATE_PRESSED;
            }
            break;
        case ePointerButton:
            if (auto* p = libinput_event_get_pointer_event(event)) {
                v.button = libinput_event_pointer_get_button(p);
                v.pressed = libinput_event_pointer_get_button_state(p) == LIBINPUT_BUTTON_STATE_PRESSED;
            }
            break;
        case eTouchDown:
        case eTouchMotion:
            if (auto* t = libinput_event_get_touch_event(event)) {
                v.slot = libinput_event_touch_get_seat_slot(t);
                // Scales to the range of scmMaxTouch, not pixels: a touch halfway across gives x =
                // 50.0 at every resolution.
                v.x = libinput_event_touch_get_x_transformed(t, static_cast<uint32_t>(EvDevParser::scmMaxTouch));
                v.y = libinput_event_touch_get_y_transformed(t, static_cast<uint32_t>(EvDevParser::scmMaxTouch));
            }
            break;
        case eTouchUp:
        case eTouchCancel:
            // libinput gives no position for these two types, so x and y stay 0.0 and only the
            // slot tells which finger ended.
            if (auto* t = libinput_event_get_touch_event(event))
                v.slot = libinput_event_touch_get_seat_slot(t);
            break;
        default:
            break;
        }
    } catch (...) {
        // Only the device name's copy allocates; what was read stays.
    }
    return v;
}

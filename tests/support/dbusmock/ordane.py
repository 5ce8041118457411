'''dbusmock template: the Wayland compositor's bus service com.kestrova.Ordane
on the user bus, at /com/kestrova/Ordane.

    python3 -m dbusmock --session -t tests/support/dbusmock/ordane.py \
        [-p '{"ready": false, "width": 1024, "height": 600}']

Members: EnableScrSaver(), DisableScrSaver(), SetIdleTimeSec(u),
SetRotation(u), EmulateInputEvent(), SetDpmsState(u); signal IdleNotify(b);
properties Ready (b), ScreenWidth, ScreenHeight (u). Every call goes to the
mock's call log. Ready changes with org.freedesktop.DBus.Properties.Set.

For tests, on org.freedesktop.DBus.Mock: SetIdle(b) makes the screen go
idle or active as the idle timer and user input would (IdleNotify on a
change); GetState() -> a{sv} gives ScreenSaverEnabled, IdleTimeSec, Idle,
Rotation, DpmsState, Blank.
'''

import importlib.util
import os

import dbus

BUS_NAME = 'com.kestrova.Ordane'
MAIN_OBJ = '/com/kestrova/Ordane'
MAIN_IFACE = 'com.kestrova.Ordane'
SYSTEM_BUS = False

_spec = importlib.util.spec_from_file_location(
    'compositor_common', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'compositor_common.py'))
screen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(screen)

globals().update(screen.shared_members(MAIN_IFACE))


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def EnableScrSaver(self):
    screen.enable(self)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def SetIdleTimeSec(self, seconds):
    screen.set_idle_time(self, seconds)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def SetRotation(self, rotation):
    self.cmp_rotation = int(rotation)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def SetDpmsState(self, state):
    self.cmp_dpms = int(state)

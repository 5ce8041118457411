'''dbusmock template: the X-server compositor service com.kestrova.zorvel on
the user bus, at /com/kestrova/zorvel.

    python3 -m dbusmock --session -t tests/support/dbusmock/zorvel.py [-p '{"ready": false}']

Members: EnableScrSaver(ub) (idle time in seconds, blank flag),
DisableScrSaver(), EmulateInputEvent(); signal IdleNotify(b); properties
Ready (b), ScreenWidth, ScreenHeight (u). Every call goes to the mock's call
log. The mock interface's SetIdle(b) and GetState() are those of ordane.py.
'''

import importlib.util
import os

import dbus

BUS_NAME = 'com.kestrova.zorvel'
MAIN_OBJ = '/com/kestrova/zorvel'
MAIN_IFACE = 'com.kestrova.zorvel'
SYSTEM_BUS = False

_spec = importlib.util.spec_from_file_location(
    'compositor_common', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'compositor_common.py'))
screen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(screen)

globals().update(screen.shared_members(MAIN_IFACE))


@dbus.service.method(MAIN_IFACE, in_signature='ub', out_signature='')
def EnableScrSaver(self, seconds, blank):
    self.cmp_blank = bool(blank)
    screen.set_idle_time(self, seconds)
    screen.enable(self)

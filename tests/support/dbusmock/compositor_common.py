'''Screen model shared by the compositor mocks ordane.py and zorvel.py.

The state lives on the mock object: screensaver enabled, idle time, idle
state and its timer, rotation, display power state, blank flag. The idle
timer is a GLib timer in seconds, as long as the idle time; tests and demos
usually end it at once with the mock interface's SetIdle.
'''

from gi.repository import GLib
import dbus

from dbusmock import MOCK_IFACE

# GLib takes the seconds as a 32-bit unsigned number.
_MAX_SECONDS = 2**32 - 1


def setup(mock, iface, parameters):
    '''Properties Ready, ScreenWidth, ScreenHeight and the start state.

    parameters: ready (bool, default true), width, height (default 1280 x 800;
    null leaves the property out, so that reading it fails).
    '''
    mock.cmp_iface = iface
    mock.cmp_enabled = False
    mock.cmp_idle_sec = 0
    mock.cmp_idle = False
    mock.cmp_timer = 0
    mock.cmp_rotation = 0
    mock.cmp_dpms = 0
    mock.cmp_blank = False
    properties = {'Ready': dbus.Boolean(parameters.get('ready', True))}
    for prop, key, default in (('ScreenWidth', 'width', 1280), ('ScreenHeight', 'height', 800)):
        value = parameters.get(key, default)
        if value is not None:
            properties[prop] = dbus.UInt32(value)
    mock.AddProperties(iface, properties)


def _stop_timer(mock):
    if mock.cmp_timer:
        GLib.source_remove(mock.cmp_timer)
        mock.cmp_timer = 0


def _expired(mock):
    mock.cmp_timer = 0
    set_idle(mock, True)
    return False


def _restart_timer(mock):
    _stop_timer(mock)
    if mock.cmp_idle_sec > 0:
        mock.cmp_timer = GLib.timeout_add_seconds(min(mock.cmp_idle_sec, _MAX_SECONDS), _expired, mock)


def set_idle(mock, idle):
    '''The screen goes idle (true) or becomes active (false); IdleNotify on a change.'''
    idle = bool(idle)
    if mock.cmp_idle == idle:
        return
    mock.cmp_idle = idle
    mock.EmitSignal(mock.cmp_iface, 'IdleNotify', 'b', [dbus.Boolean(idle)])


def enable(mock):
    '''Screensaver on with the idle time set before; an idle time of 0 keeps it off.'''
    if mock.cmp_enabled or mock.cmp_idle_sec == 0:
        return
    mock.cmp_enabled = True
    _restart_timer(mock)


def disable(mock):
    '''Screensaver off: the timer stops and the screen leaves the idle state.'''
    if not mock.cmp_enabled:
        return
    mock.cmp_enabled = False
    _stop_timer(mock)
    mock.cmp_idle = False
    mock.EmitSignal(mock.cmp_iface, 'IdleNotify', 'b', [dbus.Boolean(False)])


def set_idle_time(mock, seconds):
    mock.cmp_idle_sec = int(seconds)
    if mock.cmp_enabled and not mock.cmp_idle:
        _restart_timer(mock)


def input_event(mock):
    '''As user input: the timer starts again, an idle screen becomes active.'''
    if mock.cmp_enabled:
        _restart_timer(mock)
    set_idle(mock, False)


def state(mock):
    return dbus.Dictionary({
        'ScreenSaverEnabled': dbus.Boolean(mock.cmp_enabled),
        'IdleTimeSec': dbus.UInt32(mock.cmp_idle_sec),
        'Idle': dbus.Boolean(mock.cmp_idle),
        'Rotation': dbus.UInt32(mock.cmp_rotation),
        'DpmsState': dbus.UInt32(mock.cmp_dpms),
        'Blank': dbus.Boolean(mock.cmp_blank),
    }, signature='sv')



def shared_members(iface):
    '''What both compositor templates have alike, for the template's globals:
    load(), DisableScrSaver() and EmulateInputEvent() on iface, SetIdle(b) and
    GetState() on the mock interface.'''

    def load(mock, parameters):
        setup(mock, iface, parameters or {})

    @dbus.service.method(iface, in_signature='', out_signature='')
    def DisableScrSaver(self):
        disable(self)

    @dbus.service.method(iface, in_signature='', out_signature='')
    def EmulateInputEvent(self):
        input_event(self)

    @dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
    def SetIdle(self, idle):
        set_idle(self, idle)

    @dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a{sv}')
    def GetState(self):
        return state(self)

    return {f.__name__: f for f in (load, DisableScrSaver, EmulateInputEvent, SetIdle, GetState)}

'''Stand-in of the link daemon's service com.kestrova.melvok for the idle
screen's tests: its properties with the link daemon's types, the method
ShowWdx and the signal LogosFinished.

Loaded with AddTemplate into a plain mock of com.kestrova.melvok. Tests set
and change properties, remove them and send LogosFinished through
com.kestrova.melvok.Control.
'''

import dbus

BUS_NAME = 'com.kestrova.melvok'
MAIN_OBJ = '/com/kestrova/melvok'
MAIN_IFACE = 'com.kestrova.melvok'
CTRL_IFACE = 'com.kestrova.melvok.Control'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'AnimationEnabled': dbus.Boolean(True),
        'StatusText': dbus.String('Waiting for configuration...'),
        'StatusZr': dbus.Byte(0),
        'IpAddrZr': dbus.String(''),
        'ShowLogos': dbus.Boolean(False),
        'GifOffsetX': dbus.Int32(0),
        'GifOffsetY': dbus.Int32(0),
        'GifDelayMS': dbus.Int32(0),
        'ShowZrStatus': dbus.Boolean(True),
    })
    mock.AddMethod(MAIN_IFACE, 'ShowWdx', '', '', '')


@dbus.service.method(CTRL_IFACE, in_signature='a{sv}', out_signature='')
def Set(self, props):
    '''Values as the next reads give them, without a change signal.'''
    for name, value in props.items():
        self.props[MAIN_IFACE][str(name)] = value


@dbus.service.method(CTRL_IFACE, in_signature='sa{sv}', out_signature='')
def Change(self, interface, props):
    '''Stores the values and sends one PropertiesChanged that carries them
    all, in the order given, for the interface named.'''
    for name, value in props.items():
        self.props[MAIN_IFACE][str(name)] = value
    self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                    [interface, dbus.Dictionary(props, signature='sv'), dbus.Array([], signature='s')])


@dbus.service.method(CTRL_IFACE, in_signature='as', out_signature='')
def Remove(self, names):
    '''Reads of these properties fail from now on.'''
    for name in names:
        self.props[MAIN_IFACE].pop(str(name), None)


@dbus.service.method(CTRL_IFACE, in_signature='', out_signature='')
def SendLogosFinished(self):
    self.EmitSignal(MAIN_IFACE, 'LogosFinished', '', [])

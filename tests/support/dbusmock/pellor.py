'''dbusmock template: the file-sharing service com.kestrova.pellor on the
system bus, at /com/kestrova/pellor.

    python3 -m dbusmock --system -t tests/support/dbusmock/pellor.py [-p '{"paths": false}']

Members: StartSmb(bb) (user memory, USB drives), StopSmb(), SetPassword(s);
writable string properties UsbPath0 and UsbPath1, empty at the start (left
out with {"paths": false}, so that setting them fails). Every call and every
property set goes to the mock's call log.
'''

import dbus

BUS_NAME = 'com.kestrova.pellor'
MAIN_OBJ = '/com/kestrova/pellor'
MAIN_IFACE = 'com.kestrova.pellor'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('StartSmb', 'bb', '', ''),
        ('StopSmb', '', '', ''),
        ('SetPassword', 's', '', ''),
    ])
    if (parameters or {}).get('paths', True):
        mock.AddProperties(MAIN_IFACE, {
            'UsbPath0': dbus.String('', variant_level=1),
            'UsbPath1': dbus.String('', variant_level=1),
        })

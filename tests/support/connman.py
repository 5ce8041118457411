'''Stand-in of ConnMan (net.connman on the system bus) for the daemon's tests
and the demo: the manager with GetServices, GetProperties, SetProperty
(OfflineMode) and the signal ServicesChanged, and one object per service
with GetProperties and SetProperty.

Start it as a dbusmock template from its path:

    python3 -m dbusmock --system -t tests/support/connman.py -l calls.log \
        -p '{"services": [{"id": "ethernet_0800_cable", "interface": "eth0"}]}'

Parameters (JSON): "services", a list in the order GetServices lists them,
each with "id" (the last part of the object path /net/connman/service/<id>),
"interface" (the "Interface" of its "Ethernet" property; a service without
it has no "Ethernet" property) and optionally "type" (default "ethernet");
"offline" (OfflineMode, default false).

Every call of a ConnMan member is also written to the call log as one line
that begins with the object path: "<path> <member> <arguments>", e.g.
  /net/connman/service/ethernet_0800_cable SetProperty "AutoConnect" True
  / SetProperty "OfflineMode" True

Control, on the interface org.freedesktop.DBus.Mock of the object "/":
  AddService(s id, s interface)   adds a service and sends ServicesChanged
  EmitServicesChanged()           sends ServicesChanged with every service
  FailProperty(s name)            SetProperty of that property fails from
                                  now on (net.connman.Error.InvalidArguments)
  HoldGetServices(b hold)         while hold is true, GetServices is logged
                                  and not answered (a ConnMan that does not
                                  answer, while its other members do); false
                                  answers the calls held
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'net.connman'
MAIN_OBJ = '/'
MAIN_IFACE = 'net.connman.Manager'
SYSTEM_BUS = True

SERVICE_IFACE = 'net.connman.Service'
SERVICE_PREFIX = '/net/connman/service/'


def _log(obj, member, args):
    obj.log(f'{obj.path} {member}{mockobject._format_args(args)}')  # pylint: disable=protected-access


def _service_props(service_id, interface, kind):
    props = {
        'Type': dbus.String(kind),
        'Name': dbus.String(interface or service_id),
        'State': dbus.String('ready'),
        'AutoConnect': dbus.Boolean(False),
        'IPv4': dbus.Dictionary({'Method': dbus.String('dhcp')}, signature='sv'),
        'IPv4.Configuration': dbus.Dictionary({'Method': dbus.String('dhcp')}, signature='sv'),
        'IPv6.Configuration': dbus.Dictionary({'Method': dbus.String('auto')}, signature='sv'),
        'Nameservers.Configuration': dbus.Array([], signature='s'),
        'Domains.Configuration': dbus.Array([], signature='s'),
    }
    if interface:
        props['Ethernet'] = dbus.Dictionary({
            'Method': dbus.String('auto'),
            'Interface': dbus.String(interface),
            'Address': dbus.String('02:00:00:00:00:01'),
            'MTU': dbus.UInt16(1500),
        }, signature='sv')
    return props


def _service_get_properties(self):
    _log(self, 'GetProperties', ())
    return dbus.Dictionary(self.props[SERVICE_IFACE], signature='sv')


def _service_set_property(self, name, value):
    _log(self, 'SetProperty', (name, value))
    manager = mockobject.objects[MAIN_OBJ]
    if str(name) in manager.connman_failing:
        raise dbus.exceptions.DBusException('Invalid arguments', name='net.connman.Error.InvalidArguments')
    self.props[SERVICE_IFACE][str(name)] = value


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(oa{sv})', async_callbacks=('reply', 'error'))
def GetServices(self, reply, error):  # pylint: disable=unused-argument
    '''The services in their order; held while HoldGetServices is on.'''
    _log(self, 'GetServices', ())
    if self.connman_holding:
        self.connman_held.append(reply)
        return
    reply(_listed(self))


def _manager_get_properties(self):
    _log(self, 'GetProperties', ())
    return dbus.Dictionary({'State': dbus.String('online'),
                            'OfflineMode': dbus.Boolean(self.connman_offline)}, signature='sv')


def _manager_set_property(self, name, value):
    _log(self, 'SetProperty', (name, value))
    if str(name) != 'OfflineMode' or not isinstance(value, dbus.Boolean):
        raise dbus.exceptions.DBusException('Invalid arguments', name='net.connman.Error.InvalidArguments')
    self.connman_offline = bool(value)


def _listed(manager):
    return dbus.Array([dbus.Struct((dbus.ObjectPath(p),
                                    dbus.Dictionary(mockobject.objects[p].props[SERVICE_IFACE], signature='sv')))
                       for p in manager.connman_services], signature='(oa{sv})')


def _add_service(manager, service_id, interface, kind='ethernet'):
    path = SERVICE_PREFIX + service_id
    if path in mockobject.objects:
        raise dbus.exceptions.DBusException(f'service {service_id} exists', name=MOCK_IFACE + '.NameError')
    manager.AddObject(path, SERVICE_IFACE, _service_props(service_id, interface, kind), [
        ('GetProperties', '', 'a{sv}', _service_get_properties),
        ('SetProperty', 'sv', '', _service_set_property),
    ])
    manager.connman_services.append(path)
    return path


def _emit_changed(manager):
    manager.EmitSignal(MAIN_IFACE, 'ServicesChanged', 'a(oa{sv})ao', [_listed(manager), dbus.Array([], signature='o')])


def load(mock, parameters):
    mock.connman_services = []
    mock.connman_failing = set()
    mock.connman_offline = bool(parameters.get('offline', False))
    mock.connman_holding = False
    mock.connman_held = []
    mock.AddMethods(MAIN_IFACE, [
        ('GetProperties', '', 'a{sv}', _manager_get_properties),
        ('SetProperty', 'sv', '', _manager_set_property),
    ])
    for s in parameters.get('services', []):
        _add_service(mock, s['id'], s.get('interface', ''), s.get('type', 'ethernet'))


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='o')
def AddService(self, service_id, interface):
    '''Adds a service (no "Ethernet" property when interface is empty) and
    sends ServicesChanged.'''
    path = _add_service(self, str(service_id), str(interface))
    _emit_changed(self)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def EmitServicesChanged(self):
    '''Sends ServicesChanged with every service.'''
    _emit_changed(self)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def FailProperty(self, name):
    '''SetProperty of this property fails on every service from now on.'''
    self.connman_failing.add(str(name))


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def HoldGetServices(self, hold):
    '''While hold is true, GetServices is not answered; false answers the
    calls held.'''
    self.connman_holding = bool(hold)
    if not self.connman_holding:
        held, self.connman_held = self.connman_held, []
        for reply in held:
            reply(_listed(self))

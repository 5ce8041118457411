'''Stand-in of the system daemon's bus service com.kestrova.tavrix for the
link daemon's tests: the members the link daemon calls, with the daemon's
rules for parameters (by id) and configuration objects (by name).

Loaded with AddTemplate into a plain mock of com.kestrova.tavrix. Tests set
values and failures through com.kestrova.tavrix.Control.
'''

import re

import dbus

BUS_NAME = 'com.kestrova.tavrix'
MAIN_OBJ = '/com/kestrova/tavrix'
MAIN_IFACE = 'com.kestrova.tavrix'
CTRL_IFACE = 'com.kestrova.tavrix.Control'
SYSTEM_BUS = True

# id: (name, value, kind); kind 'user' for parameters of the panel
# configuration, 'value' for run-time and diagnostic values.
PARAMS = {
    0: ('Startmode', '0', 'user'),
    1: ('Hostname', 'panel', 'user'),
    2: ('Mode', 'DHCPClient', 'user'),
    3: ('InternetAddress', '', 'user'),
    4: ('Subnetmask', '', 'user'),
    5: ('DefaultGateway', '', 'user'),
    6: ('ActivateDns', '0', 'user'),
    7: ('DnsDefaultDomain', '', 'user'),
    8: ('DnsFromDhcp', '0', 'user'),
    9: ('DnsServer1', '', 'user'),
    10: ('DnsServer2', '', 'user'),
    11: ('DnsServer3', '', 'user'),
    24: ('ScreenRotation', '0', 'user'),
    25: ('GifOffsetX', '0', 'user'),
    26: ('GifOffsetY', '0', 'user'),
    27: ('GifDelayMs', '100', 'user'),
    61: ('UpdateServerType', '0', 'user'),
    66: ('UpdateServerAddress', '', 'user'),
    80: ('SelectedFavoriteVNC', '', 'user'),
    86: ('ShowBootlogoVNC', '0', 'user'),
    90: ('SelectedFavoriteWeb', '', 'user'),
    92: ('ShowBootlogoWeb', '1', 'user'),
    100: ('ActivateNtpClient', '0', 'user'),
    101: ('TimeZone', '0', 'user'),
    102: ('ActivateDaylightSavingTime', '0', 'user'),
    200: ('ShowZrStatus', '1', 'user'),
    201: ('UpdateSysStatus', '0', 'user'),
    142: ('CurrentDispBrightness', '70', 'value'),
    150: ('MemTotal', '2048', 'value'),
    151: ('MemAvail', '1024', 'value'),
    160: ('CPUUsage', '12', 'value'),
    161: ('NoCPUCores', '2', 'value'),
    162: ('CPUCoreUsage0', '10', 'value'),
    163: ('CPUCoreUsage1', '14', 'value'),
    170: ('NoTempSensors', '1', 'value'),
    171: ('TempSensor0', '45500', 'value'),
}

# Daemon-configuration values.
CONFIG = {
    'IsHypervisorSys': '0',
    'MelvokDev': '/dev/ttyS1',
    'MelvokBaud': '115200',
    'EthDev': 'eth0',
}


def load(mock, parameters):
    mock.tvx_params = {i: [v, k] for i, (n, v, k) in PARAMS.items()}
    mock.tvx_names = {n: i for i, (n, v, k) in PARAMS.items()}
    mock.tvx_config = dict(CONFIG)
    mock.tvx_failing = set()
    mock.tvx_modified = set()
    mock.tvx_hold = False
    mock.tvx_held = []
    mock.AddProperty(MAIN_IFACE, 'Ready', dbus.Boolean(parameters.get('Ready', True)))


def _int(text):
    m = re.match(r'\s*[+-]?\d+', text)
    if not m:
        return 0
    v = int(m.group(0))
    return v if -2**31 <= v < 2**31 else 0


def _double(text):
    try:
        return float(text)
    except ValueError:
        return 0.0


def _check(self, member):
    if member in self.tvx_failing:
        raise dbus.exceptions.DBusException('failing as asked', name='org.freedesktop.DBus.Error.Failed')


def _param(self, pid):
    entry = self.tvx_params.get(int(pid))
    return entry[0] if entry else None


def _set_param(self, pid, text):
    entry = self.tvx_params.get(int(pid))
    if entry and entry[1] == 'user':
        entry[0] = text
        self.tvx_modified.add(int(pid))


def _cfg(self, name):
    if name in self.tvx_config:
        return self.tvx_config[name]
    if name in self.tvx_names:
        return self.tvx_params[self.tvx_names[name]][0]
    return None


def _set_cfg(self, name, text):
    if name in self.tvx_config:
        self.tvx_config[name] = text
    elif name in self.tvx_names:
        pid = self.tvx_names[name]
        self.tvx_params[pid][0] = text
        if self.tvx_params[pid][1] == 'user':
            self.tvx_modified.add(pid)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='s')
def GetParamString(self, pid):
    _check(self, 'GetParamString')
    v = _param(self, pid)
    return v if v is not None else ''


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='i')
def GetParamInt(self, pid):
    _check(self, 'GetParamInt')
    v = _param(self, pid)
    return _int(v) if v is not None else 0


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='b')
def GetParamBool(self, pid):
    _check(self, 'GetParamBool')
    v = _param(self, pid)
    return v is not None and _int(v) != 0


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='d')
def GetParamDouble(self, pid):
    _check(self, 'GetParamDouble')
    v = _param(self, pid)
    return _double(v) if v is not None else 0.0


@dbus.service.method(MAIN_IFACE, in_signature='us', out_signature='')
def SetParamString(self, pid, value):
    _check(self, 'SetParamString')
    _set_param(self, pid, str(value))


@dbus.service.method(MAIN_IFACE, in_signature='ui', out_signature='')
def SetParamInt(self, pid, value):
    _check(self, 'SetParamInt')
    _set_param(self, pid, str(int(value)))


@dbus.service.method(MAIN_IFACE, in_signature='ub', out_signature='')
def SetParamBool(self, pid, value):
    _check(self, 'SetParamBool')
    _set_param(self, pid, '1' if value else '0')


@dbus.service.method(MAIN_IFACE, in_signature='ud', out_signature='')
def SetParamDouble(self, pid, value):
    _check(self, 'SetParamDouble')
    _set_param(self, pid, '%f' % value)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetCfgString(self, name):
    _check(self, 'GetCfgString')
    v = _cfg(self, str(name))
    return v if v is not None else ''


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='i')
def GetCfgInt(self, name):
    _check(self, 'GetCfgInt')
    v = _cfg(self, str(name))
    return _int(v) if v is not None else 0


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='b')
def GetCfgBool(self, name):
    _check(self, 'GetCfgBool')
    v = _cfg(self, str(name))
    return v is not None and _int(v) != 0


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='')
def SetCfgString(self, name, value):
    _check(self, 'SetCfgString')
    _set_cfg(self, str(name), str(value))


@dbus.service.method(MAIN_IFACE, in_signature='si', out_signature='')
def SetCfgInt(self, name, value):
    _check(self, 'SetCfgInt')
    _set_cfg(self, str(name), str(int(value)))


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def AddCfgVar(self, name):
    _check(self, 'AddCfgVar')
    if _cfg(self, str(name)) is None:
        self.tvx_config[str(name)] = ''


@dbus.service.method(MAIN_IFACE, in_signature='t', out_signature='')
def SetUnixTime(self, seconds):
    _check(self, 'SetUnixTime')


@dbus.service.method(MAIN_IFACE, in_signature='ub', out_signature='')
def SetTimeZone(self, zone, dst):
    _check(self, 'SetTimeZone')
    self.tvx_params[101][0] = str(int(zone))
    self.tvx_params[102][0] = '1' if dst else '0'


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def SetBrightness(self, percent):
    _check(self, 'SetBrightness')


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def SetBrightnessRaw(self, level):
    _check(self, 'SetBrightnessRaw')
    if level <= 100:
        self.tvx_params[142][0] = str(int(level))


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def EmulateInputEvent(self):
    _check(self, 'EmulateInputEvent')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Beep(self):
    _check(self, 'Beep')


@dbus.service.method(MAIN_IFACE, in_signature='uu', out_signature='')
def BeepParam(self, frequency, duration):
    _check(self, 'BeepParam')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def SaveConfig(self):
    _check(self, 'SaveConfig')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def LoadConfig(self):
    _check(self, 'LoadConfig')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def SysUpdate(self, ok, err):
    try:
        _check(self, 'SysUpdate')
    except dbus.exceptions.DBusException as e:
        err(e)
        return
    if self.tvx_hold:
        self.tvx_held.append(ok)
    else:
        ok()


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='s')
def GetIPAddress(self):
    _check(self, 'GetIPAddress')
    return self.tvx_config.get('IPAddress', '192.168.10.20')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def ConfigureNetwork(self):
    _check(self, 'ConfigureNetwork')


@dbus.service.method(MAIN_IFACE, in_signature='sa{sv}', out_signature='')
def ConfigureNetIF(self, interface, settings):
    _check(self, 'ConfigureNetIF')


# ---- control of the stand-in ---------------------------------------------

@dbus.service.method(CTRL_IFACE, in_signature='b', out_signature='')
def SetReady(self, ready):
    self.Set(MAIN_IFACE, 'Ready', dbus.Boolean(ready))


@dbus.service.method(CTRL_IFACE, in_signature='us', out_signature='')
def SetParam(self, pid, value):
    '''Sets a parameter's text; an unknown id becomes a run-time value.'''
    entry = self.tvx_params.setdefault(int(pid), ['', 'value'])
    entry[0] = str(value)


@dbus.service.method(CTRL_IFACE, in_signature='ss', out_signature='')
def SetCfg(self, name, value):
    '''Sets a daemon-configuration value (made when missing).'''
    if str(name) in self.tvx_names:
        self.tvx_params[self.tvx_names[str(name)]][0] = str(value)
    else:
        self.tvx_config[str(name)] = str(value)


@dbus.service.method(CTRL_IFACE, in_signature='b', out_signature='')
def HoldSysUpdate(self, hold):
    '''SysUpdate answers only once this is called with false (then at once).'''
    self.tvx_hold = bool(hold)
    if not self.tvx_hold:
        held, self.tvx_held = self.tvx_held, []
        for ok in held:
            ok()


@dbus.service.method(CTRL_IFACE, in_signature='s', out_signature='')
def Fail(self, member):
    '''The member answers with an error from now on.'''
    self.tvx_failing.add(str(member))


@dbus.service.method(CTRL_IFACE, in_signature='', out_signature='au')
def Modified(self):
    '''Ids of the user parameters set since the start.'''
    return dbus.Array(sorted(self.tvx_modified), signature='u')

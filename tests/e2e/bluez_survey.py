'''bluetoothd stand-in for korvale's tests and benchmarks

python-dbusmock's bluez5 template, plus what it lacks for an LE survey: devices whose
advertisement properties have bluetoothd's D-Bus types (its AddDevice gives ManufacturerData and
ServiceData the wrong ones), property changes sent as bluetoothd sends them (its UpdateProperties
sends nothing for dictionary values), adapter power changes, and a signal flood sent from inside
the mock so that the sender is not what limits a benchmark.

Parameters: "adapters", a list of adapter names ("hci0") added at start.
'''

import time

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (its methods become the mock's too)

ADAPTER_IFACE = bluez5.ADAPTER_IFACE
DEVICE_IFACE = bluez5.DEVICE_IFACE
BLUEZ_MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE


def load(mock, parameters):
    bluez5.load(mock, parameters)
    # The mock registers itself as '/' only after loading; AddAdapter looks it up there.
    mockobject.objects['/'] = mock
    mock.floods = []
    for name in parameters.get('adapters', []):
        bluez5.AddAdapter(mock, name, 'korvale-test')


def _device_path(adapter, address):
    return f'/org/bluez/{adapter}/dev_' + address.replace(':', '_').upper()


def _manager():
    return mockobject.objects['/']


def _emit_changed(obj, interface, changed, invalidated=()):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        interface, dbus.Dictionary(changed, signature='sv'),
        dbus.Array(invalidated, signature='s')])


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='ssa{sv}', out_signature='s')
def AddLEDevice(self, adapter, address, properties):
    '''Adds a device as bluetoothd does when it first hears it, with `properties` (typed as
    bluetoothd types them) over a few defaults. Returns its path.'''
    path = _device_path(adapter, address)
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Alias': dbus.String(address.replace(':', '-'), variant_level=1),
        'Adapter': dbus.ObjectPath('/org/bluez/' + adapter, variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'LegacyPairing': dbus.Boolean(False, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
    }
    props.update(properties)
    self.AddObject(path, DEVICE_IFACE, props, [])
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), {DEVICE_IFACE: props}])
    return path


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='oa{sv}as', out_signature='')
def ChangeDevice(self, path, changed, invalidated):
    '''Changes a device's properties and signals it as bluetoothd does.'''
    device = mockobject.objects[path]
    for name, value in changed.items():
        device.props[DEVICE_IFACE][name] = value
    for name in invalidated:
        device.props[DEVICE_IFACE].pop(name, None)
    _emit_changed(device, DEVICE_IFACE, changed, invalidated)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='o', out_signature='')
def RemoveLEDevice(self, path):
    self.RemoveObject(path)
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
        dbus.ObjectPath(path), [DEVICE_IFACE]])


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, adapter, powered):
    obj = mockobject.objects['/org/bluez/' + adapter]
    value = dbus.Boolean(powered, variant_level=1)
    obj.props[ADAPTER_IFACE]['Powered'] = value
    _emit_changed(obj, ADAPTER_IFACE, {'Powered': value})


def _mfg(company, payload):
    return dbus.Dictionary({dbus.UInt16(company): dbus.Array(payload, signature='y')},
                           signature='qv', variant_level=1)


def _flood_path(adapter, n):
    return (f'/org/bluez/{adapter}/dev_C0_{(n >> 24) & 0xFF:02X}_{(n >> 16) & 0xFF:02X}_'
            f'{(n >> 8) & 0xFF:02X}_{n & 0xFF:02X}_01')


def _send(conn, path, interface, member, signature, *args):
    # Built directly: the mock's EmitSignal would convert every argument once more.
    sig = dbus.lowlevel.SignalMessage(path, interface, member)
    sig.append(*args, signature=signature)
    conn.send_message(sig)


def _announce(conn, path, n):
    address = path.rsplit('dev_', 1)[1].replace('_', ':')
    # What bluetoothd 5.66 announces for a device it has just heard, in its order
    # (bench/bluez_signals.txt): its interfaces, and Device1's properties.
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Alias': dbus.String(address.replace(':', '-'), variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Bonded': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'LegacyPairing': dbus.Boolean(False, variant_level=1),
        'RSSI': dbus.Int16(-50, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'UUIDs': dbus.Array([], signature='s', variant_level=1),
        'Adapter': dbus.ObjectPath(path.rsplit('/', 1)[0], variant_level=1),
        'ManufacturerData': _mfg(0x004C, [0x10, 0x05, n & 0xFF]),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
    }
    none = dbus.Dictionary({}, signature='sv')
    interfaces = dbus.Dictionary({'org.freedesktop.DBus.Introspectable': none,
                                  DEVICE_IFACE: props,
                                  'org.freedesktop.DBus.Properties': none}, signature='sa{sv}')
    _send(conn, '/', OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
          dbus.ObjectPath(path), interfaces)


def _withdraw(conn, path):
    _send(conn, '/', OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
          dbus.ObjectPath(path), [DEVICE_IFACE])


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='si', out_signature='')
def AnnounceFloodDevices(self, adapter, devices):
    '''InterfacesAdded for the `devices` objects that a Flood with `lifetime` 0 talks about.'''
    conn = self.connection
    for n in range(devices):
        _announce(conn, _flood_path(adapter, n), n)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sdiii', out_signature='')
def Flood(self, adapter, rate, total, devices, lifetime):
    '''Sends `total` Device1 PropertiesChanged signals (RSSI and ManufacturerData) at `rate` per
    second, round-robin over `devices` device objects. With `lifetime` 0 the objects are those of
    AnnounceFloodDevices. Otherwise each object lives for `lifetime` signals: announced with
    InterfacesAdded first, withdrawn with InterfacesRemoved after, and a new object takes its
    place. Returns at once; FloodStatus tells the progress.'''
    flood = {'sent': 0, 'total': int(total), 'start': time.monotonic(), 'end': None}
    self.floods.append(flood)
    conn = self.connection
    tick = 0.005
    batch = max(1, int(round(rate * tick)))
    # Arguments made once: building them per signal would make the mock the bottleneck. A
    # device whose payload changes at each report gets RSSI and ManufacturerData in one
    # signal, RSSI first, nothing invalidated (bench/bluez_signals.txt).
    changes = [{'RSSI': dbus.Int16(-40 - k % 60, variant_level=1),
                'ManufacturerData': _mfg(0x004C, [0x10, 0x05, k, k ^ 0x5A])} for k in range(240)]
    none = dbus.Array([], signature='s')
    fixed_paths = [_flood_path(adapter, i) for i in range(devices)] if lifetime <= 0 else None
    PropertiesChanged = dbus.lowlevel.SignalMessage

    def step():
        due = min(flood['total'], int((time.monotonic() - flood['start']) * rate) + batch)
        n = flood['sent']
        while n < due:
            slot = n % devices
            if fixed_paths is None:
                generation, age = divmod(n // devices, lifetime)
                path = _flood_path(adapter, slot + generation * devices)
                if age == 0:
                    if generation > 0:
                        _withdraw(conn, _flood_path(adapter, slot + (generation - 1) * devices))
                    _announce(conn, path, n)
            else:
                path = fixed_paths[slot]
            sig = PropertiesChanged(path, dbus.PROPERTIES_IFACE, 'PropertiesChanged')
            sig.append(DEVICE_IFACE, changes[n % 240], none, signature='sa{sv}as')
            conn.send_message(sig)
            n += 1
        flood['sent'] = n
        if n >= flood['total']:
            flood['end'] = time.monotonic()
            return False
        return True

    GLib.timeout_add(int(tick * 1000), step)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='', out_signature='iidd')
def FloodStatus(self):
    '''(sent, total, seconds so far, finished) of the latest flood.'''
    if not self.floods:
        return (0, 0, 0.0, 1.0)
    f = self.floods[-1]
    end = f['end'] if f['end'] is not None else time.monotonic()
    return (f['sent'], f['total'], end - f['start'], 1.0 if f['end'] is not None else 0.0)

'''bluetoothd stand-in for the fault tests and the soak

tests/e2e/bluez_survey.py (so python-dbusmock's bluez5 and its LE additions), plus a stream of
advertisements each of which can be told apart in korvale's output: advertisement k carries k in
its manufacturer data (company 0x004C, payload 10 05 then k as four bytes, little-endian), so
"mfg_hex" reads 4C001005 followed by those four bytes in hex. Sent from inside the mock so the
sender keeps up at thousands per second.

Parameters: as bluez_survey.
'''

import os
import sys
import time

import dbus
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bluez_survey  # noqa: E402
from bluez_survey import *  # noqa: E402,F401,F403  (its methods become the mock's too)
from dbusmock import OBJECT_MANAGER_IFACE  # noqa: E402

DEVICE_IFACE = bluez_survey.DEVICE_IFACE
BLUEZ_MOCK_IFACE = bluez_survey.BLUEZ_MOCK_IFACE


def load(mock, parameters):
    bluez_survey.load(mock, parameters)
    mock.streams = []


def mfg_hex(k):
    '''The "mfg_hex" korvale writes for advertisement k of a stream.'''
    return '4C001005' + ''.join(f'{(k >> shift) & 0xFF:02X}' for shift in (0, 8, 16, 24))


def _payload(k):
    return dbus.Dictionary(
        {dbus.UInt16(0x004C): dbus.Array([0x10, 0x05] + [(k >> s) & 0xFF for s in (0, 8, 16, 24)],
                                         signature='y')},
        signature='qv', variant_level=1)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sdiii', out_signature='')
def Stream(self, adapter, rate, total, devices, life):
    '''Sends `total` advertisements at `rate` per second over `devices` device objects, and
    returns at once. With `life` > 0 each object takes `life` advertisements: it is announced
    with InterfacesAdded (its first advertisement), then changed with PropertiesChanged, then
    withdrawn with InterfacesRemoved while a new object takes its place. With `life` 0 the
    objects are announced once and then only changed. StreamStatus tells the progress.'''
    stream = {'sent': 0, 'total': int(total), 'start': time.monotonic(), 'end': None}
    self.streams.append(stream)
    tick = 0.005
    conn = self.connection
    live = {}  # slot -> (path, advertisements left)
    serial = [0]

    def new_path(slot):
        serial[0] += 1
        n = serial[0]
        return (f'/org/bluez/{adapter}/dev_D0_{(n >> 24) & 0xFF:02X}_{(n >> 16) & 0xFF:02X}_'
                f'{(n >> 8) & 0xFF:02X}_{n & 0xFF:02X}_{slot & 0xFF:02X}')

    def announce(path, k):
        address = path.rsplit('dev_', 1)[1].replace('_', ':')
        props = {
            'Address': dbus.String(address, variant_level=1),
            'AddressType': dbus.String('random', variant_level=1),
            'RSSI': dbus.Int16(-40 - k % 60, variant_level=1),
            'ManufacturerData': _payload(k),
        }
        sig = dbus.lowlevel.SignalMessage('/', OBJECT_MANAGER_IFACE, 'InterfacesAdded')
        sig.append(dbus.ObjectPath(path), {DEVICE_IFACE: props}, signature='oa{sa{sv}}')
        conn.send_message(sig)

    def withdraw(path):
        sig = dbus.lowlevel.SignalMessage('/', OBJECT_MANAGER_IFACE, 'InterfacesRemoved')
        sig.append(dbus.ObjectPath(path), [DEVICE_IFACE], signature='oas')
        conn.send_message(sig)

    def change(path, k):
        sig = dbus.lowlevel.SignalMessage(path, dbus.PROPERTIES_IFACE, 'PropertiesChanged')
        sig.append(DEVICE_IFACE,
                   {'RSSI': dbus.Int16(-40 - k % 60, variant_level=1),
                    'ManufacturerData': _payload(k)},
                   dbus.Array([], signature='s'), signature='sa{sv}as')
        conn.send_message(sig)

    def advertise(k):
        slot = k % devices
        path, left = live.get(slot, (None, 0))
        if path is None or (life > 0 and left == 0):
            if path is not None:
                withdraw(path)
            path = new_path(slot)
            live[slot] = (path, life - 1)
            announce(path, k)
        else:
            live[slot] = (path, left - 1)
            change(path, k)

    def step():
        due = min(stream['total'], int((time.monotonic() - stream['start']) * rate) + 1)
        while stream['sent'] < due:
            advertise(stream['sent'])
            stream['sent'] += 1
        if stream['sent'] >= stream['total']:
            stream['end'] = time.monotonic()
            return False
        return True

    if step():
        GLib.timeout_add(int(tick * 1000), step)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='', out_signature='iidb')
def StreamStatus(self):
    '''(sent, total, seconds so far, finished) of the latest stream.'''
    if not self.streams:
        return (0, 0, 0.0, True)
    s = self.streams[-1]
    end = s['end'] if s['end'] is not None else time.monotonic()
    return (s['sent'], s['total'], end - s['start'], s['end'] is not None)

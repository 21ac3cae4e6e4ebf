"""The bluetoothd stand-in (python-dbusmock with tests/e2e/bluez_survey.py) on a private system
bus, and the typed property values that bluetoothd sends."""

import json
import os
import subprocess
import time

import dbus

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bluez_survey.py")
MOCK_IFACE = "org.freedesktop.DBus.Mock"


def wait_until(condition, timeout=10.0, what="condition"):
    """Polls `condition` until it gives something true; raises after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not met within {timeout} s")
        time.sleep(0.02)


def mfg(company, payload):
    """ManufacturerData as bluetoothd types it: a{qv} of ay, company identifier stripped."""
    return dbus.Dictionary({dbus.UInt16(company): dbus.Array(payload, signature="y")},
                           signature="qv", variant_level=1)


def rssi(value):
    return dbus.Int16(value, variant_level=1)


def text(value):
    return dbus.String(value, variant_level=1)


def uuids(*values):
    return dbus.Array(values, signature="s", variant_level=1)


class BluezMock:
    """org.bluez on `bus`, with the adapters named in `adapters` present from the start;
    `template` extends bluez_survey.py with more of the mock's methods."""

    def __init__(self, bus, adapters=("hci0",), template=TEMPLATE):
        self.bus = bus
        self.adapters = list(adapters)
        self.template = template
        self.process = None
        self.conn = dbus.bus.BusConnection(bus.address)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.conn.close()
        return False

    def start(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", self.template,
             "-p", json.dumps({"adapters": self.adapters})],
            env=self.bus.env(), stdout=subprocess.DEVNULL)
        wait_until(lambda: self.conn.name_has_owner("org.bluez"), what="org.bluez on the bus")
        if self.adapters:
            wait_until(lambda: self._has_object("/org/bluez/" + self.adapters[-1]),
                       what="the adapters")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process = None

    def _has_object(self, path):
        objects = self.conn.get_object("org.bluez", "/").GetManagedObjects(
            dbus_interface="org.freedesktop.DBus.ObjectManager")
        return path in objects

    @property
    def mock(self):
        return dbus.Interface(self.conn.get_object("org.bluez", "/"), "org.bluez.Mock")

    def object_mock(self, path):
        return dbus.Interface(self.conn.get_object("org.bluez", path), MOCK_IFACE)

    def calls(self, adapter="hci0"):
        """Names of the methods called on the adapter so far, in order."""
        return [str(call[1]) for call in self.object_mock("/org/bluez/" + adapter).GetCalls()]

    def add_device(self, address, adapter="hci0", **properties):
        return self.mock.AddLEDevice(adapter, address,
                                     dbus.Dictionary(properties, signature="sv"))

    def change_device(self, path, invalidated=(), **changed):
        self.mock.ChangeDevice(path, dbus.Dictionary(changed, signature="sv"),
                               dbus.Array(invalidated, signature="s"))

"""A bluetoothd stand-in that sends what no honest bluetoothd would: every property in the wrong
D-Bus type, signals of the wrong shape, out-of-window signal levels, a 64 KiB manufacturer-data
value, 10,000 service UUIDs, names full of quotes and control characters. Each advertisement
inside the signal window gives exactly one record, every line is one valid JSON object of
bounded size, and korvale goes on.

D-Bus itself refuses strings that are not UTF-8 (libdbus and sd-bus check every one, and the
bus drops a sender that tries), so a name of invalid UTF-8 cannot arrive as a string; the
nearest a peer can get is a name sent as bytes, which is a name of the wrong type."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))

import dbus  # noqa: E402

from bluez_mock import BluezMock, mfg, rssi, text, uuids, wait_until  # noqa: E402
from harness import Korvale, PrivateSystemBus  # noqa: E402

UUID_TEXT = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
BASE = "-0000-1000-8000-00805f9b34fb"
# The longest line a device can cause: 256 service UUIDs of 36 characters and a 248-byte name
# of control characters, each written as a six-character escape, with room for the rest.
MAX_LINE = 16 * 1024

# The D-Bus type each property korvale reads has; anything else counts as missing.
TYPES = {"TxPower": "n", "Name": "s", "ManufacturerData": "a{qv}", "UUIDs": "as",
         "ServiceData": "a{sv}", "Address": "s", "AddressType": "s"}

WRONG = [
    ("text", "s", text("-50")),
    ("int32", "i", dbus.Int32(-50, variant_level=1)),
    ("uint16", "q", dbus.UInt16(7, variant_level=1)),
    ("boolean", "b", dbus.Boolean(True, variant_level=1)),
    ("double", "d", dbus.Double(-50.5, variant_level=1)),
    ("bytes", "ay", dbus.Array([0x4C, 0x00, 0x10], signature="y", variant_level=1)),
    ("object path", "o", dbus.ObjectPath("/org/bluez/hci0", variant_level=1)),
    ("list of text", "as", dbus.Array(["180D", "", "not a uuid"], signature="s", variant_level=1)),
    ("dictionary", "a{sv}", dbus.Dictionary({"RSSI": dbus.Int16(-1)}, signature="sv",
                                            variant_level=1)),
    ("structure", "(ns)", dbus.Struct((dbus.Int16(-50), "x"), signature="ns", variant_level=1)),
    ("variant in a variant", "v", dbus.Int16(-50, variant_level=2)),
    ("manufacturer entries that are not bytes", "a{qv}",
     dbus.Dictionary({dbus.UInt16(0x004C): dbus.String("10 05")}, signature="qv",
                     variant_level=1)),
    ("empty dictionary of bytes", "a{yv}", dbus.Dictionary({}, signature="yv", variant_level=1)),
]

NAMES = [
    'quote " and backslash \\ and solidus /',
    "".join(chr(c) for c in range(1, 32)) + "\x7f",
    'injected"}\n{"type":"ready","ts":0}\n',
    "line\u2028separator\u2029 and bidi \u202e override",
    "한국어 이름 🎧",
]


class HostileBluez(unittest.TestCase):
    def setUp(self):
        self.bus = PrivateSystemBus().__enter__()
        self.addCleanup(self.bus.__exit__, None, None, None)
        self.bluez = BluezMock(self.bus).__enter__()
        self.addCleanup(self.bluez.__exit__, None, None, None)
        self.korvale = Korvale(bus_address=self.bus.address)
        self.addCleanup(self.korvale.stop)
        self.korvale.wait_for(lambda r: r["type"] == "ble_state" and r["state"] == "powered_on")
        wait_until(lambda: "StartDiscovery" in self.bluez.calls(), what="discovery started")
        self.lines = []
        self.serial = 0

    def tearDown(self):
        stderr = self.korvale.stop()
        self.assertEqual(stderr, b"")
        for line in self.lines:
            self.assertLessEqual(len(line), MAX_LINE)
            self.assertIsInstance(json.loads(line), dict)

    def address(self):
        self.serial += 1
        return f"6E:00:00:00:{self.serial >> 8:02X}:{self.serial & 0xFF:02X}"

    def ble_until_sentinel(self):
        """Every "ble" record up to a last, honest advertisement sent now (which is left out)."""
        self.bluez.add_device(self.address(), RSSI=rssi(-1), Name=text("sentinel"))
        records = []
        while True:
            line = self.korvale.read_line(timeout=30)
            self.assertIsNotNone(line, "output stalled or ended")
            self.lines.append(line)
            record = json.loads(line)
            if record["type"] != "ble":
                continue
            if record["name"] == "sentinel":
                return records
            records.append(record)

    def test_wrong_types_and_shapes_count_as_missing(self):
        levels = []
        for i, (name, signature, value) in enumerate(WRONG):
            # A text is a fine name or address; a list of texts that are not UUIDs and entries
            # that are not bytes are wrong inside, so they go everywhere.
            props = {p: value for p, right in TYPES.items() if right != signature or
                     signature in ("as", "a{qv}")}
            levels.append(-50 - i)
            self.bluez.add_device(self.address(), RSSI=rssi(levels[-1]), **props)
        # No usable RSSI: not an advertisement korvale can place in the window.
        for name, signature, value in WRONG:
            if signature != "n":
                self.bluez.add_device(self.address(), RSSI=value, Name=text("no rssi"))
        for level in (-121, 1, 127, -32768, 32767):
            self.bluez.add_device(self.address(), RSSI=rssi(level), Name=text("outside"))
        # Signals whose bodies have the wrong shape altogether.
        root = self.bluez.object_mock("/")
        root.EmitSignal("org.freedesktop.DBus.ObjectManager", "InterfacesAdded", "os",
                        [dbus.ObjectPath("/org/bluez/hci0/dev_66_00_00_00_00_01"), "x"])
        root.EmitSignal("org.freedesktop.DBus.ObjectManager", "InterfacesRemoved", "o",
                        [dbus.ObjectPath("/org/bluez/hci0")])
        path = self.bluez.add_device(self.address(), RSSI=rssi(-70))
        self.bluez.object_mock(path).EmitSignal(
            "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{ss}as",
            ["org.bluez.Device1", {"RSSI": "-71"}, dbus.Array([], signature="s")])
        self.bluez.object_mock(path).EmitSignal(
            "org.freedesktop.DBus.Properties", "PropertiesChanged", "s", ["org.bluez.Device1"])
        levels.append(-70)

        records = self.ble_until_sentinel()
        self.assertEqual([r["rssi"] for r in records], levels)
        for r in records:
            self.assertRegex(r["id"], UUID_TEXT)
            self.assertEqual({f: r[f] for f in ("name", "vendor", "hint", "company_id", "mfg_hex",
                                                 "services", "tx_power", "connectable")},
                             {"name": "", "vendor": "기타 BLE", "hint": "", "company_id": "",
                              "mfg_hex": "", "services": [], "tx_power": None,
                              "connectable": False})

    def test_adapter_properties_of_the_wrong_type(self):
        adapter = self.bluez.object_mock("/org/bluez/hci0")

        def adapter_changed(**props):
            adapter.EmitSignal("org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                               ["org.bluez.Adapter1", dbus.Dictionary(props, signature="sv"),
                                dbus.Array([], signature="s")])

        # A Powered that is not a boolean is no Powered: the adapter reads as off.
        adapter_changed(Powered=text("true"), PowerState=dbus.Boolean(True, variant_level=1),
                        Address=dbus.UInt16(1, variant_level=1))
        self.korvale.wait_for(lambda r: r["type"] == "ble_state" and r["state"] == "powered_off")
        adapter_changed(Powered=dbus.Boolean(True, variant_level=1))
        self.korvale.wait_for(lambda r: r["type"] == "ble_state" and r["state"] == "powered_on")
        wait_until(lambda: self.bluez.calls().count("StartDiscovery") == 2, what="a scan again")
        self.bluez.add_device(self.address(), RSSI=rssi(-45))
        self.assertEqual([r["rssi"] for r in self.ble_until_sentinel()], [-45])

    def test_large_values_and_awkward_names(self):
        self.bluez.add_device(self.address(), RSSI=rssi(-40),
                              ManufacturerData=mfg(0x004C, [0x10, 0x05] + [0xAB] * (64 * 1024)))
        many = [f"{n:08x}-b5a3-f393-e0a9-e50e24dcca9e" if n % 2 else f"0000{n:04x}{BASE}"
                for n in range(10000)]
        self.bluez.add_device(self.address(), RSSI=rssi(-41), UUIDs=uuids(*many))
        for i, name in enumerate(NAMES):
            self.bluez.add_device(self.address(), RSSI=rssi(-42 - i), Name=text(name))
        self.bluez.add_device(self.address(), RSSI=rssi(-50), Name=text("가" * 100000))
        self.bluez.add_device(self.address(), RSSI=rssi(-51),
                              Name=dbus.Array(b"\xc3\x28\xff\xfe", signature="y", variant_level=1))

        records = self.ble_until_sentinel()
        self.assertEqual([r["rssi"] for r in records], [-40, -41] + [-42 - i for i in
                                                                     range(len(NAMES))] + [-50, -51])
        big, listed, *named, long_name, bytes_name = records
        self.assertEqual((big["hint"], big["mfg_hex"]), ("iPhone/iPad/Watch",
                                                         "4C001005" + "AB" * 8))
        # The first 256, in their text forms.
        self.assertEqual(listed["services"][:3], ["0000", "00000001-B5A3-F393-E0A9-E50E24DCCA9E",
                                                  "0002"])
        self.assertEqual(len(listed["services"]), 256)
        self.assertEqual([r["name"] for r in named], NAMES)
        self.assertEqual(long_name["name"], "가" * 82)  # 246 of at most 248 bytes
        self.assertEqual(bytes_name["name"], "")


if __name__ == "__main__":
    unittest.main()

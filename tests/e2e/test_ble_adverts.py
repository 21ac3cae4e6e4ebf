"""The real binary's "ble" records for devices that a stand-in bluetoothd announces."""

import re
import unittest

import dbus

from bluez_mock import BluezMock, mfg, rssi, text, uuids, wait_until
from harness import Korvale, PrivateSystemBus

UUID_TEXT = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
KEYS = {"type", "id", "name", "vendor", "hint", "company_id", "mfg_hex", "services", "tx_power",
        "rssi", "connectable", "ts"}


def is_ble(record):
    return record["type"] == "ble"


def scanning(bus, bluez):
    """korvale started on `bus` and found scanning."""
    k = Korvale(bus_address=bus.address)
    k.wait_for(lambda r: r["type"] == "ble_state" and r["state"] == "powered_on")
    wait_until(lambda: "StartDiscovery" in bluez.calls(), what="discovery started")
    return k


def next_ble(k, **expected):
    """The next "ble" record whose fields include `expected`."""
    return k.wait_for(lambda r: is_ble(r) and all(r.get(f) == v for f, v in expected.items()),
                      timeout=20)[-1]


class Advertisements(unittest.TestCase):
    def test_apple_phone_and_its_rssi_changes(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez:
            with scanning(bus, bluez) as k:
                path = bluez.add_device("5A:11:22:33:44:55", RSSI=rssi(-55),
                                        ManufacturerData=mfg(0x004C, [0x10, 0x05, 0x01, 0x18]))
                first = next_ble(k)
                self.assertEqual(set(first), KEYS)
                self.assertRegex(first["id"], UUID_TEXT)
                self.assertNotIn("5A1122334455", first["id"].replace("-", ""))
                self.assertEqual({f: first[f] for f in KEYS - {"id", "ts"}}, {
                    "type": "ble", "name": "", "vendor": "Apple", "hint": "iPhone/iPad/Watch",
                    "company_id": "0x004C", "mfg_hex": "4C0010050118", "services": [],
                    "tx_power": None, "rssi": -55, "connectable": False})

                bluez.change_device(path, RSSI=rssi(-71))
                second = next_ble(k)
                self.assertEqual((second["id"], second["rssi"], second["hint"]),
                                 (first["id"], -71, "iPhone/iPad/Watch"))
                # The same signal again is another advertisement.
                bluez.change_device(path, RSSI=rssi(-71))
                self.assertEqual(next_ble(k)["rssi"], -71)

                other = bluez.add_device("5A:11:22:33:44:56", RSSI=rssi(-60))
                self.assertNotEqual(next_ble(k, rssi=-60)["id"], first["id"])
                bluez.mock.RemoveLEDevice(other)

            # A second run on this host gives the device the same identifier.
            with scanning(bus, bluez) as k:
                bluez.change_device(path, RSSI=rssi(-80))
                self.assertEqual(next_ble(k, rssi=-80)["id"], first["id"])

    def test_names_services_power_and_wrong_types(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, scanning(bus, bluez) as k:
            bluez.add_device("6B:00:00:00:00:01", RSSI=rssi(-40), TxPower=dbus.Int16(-8, variant_level=1),
                             UUIDs=uuids("0000180d-0000-1000-8000-00805f9b34fb",
                                         "fe2c1234-0000-1000-8000-00805f9b34fb",
                                         "6e400001-b5a3-f393-e0a9-e50e24dcca9e",
                                         "0000180d-0000-1000-8000-00805f9b34fb"))
            r = next_ble(k, rssi=-40)
            # Alias (the address here) is never taken for the name.
            self.assertEqual(r["name"], "")
            self.assertEqual(r["tx_power"], -8)
            self.assertEqual(r["services"],
                             ["180D", "FE2C1234", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "180D"])

            path = bluez.add_device("6B:00:00:00:00:02", RSSI=rssi(-41), Name=text("Band 7"),
                                    ManufacturerData=mfg(0x0157, [0x01]))
            r = next_ble(k, rssi=-41)
            self.assertEqual((r["name"], r["vendor"], r["mfg_hex"]), ("Band 7", "Xiaomi", "570101"))
            # A property of the wrong type counts as missing; the rest of the signal still counts.
            bluez.change_device(path, ManufacturerData=text("4C00"), RSSI=rssi(-42))
            r = next_ble(k, rssi=-42)
            self.assertEqual((r["name"], r["vendor"], r["company_id"]), ("Band 7", "기타 BLE", ""))

            # python-dbusmock's own AddDevice types ManufacturerData wrongly: an advertisement
            # with no manufacturer data, not a broken one.
            bluez.mock.AddDevice("hci0", "6B:00:00:00:00:03", "Speaker")
            r = next_ble(k, rssi=-79)
            self.assertEqual((r["name"], r["vendor"], r["tx_power"]), ("Speaker", "기타 BLE", 0))

    def test_only_bluetoothd_is_believed(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, scanning(bus, bluez) as k:
            path = bluez.add_device("7C:00:00:00:00:01", RSSI=rssi(-50))
            next_ble(k, rssi=-50)
            # Another peer sends bluetoothd's signal straight to every client on the bus.
            impostor = dbus.bus.BusConnection(bus.address)
            driver = dbus.Interface(impostor.get_object("org.freedesktop.DBus",
                                                        "/org/freedesktop/DBus"),
                                    "org.freedesktop.DBus")
            bluez_owner = driver.GetNameOwner("org.bluez")
            for name in driver.ListNames():
                if name.startswith(":") and name not in (bluez_owner, impostor.get_unique_name()):
                    forged = dbus.lowlevel.SignalMessage(path, "org.freedesktop.DBus.Properties",
                                                         "PropertiesChanged")
                    forged.append("org.bluez.Device1", {"RSSI": dbus.Int16(-33, variant_level=1)},
                                  dbus.Array([], signature="s"), signature="sa{sv}as")
                    forged.set_destination(name)
                    impostor.send_message(forged)
                    # Only the bus itself can say that bluetoothd has gone.
                    gone = dbus.lowlevel.SignalMessage("/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "NameOwnerChanged")
                    gone.append("org.bluez", bluez_owner, "", signature="sss")
                    gone.set_destination(name)
                    impostor.send_message(gone)
            impostor.flush()
            bluez.change_device(path, RSSI=rssi(-51))
            records = k.wait_for(lambda r: is_ble(r) and r["rssi"] == -51, timeout=20)
            self.assertEqual([r["rssi"] for r in records if is_ble(r)], [-51])
            self.assertEqual([r for r in records if r["type"] == "ble_state"], [])
            impostor.close()

    def test_removed_device_is_forgotten(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, scanning(bus, bluez) as k:
            path = bluez.add_device("7D:00:00:00:00:01", RSSI=rssi(-50))
            next_ble(k, rssi=-50)
            bluez.mock.RemoveLEDevice(path)
            # Signals for an object bluetoothd withdrew are not advertisements.
            bluez.object_mock("/").EmitSignalDetailed(
                "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                ["org.bluez.Device1", {"RSSI": dbus.Int16(-52, variant_level=1)},
                 dbus.Array([], signature="s")],
                {"path": dbus.ObjectPath(path)})
            bluez.add_device("7D:00:00:00:00:02", RSSI=rssi(-53))
            records = k.wait_for(lambda r: is_ble(r) and r["rssi"] == -53, timeout=20)
            self.assertEqual([r["rssi"] for r in records if is_ble(r)], [-53])


if __name__ == "__main__":
    unittest.main()

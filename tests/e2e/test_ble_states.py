"""The real binary's "ble_state" records and scan requests against a stand-in bluetoothd."""

import unittest

import dbus

from bluez_mock import BluezMock, wait_until
from harness import NO_BUS, Korvale, PrivateSystemBus

SCAN = ["SetDiscoveryFilter", "StartDiscovery"]


class NoBluetooth(unittest.TestCase):
    def test_no_system_bus_is_unsupported(self):
        with Korvale(bus_address=NO_BUS) as k:
            self.assertEqual(k.states_until("ble_state", "unsupported"), ["unsupported"])

    def test_no_bluez_on_the_bus_is_unsupported(self):
        with PrivateSystemBus() as bus, Korvale(bus_address=bus.address) as k:
            self.assertEqual(k.states_until("ble_state", "unsupported"), ["unsupported"])

    def test_bluez_without_an_adapter_is_unsupported(self):
        with PrivateSystemBus() as bus, BluezMock(bus, adapters=()), \
                Korvale(bus_address=bus.address) as k:
            self.assertEqual(k.states_until("ble_state", "unsupported"), ["unsupported"])

    def test_access_denied_is_unauthorized(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez:
            bluez.object_mock("/").AddMethod(
                "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", "", "a{oa{sa{sv}}}",
                "raise dbus.exceptions.DBusException('no', "
                "name='org.freedesktop.DBus.Error.AccessDenied')")
            with Korvale(bus_address=bus.address) as k:
                self.assertEqual(k.states_until("ble_state", "unauthorized"), ["unauthorized"])
            self.assertEqual(bluez.calls(), [])


    def test_losing_the_system_bus_is_unsupported(self):
        with PrivateSystemBus() as bus, BluezMock(bus), Korvale(bus_address=bus.address) as k:
            k.states_until("ble_state", "powered_on")
            bus.process.terminate()
            # bluetoothd's name may be seen going first (resetting); the lost bus has the last word.
            self.assertIn(k.states_until("ble_state", "unsupported"), (["unsupported"],
                                                           ["resetting", "unsupported"]))


class PoweredAdapter(unittest.TestCase):
    def test_powered_adapter_is_scanned_for_le_with_duplicates(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, \
                Korvale(bus_address=bus.address) as k:
            self.assertEqual(k.states_until("ble_state", "powered_on"), ["powered_on"])
            wait_until(lambda: bluez.calls() == SCAN, what="filter, then discovery")
            calls = bluez.object_mock("/org/bluez/hci0").GetCalls()
            # RSSI -127 is a proximity condition that turns nothing away but reports without RSSI.
            self.assertEqual(dict(calls[0][2][0]),
                             {"Transport": "le", "DuplicateData": True, "RSSI": -127})
            self.assertIsInstance(calls[0][2][0]["RSSI"], dbus.Int16)

    def test_powered_off_and_on_again_scans_again(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, \
                Korvale(bus_address=bus.address) as k:
            k.states_until("ble_state", "powered_on")
            wait_until(lambda: bluez.calls() == SCAN, what="the first scan")
            bluez.mock.SetPowered("hci0", False)
            self.assertEqual(k.states_until("ble_state", "powered_off"), ["powered_off"])
            self.assertEqual(bluez.calls(), SCAN)
            bluez.mock.SetPowered("hci0", True)
            self.assertEqual(k.states_until("ble_state", "powered_on"), ["powered_on"])
            wait_until(lambda: bluez.calls() == SCAN + SCAN, what="the second scan")

    def test_bluetoothd_restarting(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, \
                Korvale(bus_address=bus.address) as k:
            k.states_until("ble_state", "powered_on")
            wait_until(lambda: bluez.calls() == SCAN, what="the first scan")
            bluez.stop()
            self.assertEqual(k.states_until("ble_state", "resetting"), ["resetting"])
            # Back without an adapter first, as bluetoothd is while it finds its controllers.
            bluez.adapters = []
            bluez.start()
            self.assertEqual(k.states_until("ble_state", "unsupported"), ["unsupported"])
            bluez.mock.AddAdapter("hci0", "korvale-test")
            self.assertEqual(k.states_until("ble_state", "powered_on"), ["powered_on"])
            wait_until(lambda: bluez.calls() == SCAN, what="a scan on the new bluetoothd")

    def test_bluetoothd_back_with_its_adapter(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, \
                Korvale(bus_address=bus.address) as k:
            k.states_until("ble_state", "powered_on")
            bluez.stop()
            k.states_until("ble_state", "resetting")
            bluez.start()
            self.assertEqual(k.states_until("ble_state", "powered_on"), ["powered_on"])
            wait_until(lambda: bluez.calls() == SCAN, what="a scan on the new bluetoothd")

    def test_next_adapter_takes_over(self):
        with PrivateSystemBus() as bus, BluezMock(bus, adapters=("hci0", "hci1")) as bluez, \
                Korvale(bus_address=bus.address) as k:
            k.states_until("ble_state", "powered_on")
            wait_until(lambda: bluez.calls("hci0") == SCAN, what="a scan on hci0")
            self.assertEqual(bluez.calls("hci1"), [])
            bluez.mock.RemoveAdapter("hci0")
            # Still powered on, so no record; the scan moves to hci1 all the same.
            wait_until(lambda: bluez.calls("hci1") == SCAN, what="a scan on hci1")
            bluez.mock.RemoveAdapter("hci1")
            self.assertEqual(k.states_until("ble_state", "unsupported"), ["unsupported"])


if __name__ == "__main__":
    unittest.main()

"""bluetoothd going away under a running korvale and coming back: killed outright, its only
adapter removed and added back, and the system bus itself restarted. The state records say so,
and advertisements are reported again without korvale being restarted; so is the location
permission, once the bus is back. (GeoClue alone leaving and coming back is in test_location.py.)"""

import os
import signal
import sys
import unittest

import dbus

sys.path.insert(0, os.path.dirname(__file__))

from bluez_mock import BluezMock, rssi, wait_until  # noqa: E402
from geoclue_stand_in import GeoClueStandIn  # noqa: E402
from harness import Korvale, PrivateSystemBus  # noqa: E402

SCAN = ["SetDiscoveryFilter", "StartDiscovery"]


def advertised(k, bluez, address, level):
    """Announces a device and returns the "ble" record korvale makes of it."""
    bluez.add_device(address, RSSI=rssi(level))
    return k.wait_for(lambda r: r["type"] == "ble" and r["rssi"] == level, timeout=20)[-1]


class BluetoothdComesBack(unittest.TestCase):
    def test_killed_and_restarted(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, \
                Korvale(bus_address=bus.address) as k:
            k.states_until("ble_state", "powered_on")
            wait_until(lambda: bluez.calls() == SCAN, what="the first scan")
            advertised(k, bluez, "5A:00:00:00:00:01", -41)

            bluez.process.send_signal(signal.SIGKILL)
            bluez.process.wait()
            self.assertEqual(k.states_until("ble_state", "resetting"), ["resetting"])
            bluez.start()
            self.assertEqual(k.states_until("ble_state", "powered_on"), ["powered_on"])
            wait_until(lambda: bluez.calls() == SCAN, what="a scan on the new bluetoothd")
            # The device is new to this bluetoothd: announced again, reported again.
            self.assertEqual(advertised(k, bluez, "5A:00:00:00:00:01", -42)["rssi"], -42)
            self.assertEqual(k.process.poll(), None)

    def test_adapter_removed_and_added_back(self):
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, \
                Korvale(bus_address=bus.address) as k:
            k.states_until("ble_state", "powered_on")
            wait_until(lambda: bluez.calls() == SCAN, what="the first scan")
            advertised(k, bluez, "5B:00:00:00:00:01", -43)

            bluez.mock.RemoveAdapter("hci0")
            self.assertEqual(k.states_until("ble_state", "unsupported"), ["unsupported"])
            bluez.mock.AddAdapter("hci0", "korvale-test")
            self.assertEqual(k.states_until("ble_state", "powered_on"), ["powered_on"])
            # A fresh adapter object: its call log starts empty, so this is the new scan.
            wait_until(lambda: bluez.calls() == SCAN, what="a scan on the adapter back")
            self.assertEqual(advertised(k, bluez, "5B:00:00:00:00:02", -44)["rssi"], -44)


class SystemBusComesBack(unittest.TestCase):
    def test_bus_daemon_restarted(self):
        # Named as the system bus is, by its socket alone: the daemon's guid changes on restart.
        with PrivateSystemBus() as bus, BluezMock(bus) as bluez, \
                Korvale(bus_address=bus.address.split(",guid=")[0]) as k:
            k.states_until("ble_state", "powered_on")
            wait_until(lambda: bluez.calls() == SCAN, what="the first scan")

            bus.restart()
            bluez.stop()
            k.states_until("ble_state", "unsupported")
            bluez.conn = dbus.bus.BusConnection(bus.address)
            bluez.start()
            k.states_until("ble_state", "powered_on")
            wait_until(lambda: bluez.calls() == SCAN, what="a scan over the new bus")
            self.assertEqual(advertised(k, bluez, "5C:00:00:00:00:01", -44)["rssi"], -44)
            self.assertEqual(k.process.poll(), None)

    def test_location_asked_again_on_the_new_bus(self):
        with PrivateSystemBus() as bus, \
                Korvale(bus_address=bus.address.split(",guid=")[0]) as k:
            with GeoClueStandIn(bus, "allow", locations=0):
                k.states_until("loc_state", "authorized")
                # Active turning true and Start's answer each report it.
                self.assertEqual(k.states_until("loc_state", "authorized"), ["authorized"])
                bus.restart()
                # Straight to "restricted": the bus is gone, not only GeoClue.
                self.assertEqual(k.states_until("loc_state", "restricted"), ["restricted"])
            with GeoClueStandIn(bus, "allow", locations=0):
                # Asked again on the new connection; "restricted" again if the stand-in was
                # not there yet when it was asked, until it appears.
                again = k.states_until("loc_state", "authorized")
                self.assertEqual(again[0], "not_determined")
                self.assertIn(again[1:], (["authorized"],
                                          ["restricted", "not_determined", "authorized"]))
            self.assertEqual(k.process.poll(), None)


if __name__ == "__main__":
    unittest.main()

"""The location permission records of the real binary, against no bus, an empty bus, and a
GeoClue stand-in on a private system bus."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

import dbus  # noqa: E402
import dbus.lowlevel  # noqa: E402

from geoclue_stand_in import CLIENT_INTERFACE, PROPERTIES, GeoClueStandIn  # noqa: E402
from harness import NO_BUS, Korvale, PrivateSystemBus  # noqa: E402


def loc_states(records):
    return [r["state"] for r in records if r["type"] == "loc_state"]


def is_state(state):
    return lambda r: r["type"] == "loc_state" and r["state"] == state


def records_for(korvale, seconds):
    """Every record written in the next `seconds`."""
    records = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        record = korvale.read_record(timeout=left)
        if record is not None:
            records.append(record)
    return records


def next_loc_states(korvale, n):
    """The states of the next `n` "loc_state" records, whatever else comes between."""
    seen = []
    korvale.wait_for(lambda r: r["type"] == "loc_state" and seen.append(r) is None
                     and len(seen) == n)
    return loc_states(seen)


class LocationTest(unittest.TestCase):
    def start(self, bus_address, env=None):
        korvale = Korvale(bus_address=bus_address, env=env)
        # The record stream is the only output: nothing on standard error, whatever happened.
        self.addCleanup(lambda: self.assertEqual(korvale.stop(), b""))
        return korvale

    def assert_begins_not_determined_then_ready(self, korvale):
        first = korvale.read_record()
        self.assertEqual(first and set(first), {"type", "state", "ts"}, first)
        self.assertEqual((first["type"], first["state"]), ("loc_state", "not_determined"))
        self.assertIsInstance(first["ts"], float)
        # Nothing on the location side may hold "ready" back.
        before_ready = korvale.wait_for(lambda r: r["type"] == "ready", timeout=5)
        self.assertEqual(loc_states(before_ready), [])

    def records_until_gone(self, korvale, geoclue):
        """Every record after "ready" up to the "restricted" that GeoClue's leaving causes: it
        is asked again ("not_determined"), and this bus cannot start it ("restricted"). GeoClue's
        leaving is ordered after everything it sent before, so it closes the account."""
        geoclue.leave()
        return loc_states(korvale.wait_for(is_state("restricted")))

    def test_no_system_bus_is_restricted_after_ready(self):
        korvale = self.start(NO_BUS)
        self.assert_begins_not_determined_then_ready(korvale)
        record = korvale.wait_for(lambda r: r["type"] == "loc_state")[-1]
        self.assertEqual(set(record), {"type", "state", "ts"})
        self.assertEqual(record["state"], "restricted")

    def test_no_geoclue_on_the_bus_is_restricted(self):
        with PrivateSystemBus() as bus:
            korvale = self.start(bus.address)
            self.assert_begins_not_determined_then_ready(korvale)
            self.assertEqual(loc_states(korvale.wait_for(lambda r: r["type"] == "loc_state")),
                             ["restricted"])

    def test_a_held_get_client_stays_not_determined_and_blocks_nothing(self):
        with PrivateSystemBus() as bus, GeoClueStandIn(bus, "hold") as geoclue:
            # A one-second default call timeout: a call that relied on it would fail here.
            env = dict(os.environ, SYSTEMD_BUS_TIMEOUT="1")
            korvale = self.start(bus.address, env=env)
            self.assert_begins_not_determined_then_ready(korvale)
            geoclue.wait_for_calls(lambda calls: "GetClient" in calls)
            self.assertEqual(loc_states(records_for(korvale, 3)), [],
                             "GetClient must be awaited for good")
            self.assertEqual(geoclue.calls(), ["GetClient"])

    def test_an_allowing_geoclue_gives_authorized(self):
        with PrivateSystemBus() as bus, GeoClueStandIn(bus, "allow", locations=0) as geoclue:
            korvale = self.start(bus.address)
            self.assert_begins_not_determined_then_ready(korvale)
            korvale.wait_for(is_state("authorized"))
            # The stand-in, like GeoClue 2.6, refuses Start before the DesktopId is set.
            self.assertEqual(geoclue.calls(), ["GetClient", "Set DesktopId korvale", "Start"])

    def test_a_refusing_geoclue_gives_denied(self):
        with PrivateSystemBus() as bus, GeoClueStandIn(bus, "deny") as geoclue:
            korvale = self.start(bus.address)
            self.assert_begins_not_determined_then_ready(korvale)
            self.assertEqual(loc_states(korvale.wait_for(lambda r: r["type"] == "loc_state")),
                             ["denied"])
            self.assertEqual(geoclue.calls()[-1], "Start")

    def test_locations_stop_updates_without_a_record(self):
        with PrivateSystemBus() as bus, GeoClueStandIn(bus, "allow", locations=2) as geoclue:
            korvale = self.start(bus.address)
            self.assert_begins_not_determined_then_ready(korvale)
            geoclue.wait_for_calls(lambda calls: calls.count("Stop") == 2)
            # Active and Start's answer each report "authorized"; the two locations, and the
            # inactive client our own Stop leaves, report nothing.
            self.assertEqual(self.records_until_gone(korvale, geoclue),
                             ["authorized", "authorized", "not_determined", "restricted"])

    def test_geoclue_revoking_and_granting_again(self):
        with PrivateSystemBus() as bus, GeoClueStandIn(bus, "allow", locations=0) as geoclue:
            korvale = self.start(bus.address)
            korvale.wait_for(is_state("authorized"))
            geoclue.call("Revoke")
            korvale.wait_for(is_state("denied"))
            geoclue.call("Grant")
            korvale.wait_for(is_state("authorized"))
            self.assertNotIn("Stop", geoclue.calls())

    def test_an_active_of_the_wrong_type_counts_as_missing(self):
        with PrivateSystemBus() as bus, GeoClueStandIn(bus, "allow", locations=0) as geoclue:
            korvale = self.start(bus.address)
            korvale.wait_for(is_state("authorized"))
            geoclue.wait_for_calls(lambda calls: "Start" in calls)
            geoclue.call("SendActive", dbus.String("false", variant_level=1))
            geoclue.call("SendActive", dbus.UInt32(0, variant_level=1))
            geoclue.call("SendActive", dbus.Boolean(False, variant_level=1))
            self.assertEqual(self.records_until_gone(korvale, geoclue),
                             ["authorized", "denied", "not_determined", "restricted"])

    def test_a_stranger_cannot_deliver_locations_or_revoke(self):
        with PrivateSystemBus() as bus, GeoClueStandIn(bus, "allow", locations=0) as geoclue:
            korvale = self.start(bus.address)
            korvale.wait_for(is_state("authorized"))
            geoclue.wait_for_calls(lambda calls: "Start" in calls)
            owner, path = geoclue.call("ClientOwner"), geoclue.call("ClientPath")

            stranger = dbus.bus.BusConnection(bus.address)
            for destination in (owner, None):
                update = dbus.lowlevel.SignalMessage(path, CLIENT_INTERFACE, "LocationUpdated")
                if destination:
                    update.set_destination(destination)
                update.append(dbus.ObjectPath("/"), dbus.ObjectPath("/x/1"), signature="oo")
                stranger.send_message(update)
                revoke = dbus.lowlevel.SignalMessage(path, PROPERTIES, "PropertiesChanged")
                if destination:
                    revoke.set_destination(destination)
                revoke.append(CLIENT_INTERFACE, {"Active": dbus.Boolean(False)}, [],
                              signature="sa{sv}as")
                stranger.send_message(revoke)
                # Only the bus itself can say that GeoClue has gone.
                gone = dbus.lowlevel.SignalMessage("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                   "NameOwnerChanged")
                if destination:
                    gone.set_destination(destination)
                gone.append("org.freedesktop.GeoClue2", owner, "", signature="sss")
                stranger.send_message(gone)
            # A round trip through the bus: everything sent before it has been routed.
            stranger.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetId", "", [])
            stranger.close()

            # GeoClue's own word, routed after the stranger's: what follows Start's "authorized"
            # is this one, with no "denied" between and no Stop sent.
            geoclue.call("SendActive", dbus.Boolean(True, variant_level=1))
            self.assertEqual(next_loc_states(korvale, 2), ["authorized", "authorized"])
            self.assertNotIn("Stop", geoclue.calls())

    def test_losing_the_bus_reports_restricted(self):
        # Without GeoClue on it, only the lost connection itself can report anything.
        with PrivateSystemBus() as bus:
            korvale = self.start(bus.address)
            korvale.wait_for(is_state("restricted"))
            bus.process.terminate()
            self.assertEqual(loc_states(korvale.wait_for(lambda r: r["type"] == "loc_state")),
                             ["restricted"])

    def test_geoclue_leaving_and_coming_back(self):
        with PrivateSystemBus() as bus:
            with GeoClueStandIn(bus, "allow", locations=0) as geoclue:
                korvale = self.start(bus.address)
                korvale.wait_for(is_state("authorized"))
            korvale.wait_for(is_state("restricted"))
            with GeoClueStandIn(bus, "allow", locations=0) as geoclue:
                self.assertEqual(loc_states(korvale.wait_for(lambda r: r["type"] == "loc_state")),
                                 ["not_determined"])
                korvale.wait_for(is_state("authorized"))
                self.assertEqual(geoclue.calls(), ["GetClient", "Set DesktopId korvale", "Start"])


if __name__ == "__main__":
    unittest.main()

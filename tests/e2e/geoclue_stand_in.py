#!/usr/bin/python3
"""A stand-in for GeoClue 2.6 on a private system bus, and the handle tests hold on it.

Run as a program (python3-dbus and python3-gi, so /usr/bin/python3):

    geoclue_stand_in.py MODE [--locations N]

    allow  Start succeeds: Active becomes true, Start answers, then N LocationUpdated signals
           (default 1) go to the client's owner, and to it only, as GeoClue sends them.
    deny   Start fails with org.freedesktop.DBus.Error.AccessDenied, as when the agent or the
           configuration refuses the application.
    hold   GetClient is never answered, as GeoClue holds it while no agent is registered.

Modelled on GeoClue 2.6: the Manager's GetClient (one client per caller) and CreateClient (a new
one each time); a client that only its owner may use, with DesktopId, Active, Location and the
thresholds; Start refused without a DesktopId; Stop making the client inactive; the client
deleted when its owner leaves the bus.

Tests drive and inspect it through TEST_INTERFACE at TEST_PATH on the same connection, so that
what it sends comes from GeoClue's own unique name. It prints "ready" once it owns its name.
"""

import argparse
import sys
import time

SERVICE = "org.freedesktop.GeoClue2"
MANAGER_PATH = "/org/freedesktop/GeoClue2/Manager"
MANAGER_INTERFACE = "org.freedesktop.GeoClue2.Manager"
CLIENT_INTERFACE = "org.freedesktop.GeoClue2.Client"
LOCATION_INTERFACE = "org.freedesktop.GeoClue2.Location"
PROPERTIES = "org.freedesktop.DBus.Properties"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
TEST_PATH = "/org/korvale/test/GeoClueStandIn"
TEST_INTERFACE = "org.korvale.test.GeoClueStandIn"


def serve(mode, locations):
    import dbus
    import dbus.lowlevel
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    calls = []

    class Denied(dbus.DBusException):
        _dbus_error_name = ACCESS_DENIED

    class InvalidArgs(dbus.DBusException):
        _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"

    class PropertyObject(dbus.service.Object):
        """An object whose properties are read through org.freedesktop.DBus.Properties."""

        interface = None
        writable = ()

        def __init__(self, path):
            super().__init__(bus, path)
            self.path = path
            self.props = {}

        def owned_by(self, sender):
            return True

        @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                             sender_keyword="sender")
        def Get(self, interface, name, sender=None):
            if not self.owned_by(sender):
                raise Denied("Access denied")
            if interface != self.interface or name not in self.props:
                raise InvalidArgs(f"No such property '{name}'")
            return self.props[name]

        @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}",
                             sender_keyword="sender")
        def GetAll(self, interface, sender=None):
            if not self.owned_by(sender):
                raise Denied("Access denied")
            return dbus.Dictionary(self.props if interface == self.interface else {},
                                   signature="sv")

        @dbus.service.method(PROPERTIES, in_signature="ssv", sender_keyword="sender")
        def Set(self, interface, name, value, sender=None):
            calls.append(f"Set {name} {value}")
            if not self.owned_by(sender):
                raise Denied("Access denied")
            if interface != self.interface or name not in self.writable:
                raise InvalidArgs(f"No such property '{name}'")
            self.props[name] = value
            self.PropertiesChanged(interface, {name: value}, [])

        @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
        def PropertiesChanged(self, interface, changed, invalidated):
            pass

        def change(self, **values):
            self.props.update(values)
            self.PropertiesChanged(self.interface, dbus.Dictionary(values, signature="sv"), [])

    class Location(PropertyObject):
        interface = LOCATION_INTERFACE

        def __init__(self, path):
            super().__init__(path)
            now = time.time()
            self.props = {
                "Latitude": dbus.Double(37.5665), "Longitude": dbus.Double(126.978),
                "Accuracy": dbus.Double(25.0), "Altitude": dbus.Double(-1.7976931348623157e308),
                "Speed": dbus.Double(-1.0), "Heading": dbus.Double(-1.0),
                "Description": dbus.String(""),
                "Timestamp": dbus.Struct((dbus.UInt64(int(now)), dbus.UInt64(0)),
                                         signature="tt"),
            }

    class Client(PropertyObject):
        interface = CLIENT_INTERFACE
        writable = ("DesktopId", "DistanceThreshold", "TimeThreshold", "RequestedAccuracyLevel")

        def __init__(self, path, owner):
            super().__init__(path)
            self.owner = owner
            self.revoked = False
            self.fixes = []
            self.props = {
                "Location": dbus.ObjectPath("/"), "DistanceThreshold": dbus.UInt32(0),
                "TimeThreshold": dbus.UInt32(0), "DesktopId": dbus.String(""),
                "RequestedAccuracyLevel": dbus.UInt32(8), "Active": dbus.Boolean(False),
            }

        def owned_by(self, sender):
            return sender == self.owner

        @dbus.service.method(CLIENT_INTERFACE, sender_keyword="sender",
                             async_callbacks=("reply", "error"))
        def Start(self, sender=None, reply=None, error=None):
            calls.append("Start")
            if not self.owned_by(sender):
                return error(Denied("Access denied"))
            if not self.props["DesktopId"]:
                return error(Denied("'DesktopId' property must be set"))
            if mode == "deny":
                return error(Denied(f"'{self.props['DesktopId']}' disallowed, no agent or not "
                                    "allowed by agent"))
            if not self.props["Active"]:
                self.change(Active=dbus.Boolean(True))
            reply()
            for _ in range(locations):
                self.deliver()

        @dbus.service.method(CLIENT_INTERFACE, sender_keyword="sender")
        def Stop(self, sender=None):
            calls.append("Stop")
            if not self.owned_by(sender):
                raise Denied("Access denied")
            if self.props["Active"]:
                self.change(Active=dbus.Boolean(False))

        def deliver(self):
            previous = self.props["Location"]
            location = Location(f"/org/freedesktop/GeoClue2/Location/{next_id()}")
            self.fixes.append(location)
            self.change(Location=dbus.ObjectPath(location.path))
            # GeoClue addresses LocationUpdated to the client's owner alone.
            signal = dbus.lowlevel.SignalMessage(self.path, CLIENT_INTERFACE, "LocationUpdated")
            signal.set_destination(self.owner)
            signal.append(dbus.ObjectPath(previous), dbus.ObjectPath(location.path),
                          signature="oo")
            bus.send_message(signal)

        def remove(self):
            for location in self.fixes:
                location.remove_from_connection()
            self.remove_from_connection()

    counter = [0]

    def next_id():
        counter[0] += 1
        return counter[0]

    class Manager(PropertyObject):
        interface = MANAGER_INTERFACE

        def __init__(self):
            super().__init__(MANAGER_PATH)
            self.props = {"InUse": dbus.Boolean(False),
                          "AvailableAccuracyLevel": dbus.UInt32(8)}
            self.clients = {}  # path -> Client
            self.held = []

        def new_client(self, owner):
            client = Client(f"/org/freedesktop/GeoClue2/Client/{next_id()}", owner)
            self.clients[client.path] = client

            def owner_changed(new_owner):
                if not new_owner and client.path in self.clients:
                    del self.clients[client.path]
                    client.remove()

            client.watch = bus.watch_name_owner(owner, owner_changed)
            return client

        @dbus.service.method(MANAGER_INTERFACE, out_signature="o", sender_keyword="sender",
                             async_callbacks=("reply", "error"))
        def GetClient(self, sender=None, reply=None, error=None):
            calls.append("GetClient")
            if mode == "hold":
                self.held.append((reply, error))  # kept, never answered
                return
            for client in self.clients.values():
                if client.owner == sender:
                    return reply(dbus.ObjectPath(client.path))
            reply(dbus.ObjectPath(self.new_client(sender).path))

        @dbus.service.method(MANAGER_INTERFACE, out_signature="o", sender_keyword="sender")
        def CreateClient(self, sender=None):
            calls.append("CreateClient")
            return dbus.ObjectPath(self.new_client(sender).path)

        @dbus.service.method(MANAGER_INTERFACE, in_signature="o", sender_keyword="sender")
        def DeleteClient(self, path, sender=None):
            calls.append(f"DeleteClient {path}")
            client = self.clients.get(path)
            if client is None or client.owner != sender:
                raise Denied("Access denied")
            del self.clients[path]
            client.remove()

        @dbus.service.method(MANAGER_INTERFACE, in_signature="s")
        def AddAgent(self, desktop_id):
            calls.append(f"AddAgent {desktop_id}")

    manager = Manager()

    class Control(dbus.service.Object):
        @dbus.service.method(TEST_INTERFACE, out_signature="as")
        def Calls(self):
            return dbus.Array(calls, signature="s")

        @dbus.service.method(TEST_INTERFACE, out_signature="s")
        def ClientOwner(self):
            for client in manager.clients.values():
                return client.owner
            return ""

        @dbus.service.method(TEST_INTERFACE, out_signature="s")
        def ClientPath(self):
            for client in manager.clients.values():
                return client.path
            return ""

        @dbus.service.method(TEST_INTERFACE)
        def Revoke(self):
            """The agent takes the permission back: GeoClue stops every active client."""
            for client in manager.clients.values():
                if client.props["Active"]:
                    client.revoked = True
                    client.change(Active=dbus.Boolean(False))

        @dbus.service.method(TEST_INTERFACE)
        def Grant(self):
            """The agent gives it back: GeoClue restarts the clients it had stopped."""
            for client in manager.clients.values():
                if client.revoked:
                    client.revoked = False
                    client.change(Active=dbus.Boolean(True))

        @dbus.service.method(TEST_INTERFACE, in_signature="v")
        def SendActive(self, value):
            """A PropertiesChanged for Active carrying `value` as it is, of whatever type."""
            for client in manager.clients.values():
                client.PropertiesChanged(CLIENT_INTERFACE,
                                         dbus.Dictionary({"Active": value}, signature="sv"), [])

        @dbus.service.method(TEST_INTERFACE)
        def DeliverLocation(self):
            for client in manager.clients.values():
                client.deliver()

    Control(bus, TEST_PATH)
    name = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


class GeoClueStandIn:
    """The stand-in run on `bus` (a harness.PrivateSystemBus) for the length of a with-block."""

    def __init__(self, bus, mode, locations=1):
        self.bus = bus
        self.mode = mode
        self.locations = locations

    def __enter__(self):
        import subprocess
        self.process = subprocess.Popen(
            ["/usr/bin/python3", __file__, self.mode, "--locations", str(self.locations)],
            env=self.bus.env(), stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.process.kill()
            raise RuntimeError("the GeoClue stand-in did not start")
        return self

    def __exit__(self, *exc):
        self.leave()
        return False

    def leave(self):
        """Ends the service: its name leaves the bus."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()

    def _control(self):
        import dbus
        connection = dbus.bus.BusConnection(self.bus.address)
        return connection, dbus.Interface(connection.get_object(SERVICE, TEST_PATH),
                                          TEST_INTERFACE)

    def call(self, method, *args):
        connection, control = self._control()
        try:
            return getattr(control, method)(*args)
        finally:
            connection.close()

    def calls(self):
        return [str(c) for c in self.call("Calls")]

    def wait_for_calls(self, predicate, timeout=10.0):
        """The call log once `predicate` holds for it; raises on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            calls = self.calls()
            if predicate(calls):
                return calls
            if time.monotonic() > deadline:
                raise AssertionError(f"the stand-in's calls never matched; saw {calls}")
            time.sleep(0.05)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["allow", "deny", "hold"])
    parser.add_argument("--locations", type=int, default=1)
    arguments = parser.parse_args()
    serve(arguments.mode, arguments.locations)
    sys.exit(0)

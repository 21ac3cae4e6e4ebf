"""The fleet identity options of the real binary: a file they name that cannot be used ends the
run at start, and a fleet key and an IRK file name the devices a stand-in bluetoothd announces as
a fleet does, the expected ids worked out here independently (Python's hmac and uuid, openssl's
AES)."""

import hashlib
import hmac
import os
import subprocess
import tempfile
import unittest
import uuid

import dbus

from bluez_mock import BluezMock, rssi, wait_until
from harness import KORVALE, NO_BUS, Korvale, PrivateSystemBus

APPLICATION_ID = bytes.fromhex("57c878d826844a7f8c732a2efdb034af")
KEY = "000102030405060708090a0b0c0d0e0f"
# The phone's IRK as Bluetooth writes it (most significant byte first), and as an Apple keychain
# exports it (base64, least significant byte first); the watch's in BlueZ's storage order.
PHONE_IRK = "ec0234a357c8ad05341010a60a397d9b"
PHONE_IRK_APPLE = "m305CqYQEDQFrchXozQC7A=="
PHONE_IDENTITY = "00:1A:7D:DA:71:13"
WATCH_IRK = "00112233445566778899aabbccddeeff"
WATCH_IRK_BLUEZ = "FFEEDDCCBBAA99887766554433221100"
WATCH_IDENTITY = "C3:00:00:00:00:01"
STATIC = "C0:FF:EE:00:11:22"
STRANGER = "4A:0B:0C:00:00:00"  # resolvable-looking, under neither IRK


def address_hash(irk_hex, prand):
    """ah(irk, prand): the last 3 bytes of AES-128 under irk of 13 zero bytes and prand."""
    block = bytes(13) + prand.to_bytes(3, "big")
    out = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-K", irk_hex, "-nopad"],
                         input=block, stdout=subprocess.PIPE, check=True).stdout
    return int.from_bytes(out[-3:], "big")


def rpa(irk_hex, prand):
    whole = prand << 24 | address_hash(irk_hex, prand)
    return ":".join(f"{b:02X}" for b in whole.to_bytes(6, "big"))


def fleet_id(name):
    ns = hmac.new(bytes.fromhex(KEY), APPLICATION_ID, hashlib.sha256).digest()[:16]
    return str(uuid.uuid5(uuid.UUID(bytes=ns), name)).upper()


class Files:
    """A directory of its own for one test's files, removed with the test."""

    def __init__(self, test):
        self.dir = tempfile.TemporaryDirectory(prefix="korvale-fleet-")
        test.addCleanup(self.dir.cleanup)

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def path(self, name):
        return os.path.join(self.dir.name, name)


class BadFiles(unittest.TestCase):
    def test_a_file_that_cannot_be_used_ends_the_run_and_touches_nothing(self):
        files = Files(self)
        key = files.write("key", KEY + "\n")
        irks = files.write("irks", f"irk:{PHONE_IRK} {PHONE_IDENTITY} phone\n")
        cases = [
            ("no key file", ["--id-key", files.path("none")],
             f"cannot open the key file {files.path('none')}: No such file or directory"),
            ("key readable by others", ["--id-key", files.write("open", KEY, 0o644)],
             "group or others may use it: chmod 600 it"),
            ("key too short", ["--id-key", files.write("short", KEY[:30])], "at least 32 hex digits"),
            ("key odd", ["--id-key", files.write("odd", KEY + "0")], "even number"),
            ("key not hex", ["--id-key", files.write("nothex", "0x" + KEY)], "hex digits alone"),
            ("key is a directory", ["--id-key", files.dir.name], "is not a regular file"),
            ("bad IRK line", ["--id-key", key, "--irk-file",
                              files.write("bad", f"# phones\n{PHONE_IRK} phone\nphone2 {WATCH_IRK}\n")],
             f"{files.path('bad')}:3: not an IRK"),
            ("IRK twice", ["--irk-file",
                           files.write("twice", f"{PHONE_IRK}\nbase64:{PHONE_IRK_APPLE}\n")],
             f"{files.path('twice')}:2: the same IRK as line 1"),
            ("IRK file readable by the group", ["--irk-file", files.write("grp", f"{PHONE_IRK}\n", 0o640)],
             "chmod 600"),
            # The key is checked even when the IRK file is fine, and a line feed in a path stays
            # on the one line.
            ("key missing, IRKs fine", ["--irk-file", irks, "--id-key", files.path("a\nb")],
             "cannot open the key file " + files.path("a?b")),
        ]
        for name, args, message in cases:
            survey = files.write("scan.jsonl", "yesterday's survey\n", 0o644)
            result = subprocess.run([KORVALE, "--out", survey, *args], capture_output=True,
                                    timeout=10, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS))
            self.assertEqual(result.returncode, 2, name)
            self.assertEqual(result.stdout, b"", name)
            lines = result.stderr.decode().split("\n")
            self.assertEqual(len(lines), 2, f"{name}: {result.stderr!r}")
            self.assertTrue(lines[0].startswith("korvale: "), f"{name}: {lines[0]}")
            self.assertIn(message, lines[0], name)
            self.assertNotIn(KEY, lines[0], f"{name}: the key is never shown")
            with open(survey) as f:
                self.assertEqual(f.read(), "yesterday's survey\n", f"{name}: the survey was touched")

    def test_an_option_without_its_file_is_absent(self):
        for option in ("--id-key", "--irk-file"):
            with Korvale(option) as k:
                k.wait_for(lambda r: r["type"] == "ready")

    def test_export_reads_bluetoothds_store_or_says_why_not(self):
        result = subprocess.run([KORVALE, "--export-irks", "--id-key", "/nonexistent"],
                                capture_output=True, timeout=10)
        if result.returncode == 0:
            # Root: whatever is paired here, as lines of an IRK file.
            for line in result.stdout.decode().splitlines():
                self.assertRegex(line, r"^irk:[0-9a-f]{32} [0-9A-F:]{17}( .*)?$")
            self.assertEqual(result.stderr, b"")
        else:
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, b"")
            self.assertRegex(result.stderr.decode(), r"^korvale: cannot read /var/lib/bluetooth: .*\n$")


def scanning(bus, bluez, adapter, *args):
    k = Korvale(*args, bus_address=bus.address)
    k.wait_for(lambda r: r["type"] == "ble_state" and r["state"] == "powered_on")
    wait_until(lambda: "StartDiscovery" in bluez.calls(adapter), what="discovery started")
    return k


class Ids(unittest.TestCase):
    def survey(self, adapter, *args):
        """The id of each device announced on `adapter`, korvale run with `args`."""
        heard = {
            "phone 1": (rpa(PHONE_IRK, 0x708194), "random"),
            "phone 2": (rpa(PHONE_IRK, 0x4A0B0C), "random"),
            "phone at its identity": (PHONE_IDENTITY, "public"),
            "watch": (rpa(WATCH_IRK, 0x7ABCDE), "random"),
            "watch at its identity": (WATCH_IDENTITY, "random"),
            "static": (STATIC, "random"),
            "stranger": (STRANGER, "random"),
        }
        ids = {}
        with PrivateSystemBus() as bus, BluezMock(bus, adapters=(adapter,)) as bluez, \
                scanning(bus, bluez, adapter, *args) as k:
            for i, (name, (address, kind)) in enumerate(heard.items()):
                level = -40 - i
                bluez.add_device(address, adapter=adapter, RSSI=rssi(level),
                                 AddressType=dbus.String(kind, variant_level=1))
                ids[name] = k.wait_for(lambda r: r["type"] == "ble" and r["rssi"] == level,
                                       timeout=20)[-1]["id"]
        return ids

    def test_a_fleet_key_and_irks_name_the_device_wherever_it_is_heard(self):
        files = Files(self)
        key = files.write("key", f"  {KEY.upper()}\n")
        irks = files.write("irks", f"# ours\n{PHONE_IRK_APPLE} {PHONE_IDENTITY} Jin's iPhone\n"
                                   f"bluez:{WATCH_IRK_BLUEZ} {WATCH_IDENTITY.lower()}\n")
        want = {
            "phone 1": fleet_id("irk:" + PHONE_IRK),
            "phone 2": fleet_id("irk:" + PHONE_IRK),
            "phone at its identity": fleet_id("irk:" + PHONE_IRK),
            "watch": fleet_id("irk:" + WATCH_IRK),
            "watch at its identity": fleet_id("irk:" + WATCH_IRK),
            "static": fleet_id(STATIC + "\nrandom"),
            "stranger": fleet_id(STRANGER + "\nrandom"),
        }
        # Two adapters of different addresses, as two sensors are: the same ids.
        self.assertEqual(self.survey("hci0", "--id-key", key, "--irk-file", irks), want)
        self.assertEqual(self.survey("hci1", "--irk-file", irks, "--id-key", key), want)

        # IRKs alone: one id across the phone's addresses, but each adapter its own, as today.
        zero = self.survey("hci0", "--irk-file", irks)
        one = self.survey("hci1", "--irk-file", irks)
        for ids in (zero, one):
            self.assertEqual(len({ids["phone 1"], ids["phone 2"], ids["phone at its identity"]}), 1)
            self.assertEqual(ids["watch"], ids["watch at its identity"])
        self.assertNotEqual(zero["phone 1"], one["phone 1"])
        self.assertNotEqual(zero["static"], one["static"])

        # Neither: every address its own id, and the unkeyed ids of devices the IRKs do not know
        # are today's.
        plain = self.survey("hci0")
        self.assertEqual(len(set(plain.values())), len(plain))
        self.assertEqual((plain["static"], plain["stranger"]), (zero["static"], zero["stranger"]))


if __name__ == "__main__":
    unittest.main()

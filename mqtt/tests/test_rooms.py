"""Room presence (korvale-mqtt --rooms) against a real mosquitto, read the way Home Assistant's
mqtt_room reads it: its payload schema (with voluptuous), its device id (slugify(id).upper()),
its room (the topic's last level) and its rule for taking a report. A jittery signal heard by two
sensors gives few, steady publications, and the device stays in one room."""

import hashlib
import hmac
import json
import os
import random
import subprocess
import sys
import threading
import time
import unittest
import uuid

import slugify as unicode_slug
import voluptuous as vol
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker as mq  # noqa: E402

sys.path.insert(0, mq.VIEW_TESTS)
from korvale_stream import ble, line  # noqa: E402

PHONE = "5B1F0A3E-2C47-5E0B-9A61-2F4C8D0E7A13"


def fleet_id(key, irk):
    """The id korvale gives the device of `irk` (hex, most significant byte first) under the fleet
    key `key` (bytes): UUIDv5 of "irk:<hex>" under HMAC-SHA256(key, application id)[:16]."""
    app = bytes.fromhex("57c878d826844a7f8c732a2efdb034af")
    ns = uuid.UUID(bytes=hmac.new(key, app, hashlib.sha256).digest()[:16])
    return str(uuid.uuid5(ns, "irk:" + irk.lower())).upper()


# ---- mqtt_room, as Home Assistant has it.

def ha_slugify(text):
    """homeassistant.util.slugify."""
    if text == "" or text is None:
        return ""
    slug = unicode_slug.slugify(text, separator="_")
    return "unknown" if slug == "" else slug


def cv_string(value):
    """homeassistant.helpers.config_validation.string."""
    if value is None:
        raise vol.Invalid("string value is None")
    if isinstance(value, str):
        return value
    if isinstance(value, (list, dict)):
        raise vol.Invalid("value should be a string")
    return str(value)


MQTT_PAYLOAD = vol.Schema(vol.All(json.loads, vol.Schema(
    {vol.Required("id"): cv_string, vol.Required("distance"): vol.Coerce(float)},
    extra=vol.ALLOW_EXTRA)))


positive_int = vol.All(vol.Coerce(int), vol.Range(min=0))
# mqtt_room's own part of its configuration schema, and the state topic it takes from MQTT's.
PLATFORM_SCHEMA = vol.Schema({
    vol.Required("platform"): "mqtt_room",
    vol.Required("device_id"): cv_string,
    vol.Required("timeout", default=5): positive_int,
    vol.Optional("away_timeout", default=0): positive_int,
    vol.Optional("name", default="Room Sensor"): cv_string,
    vol.Required("state_topic"): cv_string,
}, extra=vol.ALLOW_EXTRA)


def readme_section():
    with open(os.path.join(mq.SOURCE, "README.md"), encoding="utf-8") as f:
        return f.read().split("### mqtt_room\n", 1)[1].split("\n## ", 1)[0]


def documented_configuration():
    """The mqtt_room configuration the README gives."""
    block = readme_section().split("```yaml\n", 1)[1].split("```", 1)[0]
    (sensor,) = yaml.safe_load(block)["sensor"]
    return PLATFORM_SCHEMA(sensor)


def documented_rooms_file():
    """The rooms file the README gives."""
    after = readme_section().split("`--rooms-file FILE`", 1)[1]
    return "".join(l[4:] + "\n" for l in after.splitlines() if l.startswith("    "))


class MqttRoom:
    """One mqtt_room sensor: the room it says a device is in, as reports come."""

    def __init__(self, device_id, timeout=5):
        self.device_id = ha_slugify(device_id).upper()
        self.timeout = timeout
        self.room, self.distance, self.updated = "not_home", None, None
        self.rooms = []  # each room it took, in order

    def report(self, topic, payload, at):
        try:
            data = MQTT_PAYLOAD(payload)
        except vol.MultipleInvalid:
            return
        room = topic.split("/")[-1]
        if ha_slugify(data.get("id")).upper() != self.device_id:
            return
        distance = data.get("distance")
        if (self.distance is None or self.updated is None or room == self.room
                or distance < self.distance or at - self.updated >= self.timeout):
            if room != self.room:
                self.rooms.append(room)
            self.room, self.distance, self.updated = room, distance, at


# ---- The test bed.

class TimedSubscriber(mq.Subscriber):
    """A subscriber that also keeps when each message came, as mqtt_room's clock."""

    def _read(self):
        for raw in self.process.stdout:
            retained, topic, payload = raw.decode().rstrip("\n").split(" ", 2)
            with self.lock:
                self.messages.append((time.monotonic(), topic, payload))


def distance(rssi, power_1m=-59):
    return round(min(max(10 ** ((power_1m - rssi) / 20), 0.01), 1000), 2)


class Rooms(mq.BrokerTestCase):
    def relay(self, sensor, *extra):
        return subprocess.Popen(self.broker.relay_args(sensor) + ["--rooms", *extra],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def subscribe(self):
        sub = TimedSubscriber(self.broker, "korvale/#", None, False)
        self.addCleanup(sub.stop)
        sub.wait_ready()
        return sub

    def finish(self, sub, relays):
        for relay in relays:
            relay.stdin.close()
            self.assertEqual(relay.wait(60), 0, relay.stderr.read())
            relay.stderr.close()
        sub.wait_ready()  # what the relays delivered has reached the subscriber before the probe
        return [(at, t, p) for at, t, p in sub.stop() if t.startswith("korvale/rooms/")]

    def test_a_jittery_signal_gives_few_steady_publications_and_one_room(self):
        # One phone, near the kitchen's sensor (-60 dBm, 0.9 m) and far from the hall's (-72 dBm,
        # 4.5 m); each hears it 5 times a second for 12 s, with up to 5 dB of jitter and a deep
        # fade (15 dB) in one reading of seven, as a body or a door gives.
        sub = self.subscribe()
        means = {"kitchen": -60, "hall": -72}
        relays = {sensor: self.relay(sensor) for sensor in means}
        sub.wait_for(lambda m: sum(t.endswith("/status") and p == "online" for _, t, p in m) == 2,
                     timeout=60)
        rng = random.Random(20)
        raw_room = MqttRoom(PHONE)  # what publishing every reading, as before, gives
        heard = {sensor: [] for sensor in means}
        start = time.monotonic()
        for tick in range(60):
            time.sleep(max(0.0, start + tick * 0.2 - time.monotonic()))
            for sensor, mean in means.items():
                rssi = mean + rng.randint(-5, 5) - (15 if rng.randrange(7) == 0 else 0)
                relays[sensor].stdin.write(line(ble(PHONE, rssi, time.time())))
                relays[sensor].stdin.flush()
                heard[sensor].append(rssi)
                raw_room.report(f"korvale/rooms/{sensor}",
                                json.dumps({"id": PHONE, "distance": distance(rssi)}),
                                time.monotonic())
        got = self.finish(sub, relays.values())

        # The README's configuration, with the id as published, takes the reports.
        conf = documented_configuration()
        self.assertEqual(conf["device_id"], PHONE)
        room = MqttRoom(conf["device_id"], conf["timeout"])
        published = {sensor: [] for sensor in means}
        for at, topic, payload in got:
            self.assertEqual(topic.rsplit("/", 1)[0], conf["state_topic"])
            data = MQTT_PAYLOAD(payload)
            self.assertEqual(set(data), {"id", "name", "distance", "rssi", "raw_distance",
                                         "smoothed_rssi", "power_1m", "readings"}, payload)
            self.assertEqual((data["id"], data["name"]), (PHONE, ""), payload)
            published[topic.split("/")[-1]].append(data)
            room.report(topic, payload, at)
        for sensor, mean in means.items():
            counts = (len(published[sensor]), len(heard[sensor]))
            print(f"{sensor}: {counts[0]} publications of {counts[1]} readings", file=sys.stderr)
            # One every 2 s, the first at once, and a move now and then.
            self.assertLessEqual(counts[0], 12 / 2 + 1 + 3, sensor)
            self.assertGreaterEqual(counts[0], 12 / 2 - 1, sensor)
            # Each reading's own distance spans more than five times over; the published ones,
            # once 2 s of readings are in, stay within 25% of where the phone is.
            raw = [distance(r) for r in heard[sensor]]
            self.assertGreater(max(raw) / min(raw), 5, sensor)
            smoothed = [d["distance"] for d in published[sensor] if d["readings"] >= 10]
            self.assertGreaterEqual(len(smoothed), 4, sensor)
            self.assertLess(max(smoothed), distance(mean) * 1.25, (sensor, smoothed))
            self.assertGreater(min(smoothed), distance(mean) / 1.25, (sensor, smoothed))
        self.assertIn(room.rooms, (["kitchen"], ["hall", "kitchen"]))
        self.assertGreater(len(raw_room.rooms), 4)  # the fixture does flap, unsmoothed
        print(f"mqtt_room's rooms: {room.rooms}; unsmoothed: {len(raw_room.rooms)} changes",
              file=sys.stderr)

    def test_the_rooms_file_calibrates_and_a_bad_line_is_refused_at_start(self):
        rooms = os.path.join(self.broker.dir, "rooms.conf")
        with open(rooms, "w") as f:
            f.write("# the den's adapter hears 4 dB low\nsensor den = +4\nsensor hall = -9\n"
                    f"device {PHONE} = -65\nevery = 0.5\n")
        sub = self.subscribe()
        relay = self.relay("den", "--rooms-file", rooms)
        now = time.time()
        relay.stdin.write(line(ble(PHONE, -89, now, name="Jin's iPhone", tx_power=-10)))
        relay.stdin.write(line(ble("TAG-1", -63, now + 0.1, name="keys")))
        relay.stdin.write(line(ble(PHONE, -89, now + 0.7, name="")))  # 0.6 s on: published
        got = self.finish(sub, [relay])
        self.assertEqual([(t, json.loads(p)) for _, t, p in got], [
            ("korvale/rooms/den", {"id": PHONE, "name": "Jin's iPhone", "distance": 10.0,
                                   "rssi": -89, "raw_distance": 10.0, "smoothed_rssi": -85.0,
                                   "power_1m": -65.0, "readings": 1}),
            ("korvale/rooms/den", {"id": "TAG-1", "name": "keys", "distance": 1.0, "rssi": -63,
                                   "raw_distance": 1.0, "smoothed_rssi": -59.0,
                                   "power_1m": -59.0, "readings": 1}),
            ("korvale/rooms/den", {"id": PHONE, "name": "Jin's iPhone", "distance": 10.0,
                                   "rssi": -89, "raw_distance": 10.0, "smoothed_rssi": -85.0,
                                   "power_1m": -65.0, "readings": 2}),
        ])

        with open(rooms, "w") as f:
            f.write("every = 2\nstep = 25\n")
        spool = os.path.join(self.broker.dir, "spool-refused")
        result = subprocess.run(self.broker.relay_args("den", spool=spool)
                                + ["--rooms", "--rooms-file", rooms], input=b"",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr.decode(), f"korvale-mqtt: {rooms}:2: step takes a "
                         "percentage from 0% to 1000%, such as 25%\n")
        self.assertFalse(os.path.exists(spool))

    def test_a_device_that_advertises_no_name_is_named_by_its_irk_label(self):
        key = bytes.fromhex("00112233445566778899aabbccddeeff")
        phone_irk = "ec0234a357c8ad05341010a60a397d9b"
        watch_irk = "0123456789abcdef0011223344556677"
        files = {}
        for name, text in (("fleet.key", key.hex().upper() + "\n"),
                           ("irks", f"# paired with the den\nirk:{phone_irk} C0:11:22:33:44:55 "
                                    f"Jin's iPhone\nbluez:{watch_irk} watch\n"),
                           ("rooms.conf", documented_rooms_file() + "label watch = -70\n")):
            files[name] = os.path.join(self.broker.dir, name)
            with open(files[name], "w") as f:
                f.write(text)
            os.chmod(files[name], 0o600)
        phone = fleet_id(key, phone_irk)
        watch = fleet_id(key, bytes.fromhex(watch_irk)[::-1].hex())  # bluez: is least first
        sub = self.subscribe()
        relay = self.relay("den", "--id-key", files["fleet.key"], "--irk-file", files["irks"],
                           "--rooms-file", files["rooms.conf"])
        now = time.time()
        for record in (ble(phone, -59, now), ble(watch, -70, now + 0.1),
                       ble(watch, -70, now + 2.2, name="Forerunner"), ble("STRANGER", -59, now)):
            relay.stdin.write(line(record))
        got = [(json.loads(p)["id"], json.loads(p)["name"], json.loads(p)["distance"])
               for _, _, p in self.finish(sub, [relay])]
        # The README's rooms file puts Jin's iPhone at -65 dBm at 1 m.
        self.assertEqual(got, [(phone, "Jin's iPhone", 0.5), (watch, "watch", 1.0),
                               (watch, "Forerunner", 1.0), ("STRANGER", "", 1.0)])

        # The same file rules as korvale's: owner-only, bad lines refused with their number.
        spool = os.path.join(self.broker.dir, "spool-irk-refused")
        args = self.broker.relay_args("den", spool=spool) + [
            "--rooms", "--id-key", files["fleet.key"], "--irk-file", files["irks"]]
        os.chmod(files["irks"], 0o640)
        refused = subprocess.run(args, input=b"", stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(files["irks"].encode(), refused.stderr)
        os.chmod(files["irks"], 0o600)
        with open(files["irks"], "a") as f:
            f.write(f"irk:{phone_irk} again\n")
        refused = subprocess.run(args, input=b"", stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(refused.returncode, 2)
        self.assertRegex(refused.stderr.decode(), rf"^korvale-mqtt: {files['irks']}:4: ")
        self.assertFalse(os.path.exists(spool))


def writable_memory(pid):
    """(mapping, start, bytes) of each writable mapping of process `pid` but its stack, which
    every later call writes over."""
    out = []
    try:
        mem = open(f"/proc/{pid}/mem", "rb", 0)
    except PermissionError:  # Yama's ptrace_scope 2 or 3: no process may read another's memory
        raise unittest.SkipTest("this host lets no process read another's memory")
    with open(f"/proc/{pid}/maps") as maps, mem:
        for row in maps:
            fields = row.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            # A sanitizer's shadow is terabytes of address space, none of it the program's data.
            if "w" not in fields[1] or name == "[stack]" or end - start > 1 << 30:
                continue
            try:
                mem.seek(start)
                out.append((name, start, mem.read(end - start)))
            except OSError:
                pass  # a guard page
    return out


class Secrets(unittest.TestCase):
    """The fleet key and the IRKs serve --rooms only to work out which id has which label: once
    the relay runs, no copy of them is left in its memory, freed memory included."""

    def test_the_key_and_the_irks_are_not_left_in_memory(self):
        broker = mq.Broker()  # never started: the relay runs on, spooling
        self.addCleanup(broker.close)
        # Long enough that a freed copy is more than an allocator's own bookkeeping overwrites.
        key = os.urandom(256)
        irks = [os.urandom(16) for _ in range(5)]
        files = {"fleet.key": key.hex() + "\n",
                 "irks": "".join(f"irk:{irk.hex()} device {i}\n" for i, irk in enumerate(irks))}
        for name, text in files.items():
            with open(os.path.join(broker.dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(broker.dir, name), 0o600)
        relay = subprocess.Popen(broker.relay_args("secrets") + [
            "--rooms", "--id-key", os.path.join(broker.dir, "fleet.key"),
            "--irk-file", os.path.join(broker.dir, "irks")],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: relay.poll() is not None or relay.kill())
        self.assertIn(b"unreachable", relay.stderr.readline())  # running, the files long read
        memory = writable_memory(relay.pid)
        relay.kill()
        relay.wait()
        self.assertGreater(sum(len(m) for _, _, m in memory), 0)
        # The second half of each: an allocator writes its free list over a freed block's start.
        secrets = {"the key": key[128:], "the key in hex": key.hex()[256:].encode()}
        for i, irk in enumerate(irks):
            secrets[f"IRK {i}"] = irk[8:]
            secrets[f"IRK {i} in hex"] = irk.hex()[16:].encode()
        found = {name: [(where, hex(start + m.find(s))) for where, start, m in memory if s in m]
                 for name, s in secrets.items()}
        self.assertEqual({name: at for name, at in found.items() if at}, {})


if __name__ == "__main__":
    unittest.main()

"""A fleet of two sensors on one machine (two stand-in streams through korvale-mqtt) in one
korvale-view over MQTT, against a real mosquitto with TLS, passwords and an ACL: each device in one
row, with the sensor that hears it best, in --summary and on the live screen."""

import os
import re
import shlex
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker as mq  # noqa: E402

sys.path.insert(0, mq.VIEW_TESTS)
sys.path.insert(0, os.path.join(mq.VIEW_TESTS, "e2e"))
from korvale_stream import ble, ble_state, line, loc_state, ready  # noqa: E402
from tmux_harness import Tmux  # noqa: E402

# (sensor, device, rssi, seconds before the end): the best sensor is the one with the strongest
# reading in the last 10 s, so a strong reading long ago does not count, and a strong reading a
# little ago beats a weaker one since. The view times a fleet's records by their arrival, so the
# readings older than the window are sent that much before the rest (see Fleet.relay_side_by_side).
READINGS = [
    ("kitchen", "alpha", -45, 5), ("kitchen", "alpha", -46, 1), ("hall", "alpha", -75, 3),
    ("kitchen", "bravo", -80, 4), ("hall", "bravo", -50, 3),
    ("hall", "charlie", -70, 2),
    ("kitchen", "delta", -40, 30), ("hall", "delta", -65, 2),
    ("kitchen", "echo", -60, 6), ("kitchen", "echo", -85, 2), ("hall", "echo", -70, 3),
    ("hall", "echo", -70, 1),
]
BEST = {"alpha": "kitchen", "bravo": "hall", "charlie": "hall", "delta": "hall", "echo": "kitchen"}
# On the live screen "now" is the clock, which a slow machine moves on past the 10 s; then the
# room holds where it was, which these four agree with.
LIVE = ("alpha", "bravo", "charlie", "delta")


# Readings at least this old are out of the window when the rest arrive.
WINDOW = 11


def streams(end):
    """Per sensor: the start of its run with its ble records out of the window, and the rest."""
    out = {}
    for sensor in ("kitchen", "hall"):
        start = [line(loc_state("authorized", end - 40)), line(ble_state("powered_on", end - 40)),
                 line(ready(end - 40))]
        mine = sorted((r for r in READINGS if r[0] == sensor), key=lambda r: -r[3])
        # One id per device across sensors: stand-in streams that agree on them.
        records = [(ago, line(ble(f"ID-{device.upper()}", rssi, end - ago, name=device)))
                   for _, device, rssi, ago in mine]
        early = b"".join(r for ago, r in records if ago >= WINDOW)
        out[sensor] = (b"".join(start) + early, b"".join(r for ago, r in records if ago < WINDOW))
    return out


class Fleet(mq.BrokerTestCase):
    def view_args(self):
        return ["--mqtt", self.broker.url, "--cafile", self.broker.ca,
                "--config", self.broker.config("reader")]

    def relay(self, sensor, data):
        result = subprocess.run(self.broker.relay_args(sensor), input=data, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)

    def relay_side_by_side(self, data, started=lambda: None):
        """Both sensors' runs at once, as a fleet's are: each run's start first, then (once
        `started()` has returned) the rest WINDOW seconds later; both runs end."""
        relays = {}
        for sensor in ("kitchen", "hall"):
            relays[sensor] = subprocess.Popen(self.broker.relay_args(sensor),
                                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.PIPE)
            self.addCleanup(lambda r=relays[sensor]: r.poll() is None and r.kill())
            relays[sensor].stdin.write(data[sensor][0])
            relays[sensor].stdin.flush()
        sent = time.monotonic()
        started()
        time.sleep(max(0, sent + WINDOW - time.monotonic()))
        for sensor, relay in relays.items():
            relay.stdin.write(data[sensor][1])
            relay.stdin.close()
        for sensor, relay in relays.items():
            relay.wait(timeout=120)
            self.assertEqual(relay.returncode, 0, (sensor, relay.stderr.read()))

    def test_summary_names_the_best_sensor_per_device(self):
        view = subprocess.Popen([mq.VIEW, "--summary", "--for", "120"] + self.view_args(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: view.poll() is None and view.kill())
        said = view.stderr.readline()
        self.assertIn(b"subscribed to mqtts://127.0.0.1:", said)
        # The sensors run side by side, as a fleet does: each has been heard before either ends.
        witness = self.broker.subscribe("korvale/#")
        self.addCleanup(witness.stop)
        witness.wait_ready()
        self.relay_side_by_side(streams(time.time()), lambda: self.assertTrue(witness.wait_for(
            lambda m: {t for _, t, _ in m} >= {"korvale/kitchen/ready", "korvale/hall/ready"})))
        # Both sensors said "offline" at the end of their runs: the reading ends there.
        out, err = view.communicate(timeout=120)
        self.assertEqual(view.returncode, 0, err)
        text = out.decode()
        self.assertRegex(text, r"(?m)^ +ble +%d$" % len(READINGS))  # ble/<id> copies not counted
        section = text.split("Bluetooth devices: ")[1].split("\n\n")[0]
        self.assertTrue(section.startswith("5\n"), section)
        header = section.splitlines()[1]
        self.assertRegex(header, r"NAME\s+SENSOR\s+ADVS")
        for device, sensor in BEST.items():
            rows = [r for r in section.splitlines() if f"ID-{device.upper()}" in r]
            self.assertEqual(len(rows), 1, (device, section))
            heard = re.findall(r"\s(kitchen|hall)\s", rows[0])
            self.assertEqual(heard, [sensor], (device, rows[0]))

    def test_one_mistake_gives_one_exit_status_in_both_programs(self):
        # korvale-view --mqtt and korvale-mqtt: 3 for a broker or certificate that refuses us,
        # 2 for a URL whose scheme the port does not speak.
        b = self.broker
        cases = [
            ("wrong password", b.url, b.ca, "wr0ng-pass", 3),
            ("another CA", b.url, b.other_ca, None, 3),
            ("mqtt:// to the TLS port", b.url.replace("mqtts", "mqtt"), None, None, 2),
            ("mqtts:// to the plain port", b.plain_url().replace("mqtt", "mqtts"), b.ca, None, 2),
        ]
        for name, url, ca, password, status in cases:
            view = subprocess.run(
                [mq.VIEW, "--summary", "--mqtt", url, "--config", b.config("reader", password)] +
                (["--cafile", ca] if ca else []),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            relay = subprocess.run(b.relay_args("status", password=password, ca=ca, url=url),
                                   input=line(ble("A", -50, time.time())), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((view.returncode, relay.returncode), (status, status),
                             (name, view.stderr, relay.stderr))
            self.assertEqual(view.stdout, b"", name)
            self.assertNotIn(b"wr0ng-pass", view.stderr, name)
            # The same words for the wrong scheme.
            if status == 2:
                self.assertEqual(view.stderr.replace(b"korvale-view", b"korvale-mqtt"),
                                 relay.stderr, name)

    def test_live_screen_shows_the_sensor_column_and_the_sensor_panel(self):
        view = " ".join(shlex.quote(a) for a in [mq.VIEW] + self.view_args())
        with Tmux(view, width=140) as tmux:
            tmux.wait_for(r"mqtts://127\.0\.0\.1", timeout=60)
            tmux.wait_for(r"broker: connected")
            self.relay_side_by_side(streams(time.time()))
            screen = tmux.wait_for(r"Bluetooth: 5 devices", timeout=60)
            self.assertIn("SENSOR", screen)
            for device in LIVE:
                screen = tmux.wait_for(rf"{device}\s+{BEST[device]}\s", timeout=60)
            # Each sensor's status (both runs have ended), last record, rate, records and the
            # drops and skips from its stats.
            screen = tmux.wait_for(r"Sensors: 2, 0 online", timeout=60)
            self.assertRegex(screen, r"SENSOR +STATUS +LAST RECORD +REC/S +RECORDS +DROPPED +SKIPPED")
            for sensor in ("kitchen", "hall"):
                records = 3 + sum(1 for r in READINGS if r[0] == sensor)
                tmux.wait_for(rf"{sensor} +offline +\d+s ago +[\d.]+ +{records} +0 +0\n")
            tmux.keys("q")
            self.assertEqual(tmux.wait_exit(), 0)

    def test_a_sensor_whose_clock_runs_ahead_takes_nothing_from_the_others(self):
        # The hall's clock is 3 minutes ahead of the kitchen's and ours. Its records must not move
        # the screen's clock on (which dropped the kitchen's devices), nor win the room of a
        # device that the kitchen hears better.
        view = " ".join(shlex.quote(a) for a in [mq.VIEW] + self.view_args())
        with Tmux(view, width=140) as tmux:
            tmux.wait_for(r"broker: connected", timeout=60)
            now = time.time()
            self.relay("kitchen", b"".join(
                [line(ble(f"ID-K{i}", -60, now, name=f"kitchen-{i}")) for i in range(3)] +
                [line(ble("ID-SHARED", -50, now, name="shared"))]))
            tmux.wait_for(r"shared +kitchen\s", timeout=60)
            self.relay("hall", line(ble("ID-H", -60, now + 180, name="hall-only")) +
                       line(ble("ID-SHARED", -70, now + 180, name="shared")))
            screen = tmux.wait_for(r"hall +offline", timeout=60)
            screen = tmux.wait_for(r"Bluetooth: 5 devices", timeout=10)
            for i in range(3):
                self.assertIn(f"kitchen-{i}", screen)
            self.assertIn("hall-only", screen)
            self.assertRegex(screen, r"shared +kitchen\s")
            # Each sensor's last record came a moment ago, on our clock: not 3 minutes before the
            # hall's.
            for sensor, records in (("kitchen", 4), ("hall", 2)):
                self.assertRegex(screen, rf"{sensor} +offline +\ds ago +[\d.]+ +{records} ")
            tmux.keys("q")
            self.assertEqual(tmux.wait_exit(), 0)


class FleetBroker(mq.BrokerTestCase):
    """The broker goes away under a live view: a class of its own, with its own broker."""

    def test_the_broker_going_away_is_on_screen_and_the_view_comes_back(self):
        args = ["--mqtt", self.broker.url, "--cafile", self.broker.ca,
                "--config", self.broker.config("reader")]
        with Tmux(" ".join(shlex.quote(a) for a in [mq.VIEW] + args), width=140) as tmux:
            tmux.wait_for(r"broker: connected", timeout=60)
            self.broker.stop()
            screen = tmux.wait_for(r"broker: DOWN \d+s, reconnecting", timeout=30)
            self.assertIn("BROKER DOWN", screen.splitlines()[0])
            self.broker.start()
            tmux.wait_for(r"broker: connected \(lost 1x\)", timeout=60)
            # Subscribed again: a sensor's records come through.
            data = streams(time.time())["kitchen"]
            result = subprocess.run(self.broker.relay_args("kitchen"), input=b"".join(data),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            tmux.wait_for(r"kitchen +offline", timeout=60)
            self.assertNotIn("BROKER DOWN", tmux.screen())
            tmux.keys("q")
            self.assertEqual(tmux.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()

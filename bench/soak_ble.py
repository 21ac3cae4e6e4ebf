#!/usr/bin/python3
"""Soak: korvale against the flooding bluetoothd stand-in for a long run, devices coming and
going, its standard output read as it comes. Not part of CI; run by hand:

    /usr/bin/python3 bench/soak_ble.py [--minutes 10] [--rate 5000] [--devices 200] [--life 50]

KORVALE_BIN picks the binary (default build/korvale). Prints RSS at minute 1, peak and final,
the CPU seconds korvale used, and records per advertisement signal; fails (status 1) when a
record is missing or extra, or the final RSS is more than 10 % above the value at minute 1.

Each device object lives for `life` signals: announced (InterfacesAdded, itself an
advertisement), then signalled, then withdrawn (InterfacesRemoved) and replaced by a new one, so
the run passes through minutes * 60 * rate / life devices.
"""

import argparse
import collections
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from bluez_mock import wait_until  # noqa: E402
from fault_support import cpu_seconds, mfg_hex, stream_mock  # noqa: E402
from harness import PrivateSystemBus  # noqa: E402

import subprocess  # noqa: E402

KORVALE = os.environ.get("KORVALE_BIN", os.path.join(HERE, "..", "build", "korvale"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Reader(threading.Thread):
    """Reads korvale's lines as fast as they come and tallies the "ble" records by payload."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.payloads = collections.Counter()
        self.ble = 0
        self.bad_lines = 0
        self.powered_on = threading.Event()

    def run(self):
        for line in self.stream:
            try:
                record = json.loads(line)
            except ValueError:
                self.bad_lines += 1
                continue
            kind = record.get("type")
            if kind == "ble":
                self.ble += 1
                self.payloads[record["mfg_hex"]] += 1
            elif kind == "ble_state" and record["state"] == "powered_on":
                self.powered_on.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--rate", type=float, default=5000.0)
    parser.add_argument("--devices", type=int, default=200)
    parser.add_argument("--life", type=int, default=50)
    args = parser.parse_args()
    total = int(args.minutes * 60 * args.rate)

    with PrivateSystemBus() as bus, stream_mock(bus) as bluez:
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        korvale = subprocess.Popen([KORVALE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=env)
        reader = Reader(korvale.stdout)
        reader.start()
        try:
            if not reader.powered_on.wait(30):
                raise SystemExit("korvale never saw the adapter powered on")
            wait_until(lambda: "StartDiscovery" in bluez.calls(), what="discovery started")

            started = time.monotonic()
            bluez.mock.Stream("hci0", args.rate, total, args.devices, args.life)
            samples = []  # (seconds since the flood began, RSS KiB)
            at_minute = None
            while True:
                time.sleep(1.0)
                elapsed = time.monotonic() - started
                samples.append((elapsed, rss_kib(korvale.pid)))
                if at_minute is None and elapsed >= 60:
                    at_minute = samples[-1][1]
                sent, _, flood_seconds, finished = bluez.mock.StreamStatus()
                if int(elapsed) % 30 == 0:
                    print(f"{elapsed:6.0f} s  sent {sent}  records {reader.ble}  "
                          f"RSS {samples[-1][1]} KiB", flush=True)
                if finished:
                    break
            # Let korvale drain what the bus still holds for it.
            deadline = time.monotonic() + 120
            while reader.ble < total and time.monotonic() < deadline:
                time.sleep(0.5)
            time.sleep(1.0)
            final = rss_kib(korvale.pid)
            cpu = cpu_seconds(korvale.pid)
        finally:
            korvale.terminate()
            korvale.wait(timeout=10)
            reader.join(timeout=10)
            stderr = korvale.stderr.read()

    peak = max(rss for _, rss in samples + [(0, final)])
    at_minute = at_minute or samples[-1][1]
    expected = collections.Counter(mfg_hex(k) for k in range(total))
    missing = sum((expected - reader.payloads).values())
    extra = sum((reader.payloads - expected).values())
    growth = (final - at_minute) / at_minute
    devices_seen = total // args.life if args.life > 0 else args.devices
    print(f"stream: {total} advertisement signals over about {devices_seen} devices in "
          f"{flood_seconds:.1f} s ({total / flood_seconds:.0f}/s)")
    print(f"records: {reader.ble} ble, {reader.bad_lines} unparsable lines; "
          f"{reader.ble / total:.4f} records per signal; missing {missing}, extra {extra}")
    print(f"RSS: minute 1 {at_minute} KiB, peak {peak} KiB, final {final} KiB "
          f"({growth * 100:+.1f} % against minute 1)")
    print(f"CPU: {cpu:.1f} s ({cpu / flood_seconds * 100:.0f} % of one core over the flood)")
    if stderr:
        print(f"standard error: {stderr[-2000:]!r}")
    ok = missing == 0 and extra == 0 and reader.bad_lines == 0 and growth <= 0.10 and not stderr
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Throughput and CPU cost on the BLE path under a flood of bluetoothd signals.

A stand-in bluetoothd on a private system bus sends Device1 PropertiesChanged signals (RSSI and
ManufacturerData) from inside itself at a fixed rate. Three clients take the same flood in turn:
korvale writing its records to a file; the floor (bench/ble_floor.c: receive each signal with
sd-bus, write one fixed 250-byte line); and python3-bleak's BleakScanner counting callbacks.
For each it prints what it delivered per signal sent and its CPU time per signal, then the ratios.
These are goals, not assertions.

Usage: /usr/bin/python3 bench/ble_flood.py [--rates 10000,20000] [--signals 100000]
       [--devices 100] [--repeat 3] [--skip-bleak] [--compare OLD_BINARY]
After `make build` (KORVALE_BIN overrides the binary). The bleak peer needs the Debian package
python3-bleak, which only this bench uses: `sudo apt-get install python3-bleak`; without it, pass
--skip-bleak. --compare adds a second korvale, OLD_BINARY, to every round (as "old"), for
before/after figures taken in the same minutes, with each round's korvale/old ratio. CPU time is
what the kernel charged the client, so a busy machine moves every client's figure: the clients'
runs are interleaved, in an order rotated from round to round, and each row gives its spread.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from bluez_mock import BluezMock, wait_until  # noqa: E402
from harness import KORVALE, PrivateSystemBus  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU time of every thread of `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def build_floor(workdir):
    binary = os.path.join(workdir, "ble_floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libsystemd"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", binary, os.path.join(ROOT, "bench", "ble_floor.c"), *flags],
                   check=True)
    return binary


def count_lines(path, needle=None):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0
    if needle is None:
        return data.count(b"\n")
    return data.count(needle)


class Subject:
    """One client under test: started, made ready, asked how much it has delivered."""

    def __init__(self, name, bus, workdir):
        self.name, self.bus, self.workdir = name, bus, workdir
        self.out = os.path.join(workdir, name + ".out")
        self.process = None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Korvale(Subject):
    def __init__(self, name, bus, workdir, binary=KORVALE):
        super().__init__(name, bus, workdir)
        self.binary = binary

    def start(self, bluez):
        self.process = subprocess.Popen([self.binary, "--out", self.out], env=self.bus.env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: count_lines(self.out, b'"powered_on"') > 0, 20, "korvale powered on")
        wait_until(lambda: "StartDiscovery" in bluez.calls(), 20, "korvale scanning")

    def delivered(self):
        return count_lines(self.out, b'"type":"ble"')


class Floor(Subject):
    def __init__(self, name, bus, workdir, binary):
        super().__init__(name, bus, workdir)
        self.binary = binary

    def start(self, bluez):
        self.process = subprocess.Popen([self.binary, self.out], env=self.bus.env(),
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("floor did not start")

    def delivered(self):
        return count_lines(self.out)


class Bleak(Subject):
    def start(self, bluez):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "bench", "ble_bleak_peer.py"), self.out],
            env=self.bus.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("bleak did not start: is python3-bleak installed? "
                               "(sudo apt-get install python3-bleak, or pass --skip-bleak)")

    def delivered(self):
        try:
            with open(self.out) as f:
                return int(f.read() or 0)
        except (OSError, ValueError):
            return 0


def measure(subject, bus, rate, signals, devices):
    """(achieved rate, delivered per signal, CPU µs per signal) of one flood."""
    with BluezMock(bus) as bluez:
        subject.start(bluez)
        try:
            bluez.mock.AnnounceFloodDevices("hci0", devices)
            # Let the announcements through before the clock starts.
            if isinstance(subject, Korvale):
                wait_until(lambda: subject.delivered() >= devices, 30, "announcements seen")
            time.sleep(0.5)
            before_count = subject.delivered()
            before_cpu = cpu_seconds(subject.process.pid)
            bluez.mock.Flood("hci0", float(rate), signals, devices, 0)
            status = wait_until(lambda: (s := bluez.mock.FloodStatus())[3] and s, 600, "flood sent")
            sent, seconds = int(status[0]), float(status[2])
            # Drained when the count has stopped moving (or is complete).
            last, still = -1, 0
            while still < 10:
                now = subject.delivered() - before_count
                if now >= sent:
                    break
                still = still + 1 if now == last else 0
                last = now
                time.sleep(0.1)
            cpu = cpu_seconds(subject.process.pid) - before_cpu
            delivered = subject.delivered() - before_count
        finally:
            subject.stop()
    return sent / seconds, delivered / sent, cpu * 1e6 / sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rates", default="10000,20000")
    parser.add_argument("--signals", type=int, default=100000)
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3, help="runs per client; medians shown")
    parser.add_argument("--skip-bleak", action="store_true")
    parser.add_argument("--compare", metavar="OLD_BINARY",
                        help="another korvale binary to run in every round, as 'old'")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="korvale-bench-") as workdir, \
            PrivateSystemBus() as bus:
        floor_binary = build_floor(workdir)
        print(f"{args.signals} signals over {args.devices} devices per run\n")
        print(f"{'rate/s':>8} {'client':<8} {'sent/s':>8} {'out/sig':>8} {'cpu µs/sig':>11}"
              "   (out/sig: the lowest of the runs; the rest: medians)")
        for rate in [int(r) for r in args.rates.split(",")]:
            runs = {}
            # Interleaved, so that a noisy neighbour spreads over every client alike, and rotated,
            # so that no client always runs right after the same other one.
            for round_ in range(args.repeat):
                subjects = [Korvale("korvale", bus, workdir),
                            Floor("floor", bus, workdir, floor_binary)]
                if args.compare:
                    subjects.append(Korvale("old", bus, workdir, args.compare))
                if not args.skip_bleak:
                    subjects.append(Bleak("bleak", bus, workdir))
                turn = round_ % len(subjects)
                for subject in subjects[turn:] + subjects[:turn]:
                    runs.setdefault(subject.name, []).append(
                        measure(subject, bus, rate, args.signals, args.devices))
            results = {}
            for name, measured in runs.items():
                achieved = statistics.median(m[0] for m in measured)
                per_signal = min(m[1] for m in measured)
                cpu = statistics.median(m[2] for m in measured)
                results[name] = (achieved, per_signal, cpu)
                spread = ", ".join(f"{m[2]:.1f}" for m in measured)
                print(f"{rate:>8} {name:<8} {achieved:>8.0f} {per_signal:>8.4f} {cpu:>11.2f}"
                      f"   (runs: {spread})", flush=True)
            k, f = results["korvale"][2], results["floor"][2]
            print(f"{'':>8} korvale/floor = {k / f:.2f} (goal <= 1.25)")
            if "old" in results:
                o = results["old"][2]
                print(f"{'':>8} old/floor = {o / f:.2f}, korvale/old = {k / o:.3f}")
                # Each round's own ratios, in round order: the same round's runs share its load.
                def per_round(top, bottom, digits):
                    ratios = (a[2] / b[2] for a, b in zip(runs[top], runs[bottom]))
                    return ", ".join(f"{x:.{digits}f}" for x in ratios)
                print(f"{'':>8} per round korvale/floor: {per_round('korvale', 'floor', 2)}")
                print(f"{'':>8} per round old/floor:     {per_round('old', 'floor', 2)}")
                print(f"{'':>8} per round korvale/old:   {per_round('korvale', 'old', 3)}")
            if "bleak" in results:
                print(f"{'':>8} korvale/bleak = {k / results['bleak'][2]:.2f} (goal: clearly below 1)")
            print()


if __name__ == "__main__":
    main()

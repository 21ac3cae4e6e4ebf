#!/usr/bin/python3
"""korvale's memory under a long flood of advertisements from device objects that come and go.

A stand-in bluetoothd on a private system bus sends --signals Device1 PropertiesChanged signals
at --rate per second; --live device objects exist at any time, each announced with
InterfacesAdded, talked about for --lifetime signals and withdrawn with InterfacesRemoved, so
that --signals / --lifetime objects come and go in all (10,000 by default). korvale writes its
records to a file; its resident set is sampled as the flood goes. Prints the samples, the peak,
and how much the resident set moved after the first minute. Goals, not assertions.

Usage: /usr/bin/python3 bench/ble_memory.py [--signals 1000000] [--rate 10000] [--live 1000]
       [--lifetime 100]    (after `make build`; KORVALE_BIN overrides the binary)
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from bluez_mock import BluezMock, wait_until  # noqa: E402
from harness import KORVALE, PrivateSystemBus  # noqa: E402


def memory_kib(pid):
    """(VmRSS, VmHWM) of `pid` in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def count(path, needle):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(needle) for chunk in iter(lambda: f.read(1 << 20), b""))
    except FileNotFoundError:
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--signals", type=int, default=1000000)
    parser.add_argument("--rate", type=float, default=10000)
    parser.add_argument("--live", type=int, default=1000)
    parser.add_argument("--lifetime", type=int, default=100)
    parser.add_argument("--every", type=float, default=5.0, help="seconds between samples")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="korvale-memory-") as workdir, \
            PrivateSystemBus() as bus, BluezMock(bus) as bluez:
        out = os.path.join(workdir, "korvale.out")
        korvale = subprocess.Popen([KORVALE, "--out", out], env=bus.env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: count(out, b'"powered_on"') > 0, 20, "korvale powered on")
            wait_until(lambda: "StartDiscovery" in bluez.calls(), 20, "korvale scanning")
            objects = -(-args.signals // args.lifetime)
            print(f"{args.signals} advertisements at {args.rate:.0f}/s over {objects} device "
                  f"objects, {args.live} at a time\n")
            print(f"{'s':>6} {'sent':>9} {'records':>9} {'RSS KiB':>9} {'peak KiB':>9}")
            start = time.monotonic()
            bluez.mock.Flood("hci0", args.rate, args.signals, args.live, args.lifetime)
            samples = []
            while True:
                time.sleep(args.every)
                sent, _, _, done = bluez.mock.FloodStatus()
                rss, peak = memory_kib(korvale.pid)
                elapsed = time.monotonic() - start
                records = count(out, b'"type":"ble"')
                samples.append((elapsed, rss, peak))
                print(f"{elapsed:>6.0f} {int(sent):>9} {records:>9} {rss:>9} {peak:>9}", flush=True)
                # Every change and every announcement is one record.
                if done and records >= int(sent) + objects:
                    break
                if done and elapsed > args.signals / args.rate + 60:
                    break
            records = count(out, b'"type":"ble"')
            rss, peak = memory_kib(korvale.pid)
        finally:
            korvale.terminate()
            korvale.wait()

    after_minute = [s for s in samples if s[0] >= 60] or samples[-1:]
    drift = max(s[1] for s in after_minute) - min(s[1] for s in after_minute)
    print(f"\nrecords {records} for {args.signals} changes + {objects} announcements")
    print(f"peak RSS {peak / 1024:.1f} MiB (goal < 16 MiB); "
          f"RSS moved {drift} KiB after the first minute (goal: flat)")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Measures korvale-view.

  throughput  --summary of a generated stream (1 GiB by default) against `wc -l` on the same
              file, warm cache, best of three runs each; prints MB/s and the ratio.
  summary     --summary against `wc -l` in wall time and in CPU, median of RUNS runs each, warm
              cache, on two ~300 MB streams: ble records only over 3,000 devices, and a mixed
              real-shaped survey (300 devices, a Wi-Fi scan every 2,000 records).
  follow      CPU of the live view (in tmux, 120x40) while a writer adds 5,000 records per second
              one write(2) per record as korvale does, to a followed file and to a pipe.
  detail      CPU of the live view's detail page (in tmux, 80x24, ten frames a second as keys
              come) for a device whose mfg_hex is 1 MB, against one whose mfg_hex is 8 bytes.

Usage: viewer_bench.py [throughput [SIZE_MIB] | summary [RUNS] | follow [SECONDS] |
                        detail [SECONDS] | all]
Run from anywhere; KORVALE_VIEW_BIN overrides build/korvale-view.
"""

import os
import random
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from korvale_stream import ble, ble_state, line, loc_state, network, ready, wifi  # noqa: E402
from tmux_harness import VIEW, Tmux  # noqa: E402

VENDORS = [("Apple", "iPhone/iPad/Watch", "0x004C"), ("Apple", "AirPods/오디오", "0x004C"),
           ("Samsung", "갤럭시/워치/버즈", "0x0075"), ("Google", "Android/FastPair", "0x00E0"),
           ("Espressif", "ESP32/IoT", "0x02E5"), ("기타 BLE", "", ""), ("BLE", "0x1234", "0x1234")]


class Survey:
    """A korvale-like stream: many devices advertising, a Wi-Fi scan every so often."""

    def __init__(self, devices=300, networks=25, seed=7, wifi_every=2000):
        self.wifi_every = wifi_every
        rng = random.Random(seed)
        self.rng = rng
        self.templates = []
        for i in range(devices):
            vendor, hint, company = VENDORS[i % len(VENDORS)]
            name = rng.choice(["", "", f"device-{i}", f"갤럭시 워치 {i}", f"sensor/{i}"])
            record = ble(f"{rng.getrandbits(128):032X}"[:8] + "-0000-5000-8000-" + f"{i:012X}",
                         0, 0.0, name=name, vendor=vendor, hint=hint, company_id=company,
                         mfg_hex=(company[4:] + company[2:4] + "10051C18") if company else "",
                         services=["180F"] if i % 3 == 0 else [], tx_power=-8 if i % 4 else None,
                         connectable=bool(i % 2))
            text = line(record).decode()
            # Everything before the rssi, and what follows it up to the ts.
            head, _, rest = text.partition('"rssi":0,')
            head += '"rssi":'
            middle, _, _ = rest.partition('"ts":')
            self.templates.append((head.encode(), ("," + middle + '"ts":').encode()))
        self.networks = [network(f"net-{i}" if i % 5 else "", f"aa:bb:cc:00:{i // 256:02x}:{i % 256:02x}",
                                 -40 - i * 2, [1, 6, 11, 36, 44, 149][i % 6],
                                 "2.4GHz" if i % 6 < 3 else "5GHz") for i in range(networks)]
        self.ts = time.time()
        self.written = 0

    def head(self):
        return line(loc_state("authorized", self.ts)) + line(ble_state("powered_on", self.ts)) + \
            line(ready(self.ts))

    def records(self, count, step):
        """`count` lines, `step` seconds of "ts" apart; one in 2,000 is a Wi-Fi scan."""
        out = []
        rng = self.rng
        for _ in range(count):
            self.ts += step
            self.written += 1
            if self.wifi_every and self.written % self.wifi_every == 0:
                out.append(line(wifi(self.networks, self.ts)))
                continue
            head, tail = self.templates[rng.randrange(len(self.templates))]
            out.append(head + str(-30 - rng.randrange(70)).encode() + tail +
                       repr(self.ts).encode() + b"}\n")
        return out


def best_of(runs, command, **kwargs):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def write_stream(path, survey, size):
    """The survey's stream, at least `size` bytes of it, into `path`."""
    written = 0
    with open(path, "wb") as f:
        f.write(survey.head())
        while written < size:
            chunk = b"".join(survey.records(20000, 0.0002))
            f.write(chunk)
            written += len(chunk)


def throughput(size_mib=1024):
    with tempfile.TemporaryDirectory(prefix="korvale-view-bench-") as scratch:
        path = os.path.join(scratch, "survey.jsonl")
        write_stream(path, Survey(), size_mib << 20)
        size = os.path.getsize(path)
        mb = size / 1e6
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # warm the cache
        wc = best_of(3, ["wc", "-l", path])
        view = best_of(3, [VIEW, "--summary", path])
        print(f"stream: {size / (1 << 20):.0f} MiB, {mb:.0f} MB")
        print(f"wc -l:                 {wc:6.2f} s  {mb / wc:8.0f} MB/s")
        print(f"korvale-view --summary {view:6.2f} s  {mb / view:8.0f} MB/s")
        print(f"ratio (view / wc -l):  {view / wc:6.2f}x   (goal: within 3x)")


def timed(command):
    """(wall seconds, CPU seconds of the child) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command[0]} failed")
    return wall, usage.ru_utime + usage.ru_stime


def median_of(runs, command):
    """Median wall and CPU over `runs` runs, and the wall time's spread (max/min)."""
    samples = [timed(command) for _ in range(runs)]
    walls = sorted(w for w, _ in samples)
    cpus = sorted(c for _, c in samples)
    return walls[runs // 2], cpus[runs // 2], walls[-1] / walls[0]


def summary_ratios(runs=7, size=300_000_000):
    streams = [("ble records, 3,000 devices", Survey(devices=3000, wifi_every=0)),
               ("mixed survey, 300 devices", Survey())]
    with tempfile.TemporaryDirectory(prefix="korvale-view-bench-") as scratch:
        for name, survey in streams:
            path = os.path.join(scratch, "stream.jsonl")
            write_stream(path, survey, size)
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
            wc_wall, wc_cpu, wc_spread = median_of(runs, ["wc", "-l", path])
            view_wall, view_cpu, view_spread = median_of(runs, [VIEW, "--summary", path])
            print(f"{name}: {os.path.getsize(path) / 1e6:.0f} MB, {os.cpu_count()} CPUs, "
                  f"median of {runs}")
            print(f"  wc -l              {wc_wall:6.3f} s wall {wc_cpu:6.3f} s CPU "
                  f"(wall spread {wc_spread:.2f}x)")
            print(f"  korvale-view       {view_wall:6.3f} s wall {view_cpu:6.3f} s CPU "
                  f"(wall spread {view_spread:.2f}x)")
            print(f"  ratio              {view_wall / wc_wall:6.2f}x wall "
                  f"{view_cpu / max(wc_cpu, 1e-3):6.1f}x CPU   (goal: within 3x wall)")
            os.unlink(path)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def feed(fd, survey, rate, seconds, stop):
    """Writes `rate` records per second to `fd`, one write per record, for `seconds`."""
    tick = 0.01
    per_tick = int(rate * tick)
    start = time.monotonic()
    n = 0
    while not stop.is_set() and time.monotonic() - start < seconds:
        survey.ts = time.time()
        for record in survey.records(per_tick, tick / per_tick):
            os.write(fd, record)
        n += 1
        delay = start + n * tick - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def measure(command_for, seconds, rate=5000):
    with tempfile.TemporaryDirectory(prefix="korvale-view-bench-") as scratch:
        survey = Survey()
        command, open_writer = command_for(scratch)
        with Tmux("exec " + command) as tmux:
            fd = open_writer()
            os.write(fd, survey.head())
            pid = int(tmux.pane("pane_pid"))
            stop = threading.Event()
            writer = threading.Thread(target=feed, args=(fd, survey, rate, seconds + 2, stop))
            writer.start()
            time.sleep(2)  # past the start-up
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(seconds)
            cpu1, t1 = cpu_seconds(pid), time.monotonic()
            screen = tmux.screen()
            stop.set()
            writer.join()
            os.close(fd)
        load = (cpu1 - cpu0) / (t1 - t0) * 100
        shown = next((l for l in screen.splitlines() if "records:" in l), "").strip()
        return load, shown


def follow(seconds=20):
    def on_file(scratch):
        path = os.path.join(scratch, "scan.jsonl")
        open(path, "wb").close()
        return f"{VIEW} {path}", lambda: os.open(path, os.O_WRONLY | os.O_APPEND)

    def on_pipe(scratch):
        fifo = os.path.join(scratch, "stream")
        os.mkfifo(fifo)
        return f"{VIEW} < {fifo}", lambda: os.open(fifo, os.O_WRONLY)

    for name, how in (("followed file", on_file), ("pipe", on_pipe)):
        load, shown = measure(how, seconds)
        print(f"live view, 5,000 records/s, {name}: {load:5.1f} % of one core "
              f"(goal: under 10 %)\n    header: {shown}")


def detail_load(mfg_hex, seconds):
    """% of one core that the detail page of a device with `mfg_hex` takes, redrawn on keys."""
    with tempfile.TemporaryDirectory(prefix="korvale-view-bench-") as scratch:
        path = os.path.join(scratch, "scan.jsonl")
        with open(path, "wb") as f:
            f.write(line(ble("A1", -50, time.time(), name="big", company_id="0x004C",
                             mfg_hex=mfg_hex)))
        with Tmux(f"exec {VIEW} {path}", width=80, height=24) as tmux:
            tmux.wait_for("big")
            tmux.keys("Enter")
            tmux.wait_for("mfg_hex", timeout=120)
            pid = int(tmux.pane("pane_pid"))
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            while time.monotonic() - t0 < seconds:
                tmux.keys("Up")  # the first row already: a key that only asks for a frame
                time.sleep(0.1)
            cpu1, t1 = cpu_seconds(pid), time.monotonic()
        return (cpu1 - cpu0) / (t1 - t0) * 100


def detail(seconds=5):
    small = detail_load("4C0010051C18A2B4", seconds)
    big = detail_load("A5" * 500_000, seconds)
    print(f"detail page, 1 MB mfg_hex: {big:5.1f} % of one core, 8 bytes: {small:5.1f} %, "
          f"ratio {big / max(small, 0.1):.1f}x (goal: under 5 % of one core)")


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else "all"
    if what in ("throughput", "all"):
        throughput(int(sys.argv[2]) if what == "throughput" and len(sys.argv) > 2 else 1024)
    if what in ("summary", "all"):
        summary_ratios(int(sys.argv[2]) if what == "summary" and len(sys.argv) > 2 else 7)
    if what in ("follow", "all"):
        follow(int(sys.argv[2]) if what == "follow" and len(sys.argv) > 2 else 20)
    if what in ("detail", "all"):
        detail(int(sys.argv[2]) if what == "detail" and len(sys.argv) > 2 else 5)

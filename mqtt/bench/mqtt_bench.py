#!/usr/bin/python3
"""Records per second and CPU per delivered record through korvale-mqtt to a local mosquitto
(loopback, no TLS), against `mosquitto_pub -l` on the same stream, in one run.

Usage: mqtt_bench.py [RECORDS]   (default 200,000; KORVALE_MQTT_BIN overrides build/korvale-mqtt)
A subscriber counts what reaches the broker, and every figure is per record or publication that
arrived. mosquitto_pub 2.0.11 `-l -q 1` exits 0 having delivered only about a third of 100,000
lines, so it is fed pieces of at most 30,000 lines, one process each, and its figures add them
up. korvale-mqtt publishes a ble record twice (its type topic and its id topic), mosquitto_pub
once to one topic: hence the figures per record and per publication.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import broker as mq  # noqa: E402
from test_relay import stream  # noqa: E402


PIECE_LINES = 30_000


def timed(args, data):
    """Runs args with data on stdin: (seconds, CPU seconds of the child)."""
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.seek(0)
        start = time.monotonic()
        child = subprocess.Popen(args, stdin=f, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{args[0]} failed")
    return wall, usage.ru_utime + usage.ru_stime


class Counter:
    """mosquitto_sub on every topic at QoS 1, writing each message's topic to a file."""

    def __init__(self, port, work):
        self.path = os.path.join(work, "arrived")
        self.out = open(self.path, "wb")
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", "#",
             "-F", "%t"], stdout=self.out, stderr=subprocess.DEVNULL)
        # Until a message published now comes back: the subscription is in place.
        for attempt in range(100):
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "probe",
                            "-m", str(attempt)], check=True)
            time.sleep(0.1)
            if self.topics().count("probe"):
                return
        raise SystemExit("the subscriber never got its probe")

    def topics(self):
        self.out.flush()
        with open(self.path, "rb") as f:
            return f.read().decode().splitlines()

    def under(self, prefix, expected):
        """Topics of the messages under `prefix`, once `expected` of them have come or none has
        for two seconds."""
        last, still = -1, time.monotonic()
        while True:
            got = [t for t in self.topics() if t.startswith(prefix)]
            if len(got) >= expected:
                return got
            if len(got) != last:
                last, still = len(got), time.monotonic()
            elif time.monotonic() - still > 2:
                return got
            time.sleep(0.1)

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.out.close()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    lines, _ = stream(count, bad_every=10**9)
    data = b"".join(lines)
    ble = sum(1 for l in lines if l.startswith(b'{"type":"ble"'))
    pieces = [b"".join(lines[i:i + PIECE_LINES]) for i in range(0, len(lines), PIECE_LINES)]
    work = tempfile.mkdtemp(prefix="korvale-mqtt-bench-")
    port = mq.free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 0\n")
    broker = subprocess.Popen([mq.MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    counter = None
    try:
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.05)
        counter = Counter(port, work)

        def relay(run):
            sensor = f"bench{run}"
            wall, cpu = timed([mq.MQTT, "--broker", f"mqtt://127.0.0.1:{port}", "--sensor",
                               sensor, "--spool-dir", os.path.join(work, sensor)], data)
            topics = counter.under(f"korvale/{sensor}/", count + ble + 2)
            kinds = [t.split("/", 2)[2] for t in topics]
            records = sum(1 for k in kinds if "/" not in k and k not in ("status", "stats"))
            publications = sum(1 for k in kinds if k not in ("status", "stats"))
            return wall, cpu, records, publications

        def flat(qos):
            def run(n):
                topic = f"flat{qos}-{n}"
                args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-l", "-t", topic]
                if qos:
                    args += ["-q", str(qos)]
                wall = cpu = 0.0
                for piece in pieces:
                    w, c = timed(args, piece)
                    wall, cpu = wall + w, cpu + c
                arrived = len(counter.under(topic, count))
                return wall, cpu, arrived, arrived
            return run

        runs = {"korvale-mqtt": relay,
                f"mosquitto_pub -l -q 1 (pieces of {PIECE_LINES:,})": flat(1),
                f"mosquitto_pub -l (q 0, pieces of {PIECE_LINES:,})": flat(0)}
        print(f"{count} records ({ble} ble), {len(data) / 1e6:.1f} MB, loopback broker; "
              "per record and per publication that arrived, best of 3 by CPU")
        print(f"{'':44} {'arrived':>8} {'records/s':>10} {'us/record':>10} {'us/publ.':>9}")
        best = {}
        for name, run in runs.items():
            wall, cpu, records, publications = min((run(n) for n in range(3)), key=lambda r: r[1])
            if records < count:
                print(f"  ({name}: only {records:,} of {count:,} records arrived)")
            best[name] = (cpu / max(records, 1), cpu / max(publications, 1))
            print(f"{name:44} {records:>8,} {records / wall:>10,.0f} "
                  f"{best[name][0] * 1e6:>10.2f} {best[name][1] * 1e6:>9.2f}")
        ours, theirs = best["korvale-mqtt"], best[f"mosquitto_pub -l -q 1 (pieces of {PIECE_LINES:,})"]
        print(f"korvale-mqtt / mosquitto_pub -q 1: {ours[0] / theirs[0]:.2f} per record (goal <= 1.0), "
              f"{ours[1] / theirs[1]:.2f} per publication")
    finally:
        if counter:
            counter.close()
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

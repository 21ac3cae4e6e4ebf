#!/usr/bin/python3
"""Records per second and CPU per record through korvale-mqtt to a local mosquitto (loopback,
no TLS), against `mosquitto_pub -l` on the same stream, in one run.

Usage: mqtt_bench.py [RECORDS]   (default 200,000; KORVALE_MQTT_BIN overrides build/korvale-mqtt)
korvale-mqtt publishes a ble record twice (its type topic and its id topic), mosquitto_pub once
to one topic: the figures per record count both of korvale-mqtt's publications.
"""

import os
import resource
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


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    lines, bad = stream(count, bad_every=10**9)
    data = b"".join(lines)
    work = tempfile.mkdtemp(prefix="korvale-mqtt-bench-")
    port = mq.free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 0\n")
    broker = subprocess.Popen([mq.MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.05)
        runs = {
            "korvale-mqtt": [mq.MQTT, "--broker", f"mqtt://127.0.0.1:{port}", "--sensor", "bench",
                             "--spool-dir", os.path.join(work, "spool")],
            "mosquitto_pub -l -q 1": ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-l",
                                      "-q", "1", "-t", "bench/flat"],
            "mosquitto_pub -l (q 0)": ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-l",
                                       "-t", "bench/flat"],
        }
        ble = sum(1 for l in lines if l.startswith(b'{"type":"ble"'))
        print(f"{count} records ({ble} ble), {len(data) / 1e6:.1f} MB, loopback broker")
        print(f"{'':24} {'records/s':>10} {'CPU us/record':>14} {'publications':>13}")
        for name, args in runs.items():
            wall, cpu = min((timed(args, data) for _ in range(3)), key=lambda r: r[1])
            pubs = count + ble if name == "korvale-mqtt" else count
            print(f"{name:24} {count / wall:>10,.0f} {cpu / count * 1e6:>14.2f} {pubs:>13,}")
    finally:
        broker.terminate()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

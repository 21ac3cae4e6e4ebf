"""The real binary when file descriptors run out: each producer that can no longer reach its
service still says where it stands, and the process goes on."""

import json
import os
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from harness import KORVALE, NO_BUS, LineReader  # noqa: E402


def at_most(descriptors):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
    return apply


def settled(record):
    """The producer the record speaks for, once it has said where it stands; else None."""
    kind = record["type"]
    if kind == "loc_state":
        return "location" if record["state"] != "not_determined" else None
    if kind == "ble_state":
        return "bluetooth"
    if kind in ("wifi", "wifi_error"):
        return "wifi"
    return None


def sanitized():
    """Whether the binary carries a sanitizer's runtime. That needs descriptors of its own: the
    undefined-behaviour checker probes memory through a pipe, for one, and under a limit that
    starves the program it takes every virtual call for a fault."""
    with open(KORVALE, "rb") as f:
        binary = f.read()
    return any(name in binary for name in (b"UndefinedBehaviorSanitizer", b"AddressSanitizer",
                                           b"ThreadSanitizer"))


class DescriptorsRunOut(unittest.TestCase):
    @unittest.skipIf(sanitized(), "a sanitizer's runtime cannot run short of descriptors")
    def test_every_producer_still_reports(self):
        # From the fewest that still load the program (its libraries are read through descriptor
        # 3) up past what startup needs: on the way, each of the location loop and bus, the
        # Bluetooth queue's loop and wake source, its bus and the Wi-Fi sockets is in turn the
        # first that cannot be had.
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS)
        for descriptors in range(4, 17):
            with self.subTest(descriptors=descriptors):
                process = subprocess.Popen([KORVALE], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           env=env, preexec_fn=at_most(descriptors))
                lines = LineReader(process.stdout.fileno())
                records, heard = [], set()
                deadline = time.monotonic() + 15
                while heard != {"location", "bluetooth", "wifi"}:
                    line = lines.read_line(timeout=max(0.0, deadline - time.monotonic()))
                    if line is None:
                        break
                    records.append(json.loads(line))
                    heard.add(settled(records[-1]))
                    heard.discard(None)
                running = process.poll() is None
                process.send_signal(signal.SIGINT)
                process.wait(timeout=10)
                stderr = process.stderr.read()
                process.stdout.close()
                process.stderr.close()
                self.assertEqual(heard, {"location", "bluetooth", "wifi"}, records)
                self.assertTrue(running, records)
                self.assertEqual(stderr, b"")
                self.assertEqual(sum(r["type"] == "ready" for r in records), 1, records)


if __name__ == "__main__":
    unittest.main()

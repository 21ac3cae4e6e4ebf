"""The real binary when its output fails: a full device behind --out, and the reader of a
pipeline going away."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from bluez_mock import wait_until  # noqa: E402
from fault_support import cpu_seconds, write_calls  # noqa: E402
from harness import KORVALE, NO_BUS, Korvale, parse_lines  # noqa: E402


class FullDevice(unittest.TestCase):
    def test_keeps_producing_quietly_without_spinning(self):
        # Every write fails with ENOSPC; only the Wi-Fi loop produces on a machine without a bus,
        # one record every cycle, so each further write call is a cycle that went on.
        with Korvale("--out", "/dev/full", bus_address=NO_BUS) as k:
            pid = k.process.pid
            wait_until(lambda: write_calls(pid) >= 4, what="the startup records attempted")
            time.sleep(1.0)  # startup's writes are over long before this
            calls, cpu = write_calls(pid), cpu_seconds(pid)
            wait_until(lambda: write_calls(pid) >= calls + 2, timeout=20,
                       what="two more Wi-Fi cycles")
            self.assertIsNone(k.process.poll(), "korvale ended")
            # About 8 s of waiting: a loop retrying the write would use all of it.
            self.assertLess(cpu_seconds(pid) - cpu, 1.0)
            self.assertIsNone(k.read_line(timeout=0.1), "standard output must stay empty")
        # Leaving the with-block fails the test if anything was written to standard error.


class ReaderGoes(unittest.TestCase):
    def test_a_pipeline_ends_when_head_has_its_lines(self):
        cases = [
            ("SIGPIPE as the shell leaves it", ""),
            # A parent that ignores SIGPIPE passes that on; korvale must still end.
            ("SIGPIPE inherited ignored", "trap '' PIPE; "),
        ]
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS, KORVALE=KORVALE)
        for name, prelude in cases:
            with self.subTest(name):
                started = time.monotonic()
                shell = subprocess.run(
                    ["/bin/bash", "-c",
                     prelude + '"$KORVALE" | head -n 5; exit "${PIPESTATUS[0]}"'],
                    env=env, capture_output=True, timeout=60)
                # The sixth record (the next Wi-Fi cycle, 4 s on) meets the closed pipe.
                self.assertLess(time.monotonic() - started, 30)
                self.assertEqual(shell.returncode, 128 + 13, shell.stderr)  # killed by SIGPIPE
                # Neither korvale nor the shell has anything to say about it.
                self.assertEqual(shell.stderr, b"")
                records = parse_lines(shell.stdout)
                self.assertEqual(len(records), 5)
                self.assertEqual(records[0]["type"], "loc_state")


if __name__ == "__main__":
    unittest.main()

"""The live screen in a real terminal: korvale-view under tmux, on a file that grows and is
emptied by a new run, and on a pipe; keys, resizing, colours, and hostile texts."""

import os
import re
import shlex
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tmux_harness import TESTS, VIEW, Tmux  # noqa: E402

sys.path.insert(0, TESTS)
from korvale_stream import (ble, ble_state, line, loc_state, network, ready, wifi,  # noqa: E402
                            wifi_error, NO_INTERFACE)

COLOUR = re.compile(r"\x1b\[[0-9;]*(3[0-7]|38;5;\d+|9[0-7])m")


def start_of_run(now, location="authorized"):
    return b"".join([
        line(loc_state(location, now)),
        line(ble_state("powered_on", now)),
        line(ready(now)),
        line(ble("11111111-0000-5000-8000-000000000001", -45, now, name="alpha-phone",
                 vendor="Apple", hint="iPhone/iPad/Watch")),
        line(ble("11111111-0000-5000-8000-000000000002", -70, now, name="갤럭시 워치",
                 vendor="Samsung", hint="갤럭시/워치/버즈")),
        line(ble("11111111-0000-5000-8000-000000000003", -80, now,
                 name="evil\x1b[2J\x1b]2;owned\x07", vendor="BLE", hint="0xFFFF")),
        line(wifi([network("Cafe", "aa:bb:cc:dd:ee:01", -52, 6, "2.4GHz"),
                   network("", "aa:bb:cc:dd:ee:02", -71, 36, "5GHz", "80MHz", "WPA3")], now)),
    ])


class LiveOnAFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "scan.jsonl")
        with open(self.path, "wb") as f:
            f.write(start_of_run(time.time()))

    def tearDown(self):
        self.dir.cleanup()

    def append(self, data):
        with open(self.path, "ab") as f:
            f.write(data)

    def test_follows_the_file_as_it_grows_and_starts_again_when_emptied(self):
        with Tmux(f"{shlex.quote(VIEW)} {shlex.quote(self.path)}") as tmux:
            screen = tmux.wait_for(r"alpha-phone")
            tmux.wait_for(r"Cafe")
            screen = tmux.wait_for(r"location: authorized +bluetooth: powered_on")
            self.assertIn("Wi-Fi: 2 networks", screen)
            self.assertIn("(hidden)", screen)
            self.assertIn("갤럭시 워치", screen)
            # The hostile name shows as text: the screen was not cleared, the title not set.
            self.assertIn("evil\ufffd[2J\ufffd]2;owned\ufffd", screen)
            self.assertNotEqual(tmux.pane("pane_title"), "owned")
            # Strongest first.
            self.assertLess(screen.index("alpha-phone"), screen.index("갤럭시 워치"))

            # A line appended later is on screen within a second.
            self.append(line(ble("11111111-0000-5000-8000-000000000004", -60, time.time(),
                                 name="bravo-watch", vendor="Garmin", hint="스마트워치")))
            appended = time.monotonic()
            tmux.wait_for(r"bravo-watch", timeout=10)
            self.assertLess(time.monotonic() - appended, 1.0)

            # Bad lines are counted, a half-written one only once the file is emptied.
            self.append(b"garbage\n" + line(wifi_error(NO_INTERFACE, time.time()))[:30])
            screen = tmux.wait_for(r"skipped: 1 \(not JSON 1\)")
            self.assertIn("bravo-watch", screen)

            # A new korvale run empties the file and writes it again.
            with open(self.path, "wb") as f:
                f.write(line(loc_state("denied", time.time())))
                f.write(line(ble("22222222-0000-5000-8000-000000000001", -50, time.time(),
                                 name="charlie-tag", vendor="Apple", hint="FindMy/AirTag")))
                f.write(line(wifi_error(NO_INTERFACE, time.time())))
            screen = tmux.wait_for(r"charlie-tag")
            screen = tmux.wait_for(r"location: denied")
            self.assertRegex(screen, r"skipped: 2 \(not JSON 1, partial 1\)")
            self.assertRegex(screen, r"Wi-Fi: error \d+s ago: Wi-Fi 인터페이스를 찾을 수 없습니다\.")

            # A smaller terminal gets a new layout at once.
            tmux.resize(80, 24)
            screen = tmux.wait_for(r"(?m)^─ Bluetooth: 5 devices.{0,60}─$")
            self.assertTrue(all(len(row) <= 80 for row in screen.splitlines()))

            tmux.keys("q")
            self.assertEqual(tmux.wait_exit(), 0)

    def test_keys_move_focus_change_the_sort_and_pause(self):
        with Tmux(f"{shlex.quote(VIEW)} {shlex.quote(self.path)}") as tmux:
            tmux.wait_for(r"alpha-phone")
            tmux.keys("s")
            tmux.wait_for(r"Bluetooth: 3 devices +sort: rate")
            tmux.keys("Tab")
            tmux.keys("s")
            screen = tmux.wait_for(r"Wi-Fi: 2 networks +sort: channel")
            self.assertIn("sort: rate", screen)  # the other panel keeps its own

            tmux.keys("p")
            tmux.wait_for(r"PAUSED")
            self.append(line(ble("11111111-0000-5000-8000-000000000009", -40, time.time(),
                                 name="delta-ring")))
            # A frame comes ten times a second; half a second is five chances to show it.
            time.sleep(0.5)
            self.assertNotIn("delta-ring", tmux.screen())
            tmux.keys("p")
            screen = tmux.wait_for(r"delta-ring")
            self.assertNotIn("PAUSED", screen)

            tmux.keys("q")
            self.assertEqual(tmux.wait_exit(), 0)

    def test_colours_follow_the_signal_unless_no_color(self):
        with Tmux(f"{shlex.quote(VIEW)} {shlex.quote(self.path)}") as tmux:
            tmux.wait_for(r"alpha-phone")
            self.assertRegex(tmux.screen(escapes=True), COLOUR)
        with Tmux(f"{shlex.quote(VIEW)} {shlex.quote(self.path)}", env={"NO_COLOR": "1"}) as tmux:
            screen = tmux.wait_for(r"alpha-phone", escapes=True)
            self.assertNotRegex(screen, COLOUR)


class LiveOnAPipe(unittest.TestCase):
    def test_reads_standard_input_and_takes_keys_from_the_terminal(self):
        with tempfile.TemporaryDirectory() as scratch:
            fifo = os.path.join(scratch, "stream")
            os.mkfifo(fifo)
            with Tmux(f"{shlex.quote(VIEW)} < {shlex.quote(fifo)}") as tmux:
                with open(fifo, "wb", buffering=0) as writer:
                    writer.write(start_of_run(time.time()))
                    tmux.wait_for(r"alpha-phone")
                    screen = tmux.wait_for(r"\(standard input\)")
                    self.assertNotIn("input ended", screen)
                    writer.write(line(ble("33333333-0000-5000-8000-000000000001", -58,
                                          time.time(), name="echo-band")))
                    tmux.wait_for(r"echo-band")
                tmux.wait_for(r"input ended")
                tmux.keys("q")
                self.assertEqual(tmux.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()

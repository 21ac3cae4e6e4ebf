"""What a person who keeps korvale-view open all day needs, each in a real terminal under tmux
(keys in, screen captured): yesterday's file aged by its own time, a file waited for, a summary
at Ctrl-C, help, filter, detail, Home/End and reverse, a layout for every size, and plain text
where the terminal cannot place the cursor."""

import os
import shlex
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tmux_harness import TESTS, VIEW, Tmux  # noqa: E402

sys.path.insert(0, TESTS)
from korvale_stream import ble, ble_state, line, loc_state, network, ready, wifi  # noqa: E402

PHONE = "3F2A9C1B-7D4E-5A60-8B1C-2D3E4F5A6B70"


def survey(t, devices=3):
    """A short survey at time `t`: states, `devices` devices (the first with every detail), a scan."""
    out = [loc_state("authorized", t), ble_state("powered_on", t), ready(t),
           ble(PHONE, -45, t + 1, name="alpha-phone", vendor="Apple", hint="iPhone/iPad/Watch",
               company_id="0x004C", mfg_hex="4C0010051C18A2B4", services=["180D", "FE9F"],
               tx_power=-8, connectable=True),
           ble("22222222-0000-5000-8000-000000000002", -70, t + 2, name="bravo-buds",
               vendor="Samsung", hint="갤럭시/워치/버즈"),
           ble("33333333-0000-5000-8000-000000000003", -85, t + 3, name="charlie-tag",
               vendor="Espressif", hint="ESP32/IoT")]
    out += [ble(f"4444{i:04d}-0000-5000-8000-000000000000", -46 - i, t + 3,
                name=f"filler-{i:02d}", vendor="BLE", hint="0xFFFF") for i in range(devices - 3)]
    out.append(wifi([network("Cafe", "aa:bb:cc:dd:ee:01", -52, 6, "2.4GHz"),
                     network("Lab", "aa:bb:cc:dd:ee:02", -71, 36, "5GHz", "80MHz", "WPA3")],
                    t + 4))
    return b"".join(line(r) for r in out)


def view(*args):
    return " ".join([shlex.quote(VIEW)] + [shlex.quote(a) for a in args])


class WithAFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "scan.jsonl")

    def write(self, data):
        with open(self.path, "wb") as f:
            f.write(data)

    def append(self, data):
        with open(self.path, "ab") as f:
            f.write(data)

    def quit(self, tmux):
        tmux.keys("q")
        self.assertEqual(tmux.wait_exit(), 0)


class StreamTime(WithAFile):
    def test_a_finished_file_is_aged_by_its_own_time_and_shows_its_span(self):
        two_days_ago = time.time() - 2 * 86400
        self.write(survey(two_days_ago))
        with Tmux(view(self.path), env={"TZ": "UTC"}) as tmux:
            screen = tmux.wait_for(r"Bluetooth: 3 devices")
            for name in ("alpha-phone", "bravo-buds", "charlie-tag"):
                self.assertIn(name, screen)
            day = time.strftime("%Y-%m-%d", time.gmtime(two_days_ago))
            self.assertRegex(screen, rf"{day} \d\d:\d\d:\d\d–\d\d:\d\d:\d\d")
            # Seen a few seconds before the stream's end, not two days before now.
            self.assertRegex(screen, r"alpha-phone .* 3s  ")
            self.assertIn("Wi-Fi: scan 0s ago", screen)
            # And it stands still: two seconds later the ages are the same.
            time.sleep(2)
            self.assertRegex(tmux.screen(), r"alpha-phone .* 3s  ")
            self.quit(tmux)

    def test_a_wild_time_or_a_clock_set_back_leaves_the_live_screen_whole(self):
        t = time.time()
        self.write(b"".join(line(ble(f"D-{i}", -50 - i, t, name=f"phone-{i}")) for i in range(5)))
        with Tmux(view(self.path), env={"TZ": "UTC"}) as tmux:
            tmux.wait_for(r"Bluetooth: 5 devices")
            # One record a year ahead: the span shows it, and the devices stay.
            ahead = t + 366 * 86400
            self.append(line(ready(ahead)) + line(ble("WILD", -40, ahead, name="wild")))
            screen = tmux.wait_for(time.strftime("%m-%d %H:%M:%S", time.gmtime(ahead)))
            self.assertIn("Bluetooth: 5 devices", screen)
            self.assertNotIn("wild", screen)
            self.append(b"".join(line(ble(f"N-{i}", -60, time.time(), name=f"new-{i}"))
                                 for i in range(3)))
            screen = tmux.wait_for(r"Bluetooth: 8 devices")
            # korvale's clock set back an hour: what it hears from then on is shown.
            back = time.time() - 3600
            self.append(b"".join(line(ble(f"B-{i}", -55, back + i, name=f"back-{i}"))
                                 for i in range(3)))
            screen = tmux.wait_for(r"back-2")
            self.assertIn("back-0", screen)
            self.quit(tmux)

    def test_a_file_that_does_not_exist_yet_is_waited_for(self):
        with Tmux(view(self.path)) as tmux:
            tmux.wait_for(r"waiting for the file")
            time.sleep(0.5)
            self.write(survey(time.time()))
            screen = tmux.wait_for(r"alpha-phone")
            self.assertNotIn("waiting for the file", screen)
            self.quit(tmux)


class WithASurvey(WithAFile):
    """A live survey of 30 devices in the file."""

    def setUp(self):
        super().setUp()
        self.write(survey(time.time(), devices=30))


class Keys(WithASurvey):
    def test_help_filter_and_detail(self):
        with Tmux(view(self.path), width=100, height=40) as tmux:
            tmux.wait_for(r"alpha-phone")
            tmux.keys("?")
            screen = tmux.wait_for(r"─ Keys ─")
            for key in ("Home End", "Enter", "reverse the sort", "filter by vendor"):
                self.assertIn(key, screen)
            tmux.keys("x")  # any key goes back
            tmux.wait_for(r"Bluetooth: 30 devices")

            tmux.keys("/")
            tmux.keys("-l", "워치")
            tmux.wait_for(r"Bluetooth: 1 of 30 devices")
            tmux.keys("Enter")
            screen = tmux.wait_for(r"filter: 워치")
            self.assertIn("bravo-buds", screen)
            self.assertNotIn("alpha-phone", screen)
            self.assertIn("Wi-Fi: 0 of 2 networks", screen)
            tmux.keys("Escape")
            tmux.wait_for(r"Bluetooth: 30 devices   sort")
            tmux.keys("/")
            tmux.keys("-l", "LAB")  # an SSID, in either case
            screen = tmux.wait_for(r"Wi-Fi: 1 of 2 networks")
            self.assertNotIn("Cafe", screen)
            tmux.keys("Escape")
            tmux.wait_for(r"Wi-Fi: 2 networks")

            # The strongest device is selected first; Enter shows every field of it.
            tmux.keys("Enter")
            screen = tmux.wait_for(r"─ Device alpha-phone")
            for field in (f"id +{PHONE}", "company_id +0x004C", "mfg_hex +4C0010051C18A2B4",
                          "services +180D, FE9F", "tx_power +-8 dBm", "connectable +true"):
                self.assertRegex(screen, field)
            tmux.keys("Escape")
            tmux.wait_for(r"Bluetooth: 30 devices")
            # The network selected while the filter showed it alone is still the selection.
            tmux.keys("Tab")
            tmux.wait_for(r"▸ Lab")
            tmux.keys("Enter")
            screen = tmux.wait_for(r"─ Network Lab")
            self.assertRegex(screen, r"noise +-95 dBm")
            self.assertRegex(screen, r"bssid +aa:bb:cc:dd:ee:02")
            tmux.keys("q")  # back, not out
            tmux.wait_for(r"Wi-Fi: 2 networks")
            self.quit(tmux)

    def test_home_end_and_reverse_sort(self):
        with Tmux(view(self.path), width=100, height=30) as tmux:
            tmux.wait_for(r"▸ Apple")
            tmux.keys("End")
            screen = tmux.wait_for(r"▸ Espressif")  # the weakest, on the last page
            self.assertNotIn("alpha-phone", screen)
            self.assertRegex(screen, r"rows \d+-30 of 30")
            tmux.keys("Home")
            screen = tmux.wait_for(r"▸ Apple")
            self.assertRegex(screen, r"rows 1-\d+ of 30")
            tmux.keys("r")
            screen = tmux.wait_for(r"sort: signal, reversed")
            rows = [r for r in screen.splitlines() if r.startswith(("▸", "  BLE", "  Esp", "  App"))]
            self.assertTrue(rows[0].startswith("▸ Espressif"), rows[:3])
            tmux.keys("r")
            tmux.wait_for(r"sort: signal ")
            self.quit(tmux)


class Layout(WithASurvey):
    def test_every_terminal_size_gets_a_layout(self):
        with Tmux(view(self.path), width=200, height=50) as tmux:
            screen = tmux.wait_for(r"alpha-phone")
            # The spare width goes to the full ids, not to a name column 100 wide.
            self.assertIn(PHONE, screen)
            header = next(r for r in screen.splitlines() if "VENDOR" in r)
            self.assertLess(header.index("RSSI") - header.index("NAME"), 20, header)

            tmux.resize(80, 24)
            screen = tmux.wait_for(r"(?m)^─ Bluetooth: 30 devices.{0,60}─$")
            # The source and the states stay apart.
            self.assertRegex(screen.splitlines()[0], r"\S  +location: authorized")
            self.assertIn("Channels", screen)

            # Short of rows, the chart goes first and both lists keep theirs.
            tmux.resize(80, 18)
            screen = tmux.wait_until(lambda s: s.startswith(" korvale-view") and
                                     len(s.splitlines()) == 18)
            self.assertNotIn("Channels", screen)
            self.assertIn("Cafe", screen)

            tmux.resize(40, 10)
            screen = tmux.wait_until(lambda s: "bt: powered_on" in s.splitlines()[0])
            self.assertIn("alpha-phone"[:7], screen)
            self.assertIn("Cafe", screen)

            tmux.resize(25, 8)
            screen = tmux.wait_for(r"terminal too small")
            self.assertIn("25x8, needs 35x10", screen)
            tmux.resize(120, 40)
            tmux.wait_for(r"alpha-phone")
            self.quit(tmux)

    def test_a_terminal_that_cannot_place_the_cursor_gets_plain_text(self):
        with Tmux("TERM=dumb " + view(self.path), width=100, height=40) as tmux:
            screen = tmux.wait_for(r"alpha-phone")
            self.assertIn("Bluetooth: 30 devices", screen)
            self.assertIn("q Enter: quit", screen)
            tmux.keys("q", "Enter")
            self.assertEqual(tmux.wait_exit(), 0)


class SummaryAtCtrlC(unittest.TestCase):
    def test_ctrl_c_on_a_live_pipe_prints_the_summary(self):
        with tempfile.TemporaryDirectory() as scratch:
            fifo = os.path.join(scratch, "stream")
            out = os.path.join(scratch, "out.txt")
            os.mkfifo(fifo)
            with Tmux(view() + f" < {shlex.quote(fifo)} > {shlex.quote(out)}") as tmux:
                with open(fifo, "wb", buffering=0) as writer:
                    writer.write(survey(time.time()))
                    time.sleep(0.5)
                    tmux.keys("C-c")  # korvale still writing: the pipe has not ended
                    self.assertEqual(tmux.wait_exit(), 0)
            with open(out) as f:
                text = f.read()
            self.assertIn("Bluetooth devices: 3\n", text)
            self.assertIn("alpha-phone", text)

    def test_for_reads_a_followed_file_that_long_then_prints_the_summary(self):
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "scan.jsonl")
            with Tmux(view("--for", "3", path), width=100, height=60) as tmux:
                tmux.wait_for(r"waiting for '.*scan\.jsonl' to appear")
                with open(path, "wb") as f:
                    f.write(survey(time.time()))
                self.assertEqual(tmux.wait_exit(timeout=20), 0)
                screen = tmux.screen()
            self.assertIn("Bluetooth devices: 3", screen)
            self.assertIn("bravo-buds", screen)


if __name__ == "__main__":
    unittest.main()

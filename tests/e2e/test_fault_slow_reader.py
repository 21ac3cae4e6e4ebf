"""A reader that stops reading korvale's standard output for a while, as a stalled consumer of
a pipeline does, while the bluetoothd stand-in streams advertisements: korvale waits for it,
and once it reads again every advertisement is there exactly once, every line whole."""

import collections
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from bluez_mock import rssi, wait_until  # noqa: E402
from fault_support import (PipeLines, cpu_seconds, mfg_hex, read_until,  # noqa: E402
                           stream_mock, wait_stream_sent)
from harness import Korvale, PrivateSystemBus  # noqa: E402

ADVERTISEMENTS = 8000
SENTINEL_RSSI = -33  # the stream's own RSSI values are -40 to -99


class SlowReader(unittest.TestCase):
    def test_nothing_is_lost_while_the_reader_stalls(self):
        # A descriptor handed over non-blocking (as some parents set up their pipes) must be
        # waited on too, not retried in a loop or given up on.
        for name, blocking in (("blocking pipe", True), ("non-blocking pipe", False)):
            with self.subTest(name):
                self.check_stalled_reader(blocking)

    def check_stalled_reader(self, blocking):
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, blocking)
        with PrivateSystemBus() as bus, stream_mock(bus) as bluez:
            k = Korvale(bus_address=bus.address, stdout=write_end)
            os.close(write_end)
            pipe = PipeLines(read_end)
            try:
                read_until(pipe, lambda rs: any(r["type"] == "ble_state" and
                                                r["state"] == "powered_on" for r in rs), 20)
                wait_until(lambda: "StartDiscovery" in bluez.calls(), what="discovery started")

                # Devices come and go during the stream, as they do on the air.
                bluez.mock.Stream("hci0", 2000.0, ADVERTISEMENTS, 40, 25)
                cpu = cpu_seconds(k.process.pid)
                wait_stream_sent(bluez)
                # The pipe is full: korvale is holding its lines back, not dropping them.
                wait_until(lambda: pipe.unread_bytes() > 60000, what="a full pipe")
                self.assertIsNone(k.process.poll())
                # Waiting costs nothing: a retry loop would burn the whole stream's 4 s.
                self.assertLess(cpu_seconds(k.process.pid) - cpu, 1.5)

                bluez.add_device("5E:00:00:00:00:01", RSSI=rssi(SENTINEL_RSSI))
                data, records = read_until(
                    pipe, lambda rs: rs and rs[-1].get("rssi") == SENTINEL_RSSI, 60)
            finally:
                stderr = k.stop()
                os.close(read_end)
        self.assertEqual(stderr, b"")

        seen = collections.Counter(r["mfg_hex"] for r in records
                                   if r["type"] == "ble" and r["rssi"] != SENTINEL_RSSI)
        expected = collections.Counter(mfg_hex(n) for n in range(ADVERTISEMENTS))
        self.assertEqual(sum((expected - seen).values()), 0, "advertisements lost")
        self.assertEqual(sum((seen - expected).values()), 0, "records repeated or made up")
        self.assertEqual(data.count(b"\n"), len(records))


if __name__ == "__main__":
    unittest.main()

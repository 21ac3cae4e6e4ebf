"""The three producers of the real binary at once: the bluetoothd stand-in streaming
advertisements to the korvale.ble queue, the GeoClue stand-in revoking and granting permission
on the main loop, and the Wi-Fi loop on its worker, all emitting together. Run under
ThreadSanitizer as well (make test-tsan), where any race ends korvale with a report on standard
error, which fails the test."""

import collections
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from bluez_mock import rssi, wait_until  # noqa: E402
from fault_support import mfg_hex, read_until, stream_mock  # noqa: E402
from geoclue_stand_in import GeoClueStandIn  # noqa: E402
from harness import Korvale, PrivateSystemBus  # noqa: E402

RATE = 1000.0
SECONDS = 9  # long enough for at least two Wi-Fi cycles inside the stream
SENTINEL_RSSI = -33


class ProducersTogether(unittest.TestCase):
    def test_all_three_emit_at_once(self):
        total = int(RATE * SECONDS)
        with PrivateSystemBus() as bus, stream_mock(bus) as bluez, \
                GeoClueStandIn(bus, "allow", locations=0) as geoclue, \
                Korvale(bus_address=bus.address) as k:
            # The two come in either order.
            latest = {}

            def both_ready(record):
                latest[record["type"]] = record.get("state")
                return (latest.get("loc_state"), latest.get("ble_state")) == \
                    ("authorized", "powered_on")

            k.wait_for(both_ready, timeout=20)
            wait_until(lambda: "StartDiscovery" in bluez.calls(), what="discovery started")

            # Read as it comes, so that no producer waits on the pipe meanwhile.
            result = {}

            def read_all():
                try:
                    result["records"] = read_until(
                        k, lambda rs: rs and rs[-1].get("rssi") == SENTINEL_RSSI, 120)[1]
                except AssertionError as error:
                    result["error"] = error

            reader = threading.Thread(target=read_all)
            reader.start()
            started = time.time()
            bluez.mock.Stream("hci0", RATE, total, 50, 30)
            # Permission taken back and given again while the stream runs: records from the
            # main loop among those of the other two threads.
            while not bluez.mock.StreamStatus()[3]:
                geoclue.call("Revoke")
                geoclue.call("Grant")
                time.sleep(0.2)
            ended = time.time()
            bluez.add_device("5E:00:00:00:00:02", RSSI=rssi(SENTINEL_RSSI))
            reader.join()
            if "error" in result:
                raise result["error"]
            records = result["records"]

        during = [r for r in records if started <= r["ts"] <= ended]
        kinds = collections.Counter(r["type"] for r in during)
        self.assertGreaterEqual(kinds["wifi_error"], 2, kinds)
        self.assertGreaterEqual(kinds["loc_state"], 4, kinds)
        seen = collections.Counter(r["mfg_hex"] for r in records
                                   if r["type"] == "ble" and r["rssi"] != SENTINEL_RSSI)
        self.assertEqual(seen, collections.Counter(mfg_hex(n) for n in range(total)))


if __name__ == "__main__":
    unittest.main()

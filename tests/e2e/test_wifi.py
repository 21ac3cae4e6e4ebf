"""The Wi-Fi loop of the real binary on a machine without Wi-Fi: no nl80211 interface, so a
"wifi_error" record with the fixed text every cycle, the first at once."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Korvale  # noqa: E402

NO_INTERFACE = "Wi-Fi 인터페이스를 찾을 수 없습니다."


def machine_has_wifi():
    return os.path.isdir("/sys/class/ieee80211") and bool(os.listdir("/sys/class/ieee80211"))


@unittest.skipIf(machine_has_wifi(), "this machine has a Wi-Fi device")
class WifiWithoutHardware(unittest.TestCase):
    def test_reports_the_missing_interface_every_cycle(self):
        started = time.time()
        korvale = Korvale()
        errors = []
        try:
            while len(errors) < 3:
                seen = korvale.wait_for(lambda r: r.get("type") in ("wifi", "wifi_error"),
                                        timeout=15)
                errors.append(seen[-1])
        finally:
            # Once only: stop() closes the pipes it reads.
            stderr = korvale.stop()

        for record in errors:
            self.assertEqual(record["type"], "wifi_error", record)
            self.assertEqual(set(record), {"type", "error", "ts"})
            self.assertEqual(record["error"], NO_INTERFACE)
        self.assertEqual(len(NO_INTERFACE.encode("utf-8")), 49)
        # The first cycle runs at once; the record's own time says when it was built.
        self.assertLess(errors[0]["ts"] - started, 1.0)
        # Then one record per 4 s pause (plus the cycle's own, tiny, time).
        for earlier, later in zip(errors, errors[1:]):
            gap = later["ts"] - earlier["ts"]
            self.assertGreaterEqual(gap, 3.99)
            self.assertLess(gap, 6.0)
        self.assertEqual(stderr, b"")


if __name__ == "__main__":
    unittest.main()

"""The fleet's state across a broker that restarts without persistence: the relay publishes the
latest retained records again after it reconnects, so that a new subscriber reads each sensor's
state and not "no record"; a newer record waiting in the spool goes instead of an older one."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker as mq  # noqa: E402
from test_relay import by_topic, retained  # noqa: E402

sys.path.insert(0, mq.VIEW_TESTS)
from korvale_stream import ble, ble_state, line, loc_state, network, wifi  # noqa: E402


def text(raw):
    return raw.decode().rstrip("\n")


class RestartWithoutPersistence(unittest.TestCase):
    def setUp(self):
        self.broker = mq.Broker(persistence=False).start()
        self.addCleanup(self.broker.close)

    def wait_retained(self, want, timeout=60):
        deadline = time.time() + timeout
        while True:
            state = retained(self.broker, "den")
            if all(state.get(t) == v for t, v in want.items()) or time.time() > deadline:
                return state
            time.sleep(0.5)

    def test_the_retained_state_comes_back(self):
        sub = self.broker.subscribe("korvale/den/#", client_id="state-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        # Through a proxy held while the broker is away, so that the subscriber is back before
        # the relay and sees what it publishes again.
        proxy = self.broker.proxy()
        self.addCleanup(proxy.close)
        relay = subprocess.Popen(self.broker.relay_args("den", url=proxy.url()),
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        self.addCleanup(lambda: relay.poll() is not None or relay.kill())
        old_wifi = line(wifi([network("Cafe", "aa:bb:cc:dd:ee:01", -50, 6, "2.4GHz")], 3.0))
        before = [line(loc_state("not_determined", 1.0)), line(ble_state("powered_on", 1.1)),
                  line(loc_state("authorized", 2.0)), old_wifi, line(ble("A", -50, 4.0))]
        relay.stdin.write(b"".join(before))
        relay.stdin.flush()
        want = {"korvale/den/loc_state": text(before[2]), "korvale/den/ble_state": text(before[1]),
                "korvale/den/wifi": text(old_wifi), "korvale/den/status": "online"}
        self.assertEqual({t: v for t, v in self.wait_retained(want).items() if t in want}, want)

        proxy.hold()
        self.broker.stop()
        self.broker.start()
        self.assertEqual(retained(self.broker, "den"), {})  # the broker forgot them all
        # A newer scan while the broker is away: it waits in the spool, and goes instead of the
        # one the broker had.
        new_wifi = line(wifi([network("Cafe", "aa:bb:cc:dd:ee:01", -60, 6, "2.4GHz")], 5.0))
        relay.stdin.write(new_wifi)
        relay.stdin.flush()
        sub.wait_ready()
        since = len(sub.records())
        proxy.release()

        want["korvale/den/wifi"] = text(new_wifi)
        state = self.wait_retained(want)
        self.assertEqual({t: v for t, v in state.items() if t in want}, want)
        self.assertEqual(json.loads(state["korvale/den/stats"])["type"], "stats")
        self.assertTrue(sub.wait_for(lambda m: "korvale/den/wifi" in by_topic(m[since:], "den")))
        time.sleep(0.5)  # nothing more comes
        again = by_topic(sub.records()[since:], "den", live_only=True)
        self.assertEqual(again, {"korvale/den/loc_state": [text(before[2])],
                                 "korvale/den/ble_state": [text(before[1])],
                                 "korvale/den/wifi": [text(new_wifi)]})

        _, err = relay.communicate(b"", timeout=60)
        self.assertEqual(relay.returncode, 0, err)
        self.assertEqual(retained(self.broker, "den").get("korvale/den/status"), "offline")


class RestartWithASmallerLimit(unittest.TestCase):
    """Restarted with a smaller limit, a broker will not take the latest scan when it is
    published again: that copy is dropped, and the run goes on. Ended as refused, the service
    would stay down (its unit does not restart after exit status 3)."""

    def test_a_copy_past_the_limit_is_dropped_not_the_run(self):
        for name, limit in [("maximum packet size", "max_packet_size 1024"),
                            ("message size limit", "message_size_limit 1024")]:
            broker = mq.Broker(persistence=False).start()
            self.addCleanup(broker.close)
            relay = subprocess.Popen(broker.relay_args("big"), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.addCleanup(lambda r=relay: r.poll() is not None or r.kill())
            scan = line(wifi([network(f"Cafe {i}", f"aa:bb:cc:dd:ee:{i:02x}", -50, 6, "2.4GHz")
                              for i in range(20)], 2.0))
            before = [line(loc_state("authorized", 1.0)), scan]
            relay.stdin.write(b"".join(before))
            relay.stdin.flush()
            want = {"korvale/big/loc_state": text(before[0]), "korvale/big/wifi": text(scan)}
            deadline = time.time() + 60
            while {t: v for t, v in retained(broker, "big").items() if t in want} != want:
                self.assertLess(time.time(), deadline, name)
                time.sleep(0.5)

            broker.stop()
            with open(broker.conf, "a") as f:
                f.write(limit + "\n")
            broker.start()
            _, err = relay.communicate(line(ble("A", -50, 3.0)), timeout=60)
            self.assertEqual(relay.returncode, 0, (name, err))
            said = [x for x in err.decode().splitlines() if "copy" in x]
            self.assertEqual(len(said), 1, (name, err))
            self.assertIn("korvale/big/wifi", said[0], name)
            self.assertTrue(said[0].endswith("; this copy of the latest retained record is "
                                             "dropped"), (name, said))
            state = retained(broker, "big")
            self.assertEqual(state.get("korvale/big/loc_state"), text(before[0]), name)
            self.assertNotIn("korvale/big/wifi", state, name)
            # The record after the restart was delivered; the copies are not counted as records.
            self.assertEqual(json.loads(state["korvale/big/stats"])["delivered"], 3, name)


if __name__ == "__main__":
    unittest.main()

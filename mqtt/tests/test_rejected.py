"""What a real mosquitto will not take, and that must never stop the relay: topic levels it
closes the connection on, a publication it drops the connection for, one past its message size
limit. Each is skipped and counted, said at most once, and every record around it is delivered
in order."""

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
from korvale_stream import ble, line, loc_state  # noqa: E402

# (name, the level as bytes, whether mosquitto takes it): the characters MQTT's UTF-8 rules let a
# broker refuse, each beside one it takes.
LEVELS = [
    ("ASCII", b"kitchen", True),
    ("U+00A0, just past C1", "\u00a0".encode(), True),
    ("U+FDCF, before the noncharacters", "\ufdcf".encode(), True),
    ("U+FDF0, after them", "\ufdf0".encode(), True),
    ("U+FFFD", "\ufffd".encode(), True),
    ("U+10FFFD", "\U0010fffd".encode(), True),
    ("tab", b"a\tb", False),
    ("ESC", b"\x1b[2J", False),
    ("DEL", b"\x7f", False),
    ("U+0080", "\u0080".encode(), False),
    ("U+0085 (NEL)", "a\u0085b".encode(), False),
    ("U+009B (CSI)", "\u009b".encode(), False),
    ("U+009F", "\u009f".encode(), False),
    ("U+FDD0", "\ufdd0".encode(), False),
    ("U+FDEF", "\ufdef".encode(), False),
    ("U+FFFE", "\ufffe".encode(), False),
    ("U+FFFF", "\uffff".encode(), False),
    ("U+1FFFE", "\U0001fffe".encode(), False),
    ("U+10FFFF", "\U0010ffff".encode(), False),
    ("NUL", b"a\x00b", False),
    ("surrogate", b"\xed\xa0\x80", False),
    ("overlong", b"\xc0\xaf", False),
    ("cut short", b"a\xc3", False),
    ("past U+10FFFF", b"\xf4\x90\x80\x80", False),
    ("plus", b"+", False),
    ("hash", b"a#", False),
]


def escaped(level):
    """The level as JSON would carry it, every character outside ASCII as \\u escapes."""
    return json.dumps(level.decode(), ensure_ascii=True)[1:-1]


class TopicLevels(mq.BrokerTestCase):
    def test_the_broker_refuses_each_level_the_relay_refuses(self):
        # The relay's rules are the broker's: each refused level, in the middle of a topic the
        # ACL lets the sensor write, makes mosquitto close the connection, in both protocols.
        for level in (5, 4):
            for name, text, takes in LEVELS:
                topic = b"korvale/" + text + b"/x"
                got = mq.publish_answer(self.broker.plain_port, topic, level=level)
                self.assertEqual(got, "puback" if takes else "closed", (level, name))

    def test_records_with_refused_levels_are_skipped_and_the_rest_delivered(self):
        # What JSON can carry: each refused character in a type and in a ble id, as a \u escape
        # (which the record's parser turns into the character) and, where JSON allows it, as
        # itself. Bytes that are not UTF-8 make a line that is not JSON at all.
        bad = []
        for name, text, takes in LEVELS:
            if takes or not text.decode(errors="ignore").encode() == text:
                continue
            forms = {escaped(text).encode()} | ({text} if min(text) >= 0x20 else set())
            for form in sorted(forms):
                bad.append(b'{"type":"x' + form + b'","ts":1}\n')
                bad.append(b'{"type":"ble","id":"ID' + form + b'","rssi":-50,"ts":1}\n')
        good = [line(loc_state("authorized", 1.0)), line(ble("A", -50, 2.0))]
        tail = [line(ble("B", -60, 3.0)), line(loc_state("denied", 4.0))]
        sub = self.broker.subscribe("korvale/levels/#", client_id="levels-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        result = subprocess.run(self.broker.relay_args("levels"),
                                input=b"".join(good + bad + tail), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(sub.wait_for(lambda m: "korvale/levels/ble/B" in by_topic(m, "levels")))
        time.sleep(0.5)  # nothing more comes
        got = by_topic(sub.stop(), "levels")
        self.assertEqual(got, {
            "korvale/levels/loc_state": [good[0].decode().strip(), tail[1].decode().strip()],
            "korvale/levels/ble": [good[1].decode().strip(), tail[0].decode().strip()],
            "korvale/levels/ble/A": [good[1].decode().strip()],
            "korvale/levels/ble/B": [tail[0].decode().strip()],
        })
        stats = json.loads(retained(self.broker, "levels")["korvale/levels/stats"])
        self.assertEqual((stats["bad_topic"], stats["delivered"], stats["rejected"]),
                         (len(bad), 4, 0))
        self.assertNotIn("malformed", self.broker.log())


class Dropped(mq.BrokerTestCase):
    """A broker that closes the connection on one publication, every time it is sent: in the
    clear, over TLS without close_notify, and before a large record is written whole."""

    def test_a_publication_the_broker_drops_the_connection_for_is_skipped(self):
        b = self.broker
        cases = [
            ("plain", lambda: b.dropper(b"POISON"), ""),
            ("TLS, closed without close_notify", lambda: b.tls_dropper(b"POISON"), ""),
            ("closed on before the record is written whole",
             lambda: b.dropper(b"POISON", early=True), "x" * 900_000),
        ]
        for i, (name, make, padding) in enumerate(cases):
            sensor = f"drop{i}"
            dropper = make()
            self.addCleanup(dropper.close)
            sub = b.subscribe(f"korvale/{sensor}/#", client_id=f"{sensor}-sub")
            self.addCleanup(sub.stop)
            sub.wait_ready()
            records = [ble("A", -50, 1.0), ble("B", -50, 2.0, name="POISON" + padding),
                       ble("C", -50, 3.0), loc_state("authorized", 4.0),
                       ble("D", -50, 5.0, name="POISON too" + padding), ble("E", -50, 6.0)]
            lines = [line(r) for r in records]
            relay = subprocess.Popen(b.relay_args(sensor, url=dropper.url()),
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
            self.addCleanup(lambda r=relay: r.poll() is not None or r.kill())
            _, err = relay.communicate(b"".join(lines), timeout=90)
            self.assertEqual(relay.returncode, 0, (name, err))
            # Two or three times for each (the acknowledgements of what went before one may be
            # lost with the connection), then passed over: never sent for good.
            self.assertTrue(4 <= dropper.drops <= 6, (name, dropper.drops, err))
            said = [x for x in err.decode().splitlines() if "closed the connection twice" in x]
            self.assertEqual(said, ["korvale-mqtt: the broker closed the connection twice on a "
                                    f"record for korvale/{sensor}/ble ({len(lines[1]) - 1} "
                                    "bytes); it is skipped, and any more such are counted as "
                                    "rejected"], (name, err))
            self.assertTrue(sub.wait_for(
                lambda m: f"korvale/{sensor}/ble/E" in by_topic(m, sensor)), name)
            got = by_topic(sub.stop(), sensor)
            kept = [lines[i].decode().strip() for i in (0, 2, 5)]
            # The first of them may have come twice: it was in flight at the first drop.
            self.assertEqual(list(dict.fromkeys(got[f"korvale/{sensor}/ble"])), kept, name)
            self.assertNotIn("POISON", json.dumps(got), name)
            stats = json.loads(retained(b, sensor)[f"korvale/{sensor}/stats"])
            self.assertEqual((stats["rejected"], stats["skipped"], stats["delivered"],
                              stats["spooled"]), (2, 2, 4, 0), name)


class MessageSizeLimit(unittest.TestCase):
    """mosquitto's message_size_limit: a larger message is answered with "packet too large" (an
    MQTT 5 PUBACK reason), though the broker advertises no maximum packet size; it used to end
    the run as an ACL refusal, and every run after it."""

    def test_a_record_past_the_limit_is_skipped_not_a_refusal(self):
        broker = mq.Broker(extra="message_size_limit 1024\n")
        self.addCleanup(broker.close)
        broker.start()
        sub = broker.subscribe("korvale/size/#", client_id="size-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        lines = [line(ble("A", -50, 1.0)), line(ble("BIG", -50, 2.0, name="x" * 1500)),
                 line(ble("C", -50, 3.0))]
        args = broker.relay_args("size")
        result = subprocess.run(args, input=b"".join(lines), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        # mosquitto 2.0.11 closes the connection after such an answer: reconnecting is right.
        said = [x for x in result.stderr.splitlines() if b"unreachable" not in x and
                b"connected to" not in x]
        self.assertEqual(said, [b"korvale-mqtt: the broker refused a record on korvale/size/ble "
                                b"as too large; it is skipped"], result.stderr)
        self.assertTrue(sub.wait_for(lambda m: "korvale/size/ble/C" in by_topic(m, "size")))
        got = by_topic(sub.stop(), "size")
        self.assertEqual(got["korvale/size/ble"], [lines[0].decode().strip(),
                                                   lines[2].decode().strip()])
        stats = json.loads(retained(broker, "size")["korvale/size/stats"])
        self.assertEqual((stats["too_long"], stats["delivered"], stats["spooled"]), (1, 2, 0))
        # Passed over in the spool: the next run is not stopped by it.
        again = subprocess.run(args, input=lines[2], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((again.returncode, again.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()

"""korvale-mqtt against a real mosquitto (TLS from a CA made here, passwords, an ACL): every
record through in order per topic with the retained state right, a broker restart in the middle,
the spool's bound, and the refusals that must end the run with one clear line."""

import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker as mq  # noqa: E402

sys.path.insert(0, mq.VIEW_TESTS)
from korvale_stream import ble, ble_state, line, loc_state, network, ready, wifi  # noqa: E402


def stream(count, seed=1, devices=300, bad_every=997):
    """`count` korvale-like record lines, and a few lines that are not records among them."""
    rng = random.Random(seed)
    ids = [f"{rng.getrandbits(64):016X}-ID{i}" for i in range(devices)]
    ts = 1766000000.0
    lines = [line(loc_state("not_determined", ts)), line(ble_state("powered_on", ts)),
             line(ready(ts))]
    bad = []
    while len(lines) < count:
        ts += 0.001
        n = len(lines)
        if n % bad_every == 0:
            bad.append([b"not json\n", b'{"type":"ble","id":"a/#","ts":1}\n', b'["x"]\n'][n % 3])
            lines.append(bad[-1])
        elif n % 5000 == 0:
            lines.append(line(loc_state(["authorized", "denied"][n % 2], ts)))
        elif n % 7001 == 0:
            lines.append(line(ble_state(["powered_off", "powered_on"][n % 2], ts)))
        elif n % 500 == 0:
            lines.append(line(wifi([network("Cafe", "aa:bb:cc:dd:ee:01", -50 - n % 30, 6,
                                            "2.4GHz")], ts)))
        else:
            lines.append(line(ble(rng.choice(ids), -30 - rng.randrange(70), ts, name="a/b")))
    return lines, len(bad)


def expected_topics(lines, sensor):
    """What each topic must carry, in order."""
    topics = {}
    for raw in lines:
        try:
            record = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(record, dict) or "/" in record.get("id", "") or "/" in record["type"]:
            continue
        text = raw.decode().rstrip("\n")
        topics.setdefault(f"korvale/{sensor}/{record['type']}", []).append(text)
        if record["type"] == "ble":
            topics.setdefault(f"korvale/{sensor}/ble/{record['id']}", []).append(text)
    return topics


def by_topic(messages, sensor, live_only=False):
    """Payloads per record topic; with live_only, without the retained copies a broker sends on
    each (re)subscription."""
    topics = {}
    for is_retained, topic, payload in messages:
        if live_only and is_retained:
            continue
        if topic.startswith(f"korvale/{sensor}/") and not topic.endswith(("/status", "/stats")):
            topics.setdefault(topic, []).append(payload)
    return topics


def retained(broker, sensor):
    sub = broker.subscribe(f"korvale/{sensor}/#", retained_only=True)
    sub.process.wait(60)
    return {topic: payload for is_retained, topic, payload in sub.stop() if is_retained}


class Relay(mq.BrokerTestCase):
    def setUp(self):
        if self.broker.process is None:
            self.broker.start()

    def test_every_record_through_in_order_with_the_retained_state(self):
        lines, bad = stream(100_000)
        sub = self.broker.subscribe("korvale/through/#", client_id="through-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        start = time.time()
        result = subprocess.run(self.broker.relay_args("through"), input=b"".join(lines),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        elapsed = time.time() - start
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        expected = expected_topics(lines, "through")
        total = sum(len(v) for v in expected.values())
        self.assertTrue(sub.wait_for(lambda m: len(by_topic(m, "through")) == len(expected) and
                                     sum(map(len, by_topic(m, "through").values())) >= total,
                                     timeout=240, at_least=total))
        got = by_topic(sub.stop(), "through")
        self.assertEqual(set(got), set(expected))
        for topic in expected:
            self.assertEqual(got[topic], expected[topic], topic)
        print(f"100,000 records in {elapsed:.1f} s", file=sys.stderr)

        state = retained(self.broker, "through")
        last = {t: v[-1] for t, v in expected.items()}
        for kind in ("loc_state", "ble_state", "wifi"):
            self.assertEqual(state.get(f"korvale/through/{kind}"), last[f"korvale/through/{kind}"],
                             kind)
        self.assertNotIn("korvale/through/ble", state)
        self.assertEqual(state.get("korvale/through/status"), "offline")
        stats = json.loads(state["korvale/through/stats"])
        self.assertEqual(stats["records"], len(lines) - bad)
        self.assertEqual(stats["delivered"], len(lines) - bad)
        self.assertEqual(stats["skipped"], bad)
        self.assertEqual(stats["spooled"], 0)
        self.assertEqual(stats["dropped"], 0)
        self.assertEqual(stats["not_object"] + stats["bad_topic"], bad)

    def test_broker_restarted_in_the_middle_loses_nothing(self):
        lines, _ = stream(30_000, seed=2)
        sub = self.broker.subscribe("korvale/restart/#", client_id="restart-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        errors = open(os.path.join(self.broker.dir, "restart.err"), "w+b")
        self.addCleanup(errors.close)
        # The relay reaches the broker through a proxy, which keeps it away after the restart
        # until the subscriber has subscribed again: then every record the relay sends meets a
        # live subscription, and what the broker's session store keeps across its own restart
        # (its affair, not the relay's) does not decide the outcome.
        proxy = self.broker.proxy()
        self.addCleanup(proxy.close)
        relay = subprocess.Popen(self.broker.relay_args("restart", url=proxy.url()),
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errors)
        chunks = [lines[i:i + 500] for i in range(0, len(lines), 500)]
        for i, chunk in enumerate(chunks):
            relay.stdin.write(b"".join(chunk))
            relay.stdin.flush()
            time.sleep(0.05)  # about 10,000 records per second
            if i == len(chunks) // 3:
                # The subscriber catches up first, for the same reason.
                settled = -1
                while settled != len(sub.records()):
                    settled = len(sub.records())
                    time.sleep(0.5)
                proxy.hold()
                self.broker.stop()
            if i == len(chunks) // 2:
                self.broker.start()
                sub.wait_ready()
                proxy.release()
        relay.stdin.close()
        relay.wait(120)
        errors.seek(0)
        err = errors.read()
        self.assertEqual(relay.returncode, 0, err)
        self.assertIn(b"unreachable", err)
        self.assertIn(b"connected to", err)

        expected = expected_topics(lines, "restart")
        total = sum(len(v) for v in expected.values())
        sub.wait_for(lambda m: sum(map(len, by_topic(m, "restart", True).values())) >= total,
                     timeout=240, at_least=total)
        got = by_topic(sub.stop(), "restart", live_only=True)
        duplicates = 0
        for topic, want in expected.items():
            # At least once: a record in flight when the broker went may come twice, but every
            # one comes, and in order.
            seen = set()
            firsts = []
            for payload in got.get(topic, []):
                if payload in seen:
                    duplicates += 1
                    continue
                seen.add(payload)
                firsts.append(payload)
            missing = sum(1 for w in want if w not in seen)
            self.assertEqual(firsts, want, f"{topic}: {missing} of {len(want)} missing")
        self.assertLess(duplicates, 10_000)
        print(f"broker restart: {duplicates} duplicates of {total}", file=sys.stderr)

    def test_past_the_spool_bound_the_oldest_are_dropped_and_counted(self):
        lines, _ = stream(4000, seed=3, bad_every=10**9)
        spool = os.path.join(self.broker.dir, "spool-bound")
        self.broker.stop()
        args = self.broker.relay_args("bound", spool=spool) + ["--spool-size", "64K"]
        away = subprocess.run(args + ["--linger", "0"], input=b"".join(lines),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(away.returncode, 1, away.stderr)
        self.assertIn(b"records left in the spool", away.stderr)
        # Said on stderr, with the count, at most once a minute and once more at the end.
        told = re.findall(rb"korvale-mqtt: the spool is full \(--spool-size 64K\): (\d+) records? "
                          rb"dropped, the oldest first", away.stderr)
        self.assertTrue(1 <= len(told) <= 2, away.stderr)
        self.assertLessEqual(sum(os.path.getsize(os.path.join(spool, f))
                                 for f in os.listdir(spool) if f.endswith(".seg")), 64 << 10)

        self.broker.start()
        sub = self.broker.subscribe("korvale/bound/#", client_id="bound-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        # A new start sends what the last one left, with nothing new to read.
        back = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(back.returncode, 0, back.stderr)
        time.sleep(1)
        messages = sub.stop()
        got = by_topic(messages, "bound")
        expected = expected_topics(lines, "bound")
        kept = {t: v for t, v in got.items()}
        total = sum(map(len, (v for t, v in kept.items() if "/ble/" not in t)))
        self.assertGreater(total, 50)
        self.assertLess(total, len(lines) // 2)
        # What came is the newest records, each topic a tail of what was written.
        for topic, payloads in kept.items():
            self.assertEqual(payloads, expected[topic][-len(payloads):], topic)
        stats = [json.loads(p) for _, t, p in messages if t == "korvale/bound/stats"]
        self.assertEqual(stats[-1]["dropped"] + stats[-1]["delivered"], len(lines))
        self.assertEqual(sum(map(int, told)), stats[-1]["dropped"])
        self.assertEqual(stats[-1]["delivered"], total)

    def test_drops_are_told_when_a_refusal_ends_the_run(self):
        # Dropped while the broker is away, then the broker refuses the login: the stats that
        # count the drops never reach it, so stderr is the only place they are told.
        lines, _ = stream(4000, seed=4, bad_every=10**9)
        spool = os.path.join(self.broker.dir, "spool-told")
        away = self.broker.proxy()
        away.hold()
        self.addCleanup(away.close)
        args = self.broker.relay_args("told", password="wr0ng-pass", spool=spool,
                                      url=away.url()) + ["--spool-size", "64K"]
        relay = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        self.addCleanup(lambda: relay.poll() is not None or relay.kill())
        relay.stdin.write(b"".join(lines[:2000]))
        relay.stdin.flush()
        said = b""
        while b"the spool is full" not in said:
            said += relay.stderr.readline() or self.fail(said)
        # More drops within the minute that holds the next line back, and then the refusal.
        relay.stdin.write(b"".join(lines[2000:]))
        relay.stdin.close()
        time.sleep(1)
        away.release()
        said += relay.stderr.read()
        self.assertEqual(relay.wait(60), 3, said)
        self.assertIn(b"refused the login", said)
        told = re.findall(rb"korvale-mqtt: the spool is full \(--spool-size 64K\): (\d+) records? "
                          rb"dropped, the oldest first", said)
        # What the spool kept goes at the next start, with the drops over the spool's life.
        back = subprocess.run(self.broker.relay_args("told", spool=spool) + ["--spool-size", "64K"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((back.returncode, back.stderr), (0, b""))
        stats = json.loads(retained(self.broker, "told")["korvale/told/stats"])
        self.assertEqual(sum(map(int, told)), stats["dropped"], said)


class Fallback(mq.BrokerTestCase):
    """A broker that speaks 3.1.1 only refuses the MQTT 5 CONNECT; the relay asks again in 3.1.1
    at once and the session is 3.1.1 throughout (an MQTT 5 PUBLISH read as 3.1.1 would carry its
    property byte at the head of each payload). Over plain TCP, the path TLS does not take."""

    def test_a_3_1_1_broker_gets_every_record(self):
        lines, bad = stream(5_000, seed=4, devices=40)
        old = self.broker.v311()
        self.addCleanup(old.close)
        sub = self.broker.subscribe("korvale/v311/#", client_id="v311-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        relay = subprocess.Popen(self.broker.relay_args("v311", url=old.url()),
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        relay.stdin.write(b"".join(lines))
        relay.stdin.flush()
        expected = expected_topics(lines, "v311")
        total = sum(len(v) for v in expected.values())
        arrived = sub.wait_for(lambda m: sum(map(len, by_topic(m, "v311").values())) >= total,
                               timeout=120, at_least=total)
        # While it runs, the status is online.
        status = retained(self.broker, "v311").get("korvale/v311/status")
        _, err = relay.communicate(timeout=60)
        self.assertTrue(arrived, err)
        self.assertEqual(status, "online")
        self.assertEqual(relay.returncode, 0, err)
        # Falling back is no outage: nothing to say about it.
        self.assertEqual(err, b"", err)
        self.assertEqual(old.levels, [5, 4])

        got = by_topic(sub.stop(), "v311")
        self.assertEqual(set(got), set(expected))
        for topic in expected:
            self.assertEqual(got[topic], expected[topic], topic)
        state = retained(self.broker, "v311")
        for kind in ("loc_state", "ble_state", "wifi"):
            self.assertEqual(state.get(f"korvale/v311/{kind}"), expected[f"korvale/v311/{kind}"][-1],
                             kind)
        self.assertEqual(state.get("korvale/v311/status"), "offline")
        stats = json.loads(state["korvale/v311/stats"])
        self.assertEqual((stats["delivered"], stats["skipped"]), (len(lines) - bad, bad))


class FollowedFile(mq.BrokerTestCase):
    """A followed file goes on where the last korvale-mqtt left it: nothing sent twice after a
    restart, nothing missed of what was written while it was down, nothing lost to a crash; a new
    run of the file, already longer than where it was left, is sent from its start."""

    def test_a_followed_file_goes_on_across_restarts(self):
        path = os.path.join(self.broker.dir, "follow.jsonl")
        run1, _ = stream(6000, seed=5, devices=50, bad_every=10**9)
        run2, _ = stream(8000, seed=6, devices=50, bad_every=10**9)
        # korvale's first record carries the time it started: that tells the runs apart.
        run2[0] = line(loc_state("authorized", 1767000000.5))
        sub = self.broker.subscribe("korvale/follow/#", client_id="follow-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        args = self.broker.relay_args("follow", spool=os.path.join(self.broker.dir, "spool-follow"))
        args.append(path)

        def write(chunk, mode="ab"):
            with open(path, mode) as f:
                f.write(b"".join(chunk))

        def live(since=0):
            return by_topic(sub.records()[since:], "follow", live_only=True)

        def arrived(lines, since=0):
            total = sum(map(len, expected_topics(lines, "follow").values()))
            self.assertTrue(sub.wait_for(lambda _: sum(map(len, live(since).values())) >= total,
                                         timeout=120), f"{total} expected")

        def start():
            relay = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.addCleanup(lambda: relay.poll() is not None or relay.kill())
            return relay

        def stop(relay, signal=15):
            relay.send_signal(signal)
            _, err = relay.communicate(timeout=60)
            if signal == 15:
                self.assertEqual((relay.returncode, err), (0, b""))

        write(run1[:2000], "wb")
        relay = start()
        arrived(run1[:2000])
        stop(relay)
        write(run1[2000:4000])  # while it is down
        relay = start()
        arrived(run1[:4000])
        write(run1[4000:])
        arrived(run1)
        stop(relay)
        time.sleep(0.5)  # for anything sent twice to show
        got = live()
        for topic, want in expected_topics(run1, "follow").items():
            self.assertEqual(got.get(topic), want, topic)

        # A new run, longer than the old one already: from its start.
        since = len(sub.records())
        write(run2[:7000], "wb")
        relay = start()
        arrived(run2[:7000], since)
        # A crash while lines come: what was taken in before it is on disk, with its mark.
        write(run2[7000:7500])
        time.sleep(0.05)
        stop(relay, signal=9)
        write(run2[7500:])
        relay = start()
        arrived(run2, since)
        stop(relay)
        got = live(since)
        for topic, want in expected_topics(run2, "follow").items():
            # At least once across the crash: what was in flight may come twice, in order.
            firsts = list(dict.fromkeys(got.get(topic, [])))
            self.assertEqual(firsts, want, topic)
            if "/ble/" not in topic and topic.endswith("/ble"):
                print(f"crash: {len(got[topic]) - len(want)} ble records twice", file=sys.stderr)


class Limits(unittest.TestCase):
    """A broker that takes at most 1,024 bytes in one message and two in flight."""

    def setUp(self):
        self.broker = mq.Broker(extra="max_packet_size 1024\nmax_inflight_messages 2\n").start()
        self.addCleanup(self.broker.close)

    def test_a_record_larger_than_the_broker_takes_is_skipped_and_stops_nothing(self):
        lines, _ = stream(3_000, bad_every=10**9)
        big = line(ble("BIG-ID", -40, 1766000001.5, name="x" * 1500))
        lines.insert(1500, big)
        sub = self.broker.subscribe("korvale/limits/#", client_id="limits-sub")
        self.addCleanup(sub.stop)
        sub.wait_ready()
        args = self.broker.relay_args("limits")
        result = subprocess.run(args, input=b"".join(lines), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode(), f"korvale-mqtt: cannot publish on korvale/limits/ble: "
                         f"{len(big) - 1} bytes is more than the broker takes in one message; "
                         "the record is skipped\n")
        expected = expected_topics([x for x in lines if x is not big], "limits")
        total = sum(len(v) for v in expected.values())
        self.assertTrue(sub.wait_for(lambda m: sum(map(len, by_topic(m, "limits").values())) >= total,
                                     timeout=120, at_least=total))
        got = by_topic(sub.stop(), "limits")
        self.assertEqual(got, expected)
        stats = json.loads(retained(self.broker, "limits")["korvale/limits/stats"])
        self.assertEqual((stats["delivered"], stats["too_long"], stats["spooled"]),
                         (len(lines) - 1, 1, 0))

        # The spool has moved past it: the next run is not stopped by it.
        again = subprocess.run(args, input=lines[-1], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((again.returncode, again.stderr), (0, b""))


class Away(unittest.TestCase):
    """A broker that is away, or that closes what it accepts (as mosquitto does while it saves its
    database on the way out), is retried: the records wait in the spool, the run is not ended as
    refused, and the waiting costs no CPU."""

    def test_away_is_retried_quietly(self):
        broker = mq.Broker()  # never started: nothing listens on its port
        self.addCleanup(broker.close)
        closing = broker.proxy()  # held: accepts, then closes at once
        closing.hold()
        self.addCleanup(closing.close)
        for name, url in [("nothing listening", broker.url), ("closed when accepted", closing.url())]:
            args = broker.relay_args("away", spool=os.path.join(broker.dir, "spool-" + name[:7]),
                                     url=url) + ["--linger", "4"]
            relay = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
            _, err = relay.communicate(line(ble("A", -50, 1.0)), timeout=60)
            self.assertEqual(relay.returncode, 1, (name, err))
            self.assertIn(b"unreachable", err, name)
            self.assertIn(b"1 record left in the spool", err, name)
        self.assertGreater(closing.refused, 1)  # retried, not given up after one

    def test_what_is_wrong_is_said_once(self):
        # A host name that does not resolve and a port that takes the connection and never
        # answers are retried (a resolver or a broker may come), with one line that says which.
        broker = mq.Broker()
        self.addCleanup(broker.close)
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)  # never accepted: the kernel completes the handshakes
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        where = f"127.0.0.1:{port}".encode()
        cases = [
            ("no such host", "mqtts://no-such-host.invalid", 2,
             b"korvale-mqtt: broker no-such-host.invalid:8883 unreachable (cannot resolve the "
             b"host name no-such-host.invalid: "),
            ("silent, input ended first", f"mqtt://127.0.0.1:{port}", 2,
             b"korvale-mqtt: broker " + where + b" did not answer: it accepted the connection "
             b"but has not answered the MQTT CONNECT in "),
            ("silent TLS", f"mqtts://127.0.0.1:{port}", 2,
             b"korvale-mqtt: broker " + where + b" did not answer: it accepted the connection "
             b"but has not answered the TLS handshake in "),
            ("IPv6, in brackets", "mqtt://[::1]:1", 2, b"korvale-mqtt: broker [::1]:1 unreachable ("),
            ("silent", f"mqtt://127.0.0.1:{port}", 8,
             b"korvale-mqtt: broker " + where + b" unreachable (it accepted the connection but "
             b"has not answered the MQTT CONNECT in 5 seconds); spooling, will retry\n"),
        ]
        relays = []
        for i, (name, url, linger, _) in enumerate(cases):
            args = broker.relay_args("said", spool=os.path.join(broker.dir, f"spool-said-{i}"),
                                     url=url) + ["--linger", str(linger)]
            relays.append(subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE))
            relays[-1].stdin.write(line(ble("A", -50, 1.0)))
            relays[-1].stdin.close()  # side by side: each lingers from now
        for relay, (name, _, _, says) in zip(relays, cases):
            err = relay.stderr.read()
            relay.stderr.close()
            self.assertEqual(relay.wait(60), 1, (name, err))
            lines = err.splitlines(keepends=True)
            self.assertEqual(len(lines), 2, (name, err))
            self.assertTrue(lines[0].startswith(says), (name, err))
            self.assertEqual(lines[1], b"korvale-mqtt: 1 record left in the spool for the next "
                             b"start\n", name)

    def test_a_signal_with_records_left_ends_the_run_well(self):
        # `systemctl stop` of a sensor whose broker is away is the end asked for, not a failure:
        # what is left waits in the spool for the next start.
        broker = mq.Broker()  # never started
        self.addCleanup(broker.close)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            spool = os.path.join(broker.dir, f"spool-{sig.name}")
            relay = subprocess.Popen(broker.relay_args("stop", spool=spool),
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
            self.addCleanup(lambda r=relay: r.poll() is not None or r.kill())
            relay.stdin.write(line(ble("A", -50, 1.0)) + line(ble("B", -50, 2.0)))
            relay.stdin.flush()
            deadline = time.time() + 30
            while not any(f.endswith(".seg") and os.path.getsize(os.path.join(spool, f))
                          for f in (os.listdir(spool) if os.path.isdir(spool) else ())):
                self.assertLess(time.time(), deadline, sig.name)
                time.sleep(0.05)
            relay.send_signal(sig)
            _, err = relay.communicate(timeout=60)
            self.assertEqual(relay.returncode, 0, (sig.name, err))
            self.assertIn(b"korvale-mqtt: 2 records left in the spool for the next start\n", err,
                          sig.name)

    def test_waiting_costs_no_cpu(self):
        # Against a refused connect, libmosquitto's calls go on writing into the dead socket; a
        # relay that leaves the socket to them spins until its connect timeout.
        broker = mq.Broker()
        self.addCleanup(broker.close)
        args = broker.relay_args("spin") + ["--linger", "5"]
        relay = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        relay.stdin.write(line(ble("A", -50, 1.0)))
        relay.stdin.close()
        _, status, usage = os.wait4(relay.pid, 0)
        relay.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(relay.returncode, 1)
        # Of its 5 s of waiting; a spinning relay takes them all.
        self.assertLess(usage.ru_utime + usage.ru_stime, 2.5)


class Refusals(mq.BrokerTestCase):
    """Each ends the run at once with one line that says why, and never shows the password."""

    def test_refusals(self):
        b = self.broker
        readable = b.config("sensor", mode=0o644)
        garbage = os.path.join(b.dir, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("not a certificate\n")
        other_key = os.path.join(b.dir, "other-server.key")
        cases = [
            ("wrong password", b.relay_args("r1", password="wr0ng-pass"), 3,
             b"refused the login"),
            ("ACL denial", b.relay_args("r2", user="limited"), 3,
             b"refused a publication on korvale/r2/ble: Not authorized (check its ACL for "
             b"korvale/r2/#)"),
            ("unknown CA", b.relay_args("r3", ca=b.other_ca), 3, b"certificate verify failed"),
            ("ACL denial of a ble id's topic", b.relay_args("r5", user="typed"), 3,
             b"refused a publication on korvale/r5/ble/A: Not authorized (check its ACL for "
             b"korvale/r5/#)"),
            ("ACL denial of the rooms topic", b.relay_args("kit", user="kitchen") + ["--rooms"], 3,
             b"refused a publication on korvale/rooms/kit: Not authorized (check its ACL for "
             b"korvale/rooms/kit)"),
            ("missing CA file", b.relay_args("r6", ca=os.path.join(b.dir, "absent.pem")), 2,
             b"cannot read the CA file " + b.dir.encode() + b"/absent.pem: No such file"),
            ("CA file without a certificate", b.relay_args("r7", ca=garbage), 2,
             b"holds no certificate in PEM form"),
            ("key of another certificate", b.relay_args("r8") + ["--cert", b.cert, "--key",
                                                                 other_key], 2,
             b"does not belong to the certificate"),
            ("mqtt:// to the TLS port", b.relay_args("r9", url=b.url.replace("mqtts", "mqtt")), 2,
             b"speaks TLS, not plain MQTT: give it as mqtts://"),
            ("mqtts:// to the plain port", b.relay_args("r10", url=b.plain_url().replace(
                "mqtt", "mqtts")), 2, b"speaks plain MQTT, not TLS"),
            ("sensor with a C1 control", b.relay_args("a\u0085b"), 2,
             b"the sensor name must be one topic level"),
            ("spool past its bound", b.relay_args("r11") + ["--spool-size", "99999999G"], 2,
             b"from 64K to 1024G"),
            ("bad URL", [mq.MQTT, "--broker", "mqtt//127.0.0.1"], 2, b"mqtt:// or mqtts://"),
            ("password in the URL", [mq.MQTT, "--broker", "mqtt://u:wr0ng-pass@127.0.0.1"], 2,
             b"--config"),
            ("readable config", b.relay_args("r4")[:-2] + ["--config", readable], 2,
             b"chmod 600"),
        ]
        for name, args, status, says in cases:
            start = time.time()
            # A live reading: room presence ignores records far from the clock.
            result = subprocess.run(args, input=line(ble("A", -50, time.time())),
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(result.returncode, status, (name, result.stderr))
            self.assertIn(says, result.stderr, name)
            # One line; a usage error of the command line adds where to look.
            self.assertEqual(result.stderr.count(b"\n"), 2 if b"\nTry " in result.stderr else 1,
                             (name, result.stderr))
            self.assertNotIn(b"wr0ng-pass", result.stderr, name)
            self.assertNotIn(mq.USERS["sensor"].encode(), result.stderr, name)
            self.assertLess(time.time() - start, 30, name)
        # Options in any order, either value form, the short -h and -V.
        for args, out in [(["-V"], b"korvale-mqtt "), (["-h"], b"Usage: korvale-mqtt"),
                          (["--sensor=any", "-", "--linger=1", "--version"], b"korvale-mqtt ")]:
            result = subprocess.run([mq.MQTT] + args, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=30)
            self.assertEqual((result.returncode, result.stderr), (0, b""), args)
            self.assertTrue(result.stdout.startswith(out), args)
        # The refusals from the broker are one line each.
        for name, args, status, _ in cases[:3]:
            result = subprocess.run(args, input=b"", stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(result.stderr.count(b"\n"), 1, (name, result.stderr))


if __name__ == "__main__":
    unittest.main()

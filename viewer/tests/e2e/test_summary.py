"""korvale-view --summary, the real binary on the committed fixture stream: the exact text, the
same whichever way the stream arrives, and the command line's answers."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TESTS = os.environ.get("KORVALE_VIEW_TESTS", os.path.join(os.path.dirname(__file__), ".."))
VIEW = os.path.abspath(os.environ.get("KORVALE_VIEW_BIN",
                                      os.path.join(TESTS, "../../build/korvale-view")))
FIXTURE = os.path.join(TESTS, "fixtures", "stream.jsonl")
EXPECTED = os.path.join(TESTS, "fixtures", "stream.summary.txt")
sys.path.insert(0, TESTS)
import make_fixture  # noqa: E402
from korvale_stream import ble, line  # noqa: E402


def blocked(pid, sig):
    """Whether process `pid` blocks `sig` (its main thread's mask)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for row in f:
                if row.startswith("SigBlk:"):
                    return bool(int(row.split()[1], 16) >> (sig - 1) & 1)
    except FileNotFoundError:
        pass
    return False


def run(*args, stdin=None, env=None, cwd=None):
    return subprocess.run([VIEW, *args], input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, cwd=cwd, timeout=60)


class Summary(unittest.TestCase):
    def setUp(self):
        with open(EXPECTED, "rb") as f:
            self.expected = f.read()
        with open(FIXTURE, "rb") as f:
            self.stream = f.read()

    def test_fixture_is_what_the_generator_makes(self):
        self.assertEqual(self.stream, make_fixture.fixture(),
                         "fixtures/stream.jsonl is stale: run make_fixture.py")

    def test_exact_text_whichever_way_the_stream_comes(self):
        c_locale = dict(os.environ, LC_ALL="C", LANG="C")
        ways = {
            "--summary FILE": run("--summary", FIXTURE),
            "FILE, output not a terminal": run(FIXTURE),
            "standard input": run("--summary", stdin=self.stream),
            "- for standard input": run("-", "--summary", stdin=self.stream),
            "C locale": run("--summary", FIXTURE, env=c_locale),
        }
        for name, result in ways.items():
            self.assertEqual(result.returncode, 0, name)
            self.assertEqual(result.stderr, b"", name)
            self.assertEqual(result.stdout.decode(), self.expected.decode(), name)
        # The texts chosen by strangers reach the output only as harmless characters.
        self.assertNotIn(b"\x1b", ways["--summary FILE"].stdout)
        self.assertNotIn(b"\r", ways["--summary FILE"].stdout)
        self.assertNotIn("\u202e".encode(), ways["--summary FILE"].stdout)

    def test_over_long_line_is_skipped_and_the_next_one_read(self):
        stream = (b'{"type":"ble_state","state":"' + b"x" * (3 << 20) + b'","ts":1}\n' +
                  line(ble("A", -50, 2.0, name="after")))
        result = run("--summary", stdin=stream)
        self.assertEqual(result.returncode, 0)
        out = result.stdout.decode()
        self.assertRegex(out, r"over-long line +1\n")
        self.assertRegex(out, r"records +1\n")
        self.assertIn("after", out)

    def test_a_signal_or_the_time_ends_the_reading_of_any_input_with_its_summary(self):
        records = line(ble("A", -50, 2.0, name="first")) + line(ble("B", -60, 3.0, name="second"))
        # A live pipe: korvale still writing (and a line half written) when the reading ends.
        for sig in (signal.SIGINT, signal.SIGTERM):
            view = subprocess.Popen([VIEW], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            view.stdin.write(records + b'{"type":"ble"')
            view.stdin.flush()
            time.sleep(0.3)
            view.send_signal(sig)
            out, err = view.communicate(timeout=30)
            view.stdin.close()
            self.assertEqual(view.returncode, 0, (sig, err))
            self.assertRegex(out.decode(), r"Bluetooth devices: 2\n", sig)
            self.assertRegex(out.decode(), r"partial line +1\n", sig)

        # --for: a pipe that does not end, and a file that grows and is followed meanwhile.
        with tempfile.TemporaryDirectory() as scratch:
            reader, writer = os.pipe()
            os.write(writer, records)
            started = time.monotonic()
            result = subprocess.run([VIEW, "--for", "0.5"], stdin=reader, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=30)
            os.close(reader)
            os.close(writer)
            self.assertGreaterEqual(time.monotonic() - started, 0.5)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("Bluetooth devices: 2\n", result.stdout.decode())

            # The file does not exist when the reading starts, as korvale may not have made it.
            path = os.path.join(scratch, "scan.jsonl")
            view = subprocess.Popen([VIEW, "--for", "3", path], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            time.sleep(0.5)
            with open(path, "wb") as f:
                f.write(line(ble("A", -50, 2.0, name="first")))
                f.flush()
                time.sleep(0.5)
                f.write(line(ble("B", -60, 3.0, name="later")))
            out, err = view.communicate(timeout=30)
            self.assertEqual(view.returncode, 0, err)
            self.assertIn(b"waiting for", err)
            self.assertIn("Bluetooth devices: 2\n", out.decode())
            self.assertIn("later", out.decode())

    def test_what_briefly_holds_an_awaited_name_is_waited_out(self):
        # A FIFO, then a directory, where korvale is about to write: neither ends the run, and
        # each is said once.
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "scan.jsonl")
            view = subprocess.Popen([VIEW, "--for", "3", path], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            time.sleep(0.3)
            os.mkfifo(path)
            time.sleep(0.5)
            os.unlink(path)
            os.mkdir(path)
            time.sleep(0.5)
            os.rmdir(path)
            with open(path, "wb") as f:
                f.write(line(ble("A", -50, 2.0, name="at-last")))
            out, err = view.communicate(timeout=30)
        self.assertEqual(view.returncode, 0, err)
        self.assertIn("at-last", out.decode())
        said = err.decode()
        self.assertEqual(said.count("(it is not a regular file); waiting"), 1, said)
        self.assertEqual(said.count("(Is a directory); waiting"), 1, said)

    def test_a_signal_ends_the_reading_of_a_whole_file_too(self):
        # A file of 200 MB, read on two CPUs: SIGINT as soon as the reading has blocked it (it
        # waits for the summary from then on) ends the reading at once, with the summary of what
        # was read.
        block = b"".join(line(ble(f"D{i}", -50, 1000.0 + i, name=f"d{i}")) for i in range(5000))
        copies = 200_000_000 // len(block) + 1
        two_cpus = set(sorted(os.sched_getaffinity(0))[:2])
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "big.jsonl")
            with open(path, "wb") as f:
                for _ in range(copies):
                    f.write(block)
            view = subprocess.Popen([VIEW, "--summary", path], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE,
                                    preexec_fn=lambda: os.sched_setaffinity(0, two_cpus))
            deadline = time.monotonic() + 30
            while not blocked(view.pid, signal.SIGINT) and time.monotonic() < deadline:
                time.sleep(0.001)
            view.send_signal(signal.SIGINT)
            out, err = view.communicate(timeout=60)
        self.assertEqual(view.returncode, 0, err)
        records = int(re.search(r"(?m)^ +records +(\d+)$", out.decode()).group(1))
        self.assertGreater(copies * 5000, records)
        self.assertRegex(out.decode(), r"partial line +0\n")

    def test_command_line(self):
        for flag in ("--help", "-h"):
            help_ = run(flag)
            self.assertEqual(help_.returncode, 0, flag)
            self.assertIn(b"Usage: korvale-view [OPTIONS] [FILE | -]", help_.stdout, flag)
        for flag in ("--version", "-V"):
            version = run(flag)
            self.assertEqual(version.returncode, 0, flag)
            self.assertRegex(version.stdout.decode(), r"^korvale-view \d+\.\d+\.\d+\n$", flag)

        # Options in any order, before or after the file, and as --opt=value.
        for args in (["--summary", FIXTURE], [FIXTURE, "--summary"], ["-s", FIXTURE],
                     ["--summ", FIXTURE], [FIXTURE, "--for=0.2"], ["-f", "0.2", FIXTURE]):
            result = run(*args)
            self.assertEqual((result.returncode, result.stdout), (0, self.expected), args)

        with tempfile.TemporaryDirectory() as scratch:
            unreadable = os.path.join(scratch, "login.conf")
            with open(unreadable, "w") as f:
                f.write("username = reader\npassword = secret\n")
            os.chmod(unreadable, 0o644)
            mqtt = ["--mqtt", "mqtt://127.0.0.1:1"]
            # The same status as korvale-mqtt for the same mistake: 2 for the command line and
            # for a file it names that cannot serve.
            errors = {
                "unknown option": (run("--follow"), 2, "unknown option '--follow'"),
                "unknown short option": (run("-z", FIXTURE), 2, "unknown option '-z'"),
                "value for a flag": (run("--summary=yes", FIXTURE), 2, "takes no value"),
                "missing value": (run(FIXTURE, "--for"), 2, "--for needs SECONDS"),
                "bad seconds": (run("--for", "soon", FIXTURE), 2, "--for takes a number"),
                "two files": (run(FIXTURE, FIXTURE), 2, "only one FILE"),
                "missing file": (run(os.path.join(scratch, "none.jsonl")), 2,
                                 "No such file or directory"),
                "directory": (run(scratch), 2, "Is a directory"),
                "control characters in the name": (run("--\x1b[2J"), 2, "unknown option"),
                "broker options without --mqtt": (run("--topic", "a/+", FIXTURE), 2,
                                                  "go with --mqtt"),
                "two filters": (run(*mqtt, "--topic", "a/+", "b/+"), 2, "one TOPIC-FILTER"),
                "bad filter": (run(*mqtt, "a/#/b"), 2, "is not a topic filter"),
                "bad URL": (run("--mqtt", "http://x"), 2, "mqtt://"),
                "readable login file": (run(*mqtt, "--config", unreadable), 2,
                                        "group or others"),
            }
            for name, (result, status, message) in errors.items():
                self.assertEqual(result.returncode, status, (name, result.stderr))
                self.assertEqual(result.stdout, b"", name)
                self.assertIn(message, result.stderr.decode(), name)
                self.assertNotIn(b"\x1b", result.stderr, name)
                self.assertNotIn(b"secret", result.stderr, name)

            # A file whose name starts with a hyphen, after "--".
            odd = os.path.join(scratch, "-scan.jsonl")
            with open(odd, "wb") as f:
                f.write(self.stream)
            result = run("--summary", "--", "-scan.jsonl", cwd=scratch)
            self.assertEqual(result.stdout, self.expected)


if __name__ == "__main__":
    unittest.main()

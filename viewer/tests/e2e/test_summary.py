"""korvale-view --summary, the real binary on the committed fixture stream: the exact text, the
same whichever way the stream arrives, and the command line's answers."""

import os
import subprocess
import sys
import tempfile
import unittest

TESTS = os.environ.get("KORVALE_VIEW_TESTS", os.path.join(os.path.dirname(__file__), ".."))
VIEW = os.path.abspath(os.environ.get("KORVALE_VIEW_BIN",
                                      os.path.join(TESTS, "../../build/korvale-view")))
FIXTURE = os.path.join(TESTS, "fixtures", "stream.jsonl")
EXPECTED = os.path.join(TESTS, "fixtures", "stream.summary.txt")
sys.path.insert(0, TESTS)
import make_fixture  # noqa: E402
from korvale_stream import ble, line  # noqa: E402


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

    def test_command_line(self):
        help_ = run("--help")
        self.assertEqual(help_.returncode, 0)
        self.assertIn(b"Usage: korvale-view [--summary] [FILE | -]", help_.stdout)
        version = run("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^korvale-view \d+\.\d+\.\d+\n$")

        with tempfile.TemporaryDirectory() as scratch:
            errors = {
                "unknown option": (run("--follow"), 2, "unknown option '--follow'"),
                "two files": (run(FIXTURE, FIXTURE), 2, "only one FILE"),
                "missing file": (run(os.path.join(scratch, "none.jsonl")), 1,
                                 "No such file or directory"),
                "directory": (run(scratch), 1, "Is a directory"),
                "control characters in the name": (run("--\x1b[2J"), 2, "unknown option"),
            }
            for name, (result, status, message) in errors.items():
                self.assertEqual(result.returncode, status, name)
                self.assertEqual(result.stdout, b"", name)
                self.assertIn(message, result.stderr.decode(), name)
                self.assertNotIn(b"\x1b", result.stderr, name)

            # A file whose name starts with a hyphen, after "--".
            odd = os.path.join(scratch, "-scan.jsonl")
            with open(odd, "wb") as f:
                f.write(self.stream)
            result = run("--summary", "--", "-scan.jsonl", cwd=scratch)
            self.assertEqual(result.stdout, self.expected)


if __name__ == "__main__":
    unittest.main()

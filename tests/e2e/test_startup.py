"""The real binary and its one option, as a user runs it."""

import json
import os
import subprocess
import tempfile
import time
import unittest

from harness import KORVALE, NO_BUS, Korvale, read_records

RUN_SECONDS = 1.5


def run(args, cwd, argv0=None):
    """Runs korvale for a moment, interrupts it, returns (stdout bytes, stderr bytes)."""
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=NO_BUS)
    process = subprocess.Popen([argv0 or KORVALE, *args], executable=KORVALE, cwd=cwd, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(RUN_SECONDS)
    process.send_signal(subprocess.signal.SIGINT)
    out, err = process.communicate(timeout=10)
    return out, err


def lines(data):
    assert data.endswith(b"\n"), data
    return [json.loads(line) for line in data.splitlines()]


def ready_records(records):
    return [r for r in records if r.get("type") == "ready"]


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="korvale-args-")
        self.cwd = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.cwd, name)

    def files(self):
        return sorted(os.listdir(self.cwd))

    def expect_stdout_stream(self, out, err, files=()):
        self.assertEqual(err, b"")
        records = lines(out)
        self.assertEqual(len(ready_records(records)), 1, records)
        self.assertEqual(self.files(), sorted(files))
        return records

    def expect_file_stream(self, name, out, err, files=None):
        self.assertEqual(err, b"")
        self.assertEqual(out, b"", "standard output must stay empty")
        records = read_records(self.path(name))
        self.assertEqual(len(ready_records(records)), 1, records)
        if files is not None:
            self.assertEqual(self.files(), sorted(files))
        return records

    def test_no_arguments_writes_to_standard_output(self):
        out, err = run([], self.cwd)
        records = self.expect_stdout_stream(out, err)
        self.assertEqual(records[0]["type"], "loc_state")
        ready = ready_records(records)[0]
        self.assertEqual(set(ready), {"type", "ts"})
        self.assertIsInstance(ready["ts"], float)
        self.assertLess(abs(ready["ts"] - time.time()), 60)

    def test_out_with_a_path_writes_only_to_the_file(self):
        out, err = run(["--out", "scan.jsonl"], self.cwd)
        self.expect_file_stream("scan.jsonl", out, err, files=["scan.jsonl"])

    def test_an_existing_file_is_emptied(self):
        with open(self.path("old.jsonl"), "w") as f:
            f.write("old contents that must go\n" * 100)
        out, err = run(["--out", "old.jsonl"], self.cwd)
        records = self.expect_file_stream("old.jsonl", out, err)
        self.assertEqual(records[0]["type"], "loc_state")

    def test_arguments_that_mean_standard_output(self):
        cases = [
            ("out last", ["--out"], []),
            ("joined by an equals sign", ["--out=scan.jsonl"], []),
            ("empty path", ["--out", ""], []),
            ("missing directory", ["--out", "no/such/dir/scan.jsonl"], []),
            ("other case", ["--OUT", "scan.jsonl"], []),
            ("other arguments ignored", ["-h", "--help", "--version", "x"], []),
        ]
        for name, args, files in cases:
            with self.subTest(name):
                out, err = run(args, self.cwd)
                self.expect_stdout_stream(out, err, files)

    def test_only_the_first_out_counts(self):
        out, err = run(["--out", "first.jsonl", "--out", "second.jsonl"], self.cwd)
        self.expect_file_stream("first.jsonl", out, err, files=["first.jsonl"])

    def test_out_followed_by_out_names_a_file_called_out(self):
        out, err = run(["--out", "--out", "other.jsonl"], self.cwd)
        self.expect_file_stream("--out", out, err, files=["--out"])

    def test_a_path_that_begins_with_a_hyphen(self):
        out, err = run(["x", "--out", "-scan", "--out"], self.cwd)
        self.expect_file_stream("-scan", out, err, files=["-scan"])

    def test_element_zero_equal_to_out(self):
        out, err = run(["named.jsonl"], self.cwd, argv0="--out")
        self.expect_file_stream("named.jsonl", out, err, files=["named.jsonl"])

    def test_a_directory_at_the_path_means_standard_output(self):
        os.mkdir(self.path("adir"))
        out, err = run(["--out", "adir"], self.cwd)
        self.expect_stdout_stream(out, err, files=["adir"])

    def test_a_file_shortened_by_another_process_gets_the_next_line_at_its_new_end(self):
        path = self.path("scan.jsonl")

        def wait_for_content(seconds):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if os.path.exists(path) and os.path.getsize(path) > 0:
                    return
                time.sleep(0.05)
            self.fail("nothing written")

        with Korvale("--out", path) as korvale:
            wait_for_content(10)
            with open(path, "r+b") as f:
                f.truncate(0)
            wait_for_content(15)
            time.sleep(0.2)
            self.assertEqual(korvale.stop(), b"")
        with open(path, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"{"), data[:40])
        self.assertNotIn(b"\0", data)
        self.assertTrue(read_records(path))

    def test_keeps_running_until_interrupted(self):
        with Korvale() as korvale:
            records = korvale.wait_for(lambda r: r.get("type") == "ready")
            self.assertTrue(records)
            time.sleep(0.5)
            self.assertIsNone(korvale.process.poll(), "exited on its own")
            self.assertEqual(korvale.stop(), b"")


if __name__ == "__main__":
    unittest.main()

"""Shared pieces of the process-level tests: a private system bus, the korvale binary run as a
user runs it, its standard output read line by line, and the lines parsed and searched.

Every test runs with DBUS_SYSTEM_BUS_ADDRESS pointing at a private bus (or at nothing), never at
the host's own system bus.
"""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

KORVALE = os.environ.get("KORVALE_BIN", os.path.join(os.path.dirname(__file__), "../../build/korvale"))
SOURCE = os.environ.get("KORVALE_SOURCE", os.path.join(os.path.dirname(__file__), "../.."))
NO_BUS = "unix:path=/nonexistent/korvale-test-no-bus"

SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class PrivateSystemBus:
    """A dbus-daemon of type system on a socket in a temporary directory."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="korvale-bus-")
        socket = os.path.join(self.dir, "system_bus_socket")
        self.config = os.path.join(self.dir, "system.conf")
        with open(self.config, "w") as f:
            f.write(SYSTEM_BUS_CONFIG.format(socket=socket))
        self._launch()
        return self

    def __exit__(self, *exc):
        self._end()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def restart(self):
        """Stops the daemon, dropping every connection, and starts a new one at the same
        address, as a restarted system bus."""
        self._end()
        self._launch()

    def _launch(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--config-file", self.config, "--nofork", "--print-address"],
            stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def _end(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()

    def env(self):
        """Environment for a client of this bus (korvale, python-dbusmock, dbus-send)."""
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        return env


class LineReader:
    """Whole lines read from a file descriptor that korvale writes to (a pipe)."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""

    def read_line(self, timeout=5.0):
        """The next whole line as bytes (with its line feed), or None when none comes within
        `timeout` seconds or the writer has closed its end."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n"


def parse_lines(data):
    """Every line of `data` parsed; fails on a line that is not one whole JSON object, and on a
    last line without its line feed."""
    assert data == b"" or data.endswith(b"\n"), data[-200:]
    records = []
    for line in data.split(b"\n")[:-1]:
        record = json.loads(line)
        assert isinstance(record, dict), line[:200]
        records.append(record)
    return records


def states(records, kind):
    """The "state" words of the `kind` records ("ble_state", "loc_state") among `records`."""
    return [r["state"] for r in records if r["type"] == kind]


class Korvale:
    """The real binary, started with `args`; its standard output read as lines of JSON."""

    def __init__(self, *args, bus_address=NO_BUS, cwd=None, env=None, stdout=subprocess.PIPE):
        environment = dict(env or os.environ)
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address
        self.process = subprocess.Popen([KORVALE, *args], stdout=stdout, stderr=subprocess.PIPE,
                                        cwd=cwd, env=environment)
        self._lines = LineReader(self.process.stdout.fileno()) if self.process.stdout else None
        self._stderr = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        stderr = self.stop()
        # The program writes nothing there, so anything is a fault: a sanitizer's report, say,
        # which would otherwise pass unseen in a test that asserts only on records.
        if exc_type is None and stderr:
            raise AssertionError(f"korvale wrote to standard error: {stderr[-4000:]!r}")
        return False

    def read_line(self, timeout=5.0):
        """The next whole line of standard output as bytes (with its line feed), or None."""
        return self._lines.read_line(timeout)

    def read_record(self, timeout=5.0):
        line = self.read_line(timeout)
        return None if line is None else json.loads(line)

    def wait_for(self, predicate, timeout=10.0):
        """Records up to and including the first for which `predicate` holds; raises on timeout."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            record = self.read_record(max(0.0, deadline - time.monotonic()))
            if record is None:
                raise AssertionError(f"no matching record within {timeout} s; saw {seen}")
            seen.append(record)
            if predicate(record):
                return seen

    def states_until(self, kind, state, timeout=20.0):
        """The words of the `kind` records up to and including the first that reads `state`."""
        return states(self.wait_for(lambda r: r["type"] == kind and r["state"] == state,
                                    timeout=timeout), kind)

    def stop(self):
        """Interrupts the program as a user would; returns what it wrote to standard error."""
        if self._stderr is not None:
            return self._stderr
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stderr = self.process.stderr.read()
        self.process.stderr.close()
        if self.process.stdout:
            self.process.stdout.close()
        return self._stderr


def read_records(path):
    """Every line of a korvale output file, parsed; a line that does not parse fails loudly."""
    with open(path, "rb") as f:
        return parse_lines(f.read())

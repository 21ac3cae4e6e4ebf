"""What every scenario needs inside the guest: the real system bus, daemons started and stopped,
korvale run as root or as an ordinary user with its records read line by line, and checks that
are counted and tagged, ending in one 'N passed, N failed' line.

Scenarios run as root in a guest of their own (see ../realstack.py), so they may load modules,
start daemons and change anything: nothing outlives the guest.
"""
import json
import os
import select
import subprocess
import sys
import time

KORVALE = os.environ.get("KORVALE_BIN", "")
USER = 65534  # nobody: an ordinary user without capabilities


def sh(*cmd, check=True, timeout=60, **kw):
    """Runs a command, returns its CompletedProcess (text); raises on failure when check."""
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def daemon(*cmd, log=None, **kw):
    """A background process whose output goes to /realstack/LOG (or nowhere)."""
    out = open(f"/realstack/{log}", "ab") if log else subprocess.DEVNULL
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, **kw)


def wait_until(predicate, timeout=10.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def start_system_bus():
    """The distribution's own system bus configuration and policy, as on a real machine."""
    os.makedirs("/run/dbus", exist_ok=True)
    sh("dbus-daemon", "--system", "--fork")
    wait_until(lambda: os.path.exists("/run/dbus/system_bus_socket"))


class Korvale:
    """The built binary, as root or as an ordinary user, or under any command `prefix` (setpriv
    keeping one capability, a user namespace), its standard output read as records."""

    def __init__(self, *args, user=None, prefix=()):
        cmd = [*prefix, KORVALE, *args]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                   "--inh-caps=-all", "--bounding-set=-all", "--", *cmd]
        self.process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.buffer = b""
        self.records = []  # every record read so far, in order
        self.stderr = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        stderr = self.stop()
        # korvale writes nothing there, so anything is a fault the records alone would not show.
        if exc_type is None and stderr:
            raise AssertionError(f"korvale wrote to standard error: {stderr[-2000:]!r}")
        return False

    def stop(self):
        """Ends the process; what it wrote to standard error (the same on every call)."""
        if self.stderr is None:
            if self.process.poll() is None:
                self.process.terminate()
            self.process.wait(timeout=10)
            self.stderr = self.process.stderr.read().decode(errors="replace")
        return self.stderr

    def read(self, timeout):
        """The next record, or None after `timeout` seconds without a whole line."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        record = json.loads(line)
        self.records.append(record)
        return record

    def wait_for(self, predicate, timeout):
        """The first record (from now on) for which `predicate` holds, or None."""
        deadline = time.monotonic() + timeout
        while True:
            record = self.read(max(0.0, deadline - time.monotonic()))
            if record is None:
                return None
            if predicate(record):
                return record

    def drain(self, seconds):
        """Every record that arrives within `seconds`."""
        got, deadline = [], time.monotonic() + seconds
        while (record := self.read(max(0.0, deadline - time.monotonic()))) is not None:
            got.append(record)
        return got


class Checks:
    """Counted checks, each tagged; the summary line is what the runner reads."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {what}" + (f": {detail}" if detail else ""), flush=True)
        return ok

    def equal(self, got, want, what):
        return self.check(got == want, what, f"got {got!r}, want {want!r}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        sys.exit(1 if self.failed or not self.passed else 0)

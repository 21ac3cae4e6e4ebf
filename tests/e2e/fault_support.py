"""Pieces the fault tests share: the bluetoothd stand-in with its advertisement stream, and what
/proc says about a running korvale."""

import fcntl
import json
import os
import struct
import termios
import time

from bluez_mock import BluezMock, wait_until
from harness import LineReader

FAULTS_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bluez_faults.py")
TICKS = os.sysconf("SC_CLK_TCK")


def stream_mock(bus, adapters=("hci0",)):
    """The stand-in with Stream/StreamStatus (tests/e2e/bluez_faults.py)."""
    return BluezMock(bus, adapters=adapters, template=FAULTS_TEMPLATE)


def mfg_hex(k):
    """The "mfg_hex" of advertisement k of a stream (see bluez_faults.py)."""
    return "4C001005" + "".join(f"{(k >> shift) & 0xFF:02X}" for shift in (0, 8, 16, 24))


def wait_stream_sent(bluez, timeout=60.0):
    """Waits until the stand-in has sent its whole stream; returns its (sent, seconds)."""
    def finished():
        sent, _, seconds, done = bluez.mock.StreamStatus()
        return (int(sent), float(seconds)) if done else None
    return wait_until(finished, timeout=timeout, what="the whole stream sent")


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def write_calls(pid):
    """How many write(2)-family calls the process has made (counted whether they succeed)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("syscw:"):
                return int(line.split()[1])
    raise AssertionError("no syscw in /proc/PID/io")


def read_until(korvale, predicate, timeout):
    """Raw lines from korvale's standard output until `predicate(records so far)` holds."""
    lines = []
    records = []
    deadline = time.monotonic() + timeout
    while not predicate(records):
        left = deadline - time.monotonic()
        line = korvale.read_line(timeout=max(0.0, left))
        if line is None:
            raise AssertionError(f"output ended or stalled after {len(records)} records")
        lines.append(line)
        records.append(json.loads(line))
    return b"".join(lines), records


class PipeLines(LineReader):
    """Lines read from the read end of a pipe that korvale writes to."""

    def unread_bytes(self):
        """Bytes waiting in the pipe."""
        return struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))[0]

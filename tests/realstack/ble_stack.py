"""The Bluetooth stack of a BLE scenario: hci_vhci, BlueZ's emulated controllers (btvirt) sharing
one emulated air, the real bluetoothd, advertisers made with btmgmt, dbus-monitor recording what
bluetoothd signals, and what korvale's records must say, worked out independently of it.

hci0 is the scanner that bluetoothd drives for korvale; hci1 and up each carry one advertiser, so
that each advertiser has an address of its own.

btvirt's controllers report every advertisement with RSSI 127 ("not available"): btvirt_rssi.c
(beside this file), preloaded into btvirt, writes a real value in its place, read from RSSI_FILE
for each report so that a scenario can change it while btvirt runs.
"""
import glob
import hashlib
import hmac
import os
import pty
import re
import select
import subprocess
import time
import uuid

from guest import daemon, sh, start_system_bus, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SHIM = "/tmp/btvirt_rssi.so"
RSSI_FILE = "/tmp/btvirt_rssi"
BLUETOOTHD = "/usr/libexec/bluetooth/bluetoothd"
# Every signal of bluetoothd, as recorded for bench/bluez_signals.txt.
MONITOR_LOG = "/realstack/dbus-monitor.log"
# Devices unheard for this long are dropped by bluetoothd (30 s by default).
TEMPORARY_TIMEOUT = 5
# This application's id, as the identifier's namespace is made from it and the machine id.
APPLICATION_ID = bytes.fromhex("57c878d826844a7f8c732a2efdb034af")


def btmgmt(*args, check=True):
    """btmgmt's output. It runs a command and exits only on a terminal (on a pipe it waits for
    its timeout and prints nothing), so it gets a pseudo-terminal."""
    master, slave = pty.openpty()
    process = subprocess.Popen(["btmgmt", *args], stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if not select.select([master], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal is gone with the process
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    if process.poll() is None:
        process.kill()
    rc = process.wait()
    text = re.sub(r"\x1b\[[0-9;]*m|[\x01\x02\r]", "", out.decode(errors="replace"))
    if check and rc != 0:
        raise RuntimeError(f"btmgmt {' '.join(args)} failed ({rc}): {text.strip()}")
    return text


def add_adv(index, flags, data, instance="1"):
    """An advertising set on controller `index`. bluetoothd may still be enabling LE there (just
    after it came up, or after a power cycle), which the kernel answers with Rejected (or Busy):
    asked again for a while."""
    deadline = time.monotonic() + 20
    while True:
        try:
            btmgmt("--index", str(index), "add-adv", *flags, "-d", data, instance)
            return
        except RuntimeError as e:
            if time.monotonic() > deadline or not ("0x0b" in str(e) or "0x0a" in str(e)):
                raise
        time.sleep(0.5)


def set_rssi(value):
    with open(RSSI_FILE, "w") as f:
        f.write(f"{value}\n")


def powered_adapters():
    out = sh("busctl", "tree", "--list", "org.bluez", check=False).stdout
    return re.findall(r"^/org/bluez/hci\d+$", out, re.M)


class Stack:
    def __init__(self, controllers, rssi=-60):
        start_system_bus()
        sh("modprobe", "bluetooth")
        sh("modprobe", "hci_vhci")
        sh("cc", "-shared", "-fPIC", "-O2", "-o", SHIM, os.path.join(HERE, "btvirt_rssi.c"), "-ldl")
        set_rssi(rssi)
        for attempt in range(3):
            if self._start_btvirt(controllers):
                break
            print(f"btvirt: a controller did not come up (attempt {attempt + 1})", flush=True)
        else:
            raise RuntimeError("btvirt's controllers did not come up")
        with open("/tmp/main.conf", "w") as f:
            f.write(f"[General]\nTemporaryTimeout = {TEMPORARY_TIMEOUT}\n")
        self.monitor = self._start_monitor()
        self.bluetoothd = None
        self.start_bluetoothd()
        self.controllers = controllers

    def _start_btvirt(self, controllers):
        """Under TCG the kernel's first command to a new controller can time out while btvirt
        is still making the others; that controller then never reaches the management
        interface. btvirt is then started again."""
        env = dict(os.environ, LD_PRELOAD=SHIM, BTVIRT_RSSI_FILE=RSSI_FILE)
        self.btvirt = daemon("btvirt", f"-l{controllers}", log="btvirt.log", env=env)
        if wait_until(lambda: len(glob.glob("/sys/class/bluetooth/hci*")) >= controllers, 20):
            if all(wait_until(lambda: self._managed(i), 10) for i in range(controllers)):
                return True
        self.btvirt.terminate()
        self.btvirt.wait(timeout=10)
        wait_until(lambda: not glob.glob("/sys/class/bluetooth/hci*"), 10)
        return False

    @staticmethod
    def _managed(index):
        return "addr " in btmgmt("--index", str(index), "info", check=False)

    def _start_monitor(self):
        out = open(MONITOR_LOG, "wb")
        # Unbuffered, so that the file holds every signal as soon as it is sent.
        process = subprocess.Popen(["stdbuf", "-o0", "dbus-monitor", "--system",
                                    "sender='org.bluez'"],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        time.sleep(0.3)
        return process

    def start_bluetoothd(self):
        self.bluetoothd = daemon(BLUETOOTHD, "-n", "-d", "-f", "/tmp/main.conf",
                                 log="bluetoothd.log")
        count = len(glob.glob("/sys/class/bluetooth/hci*"))
        if not wait_until(lambda: len(powered_adapters()) >= count, 30):
            raise RuntimeError("bluetoothd did not come up")

    def stop_bluetoothd(self):
        self.bluetoothd.terminate()
        self.bluetoothd.wait(timeout=20)

    def address(self, index):
        out = btmgmt("--index", str(index), "info")
        return re.search(r"addr ([0-9A-F:]{17})", out).group(1)


def machine_namespace(machine_id="/etc/machine-id"):
    """sd_id128_get_machine_app_specific(APPLICATION_ID): HMAC-SHA256 keyed by the machine id
    (read from the file `machine_id`), made a version 4 UUID."""
    with open(machine_id) as f:
        machine = bytes.fromhex(f.read().strip())
    b = bytearray(hmac.new(machine, APPLICATION_ID, hashlib.sha256).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    return uuid.UUID(bytes=bytes(b))


def expected_id(adapter_address, device_address, address_type, machine_id="/etc/machine-id"):
    name = f"{adapter_address}\n{device_address}\n{address_type}"
    return str(uuid.uuid5(machine_namespace(machine_id), name)).upper()


def vm_kib(pid):
    """(VmRSS, VmHWM) of `pid` in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]

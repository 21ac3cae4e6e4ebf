"""One device, one id across a fleet, against the real kernel and bluetoothd: korvale processes
in one guest stand for two sensors (each in a mount namespace of its own, with its own
/etc/machine-id), some with the same fleet key, all scanning on hci0.

Three emulated advertisers, each on a controller of its own:
- hci1 advertises from its public address;
- hci2 has privacy on with IRK, the device's own key, and a new resolvable private address for
  each advertising set added again (the kernel's RPA timeout cannot go below 30 s on 6.1; a
  power cycle leaves advertising off; re-adding the set is quick and always rotates); at the
  end it turns privacy off and advertises from its identity address, as the host where the
  device is paired sees it;
- hci3 rotates the same way with an IRK that no sensor knows.

Every expected id is worked out here from the key, the IRK and the addresses btmon saw: the
addresses hci2 and hci3 were told to use, and the reports hci0 got of them; whether an address
resolves is decided by AES here, not by korvale.
"""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time
import uuid

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from guest import KORVALE, USER, Checks, Korvale, daemon, sh, wait_until  # noqa: E402
from ble_stack import APPLICATION_ID, Stack, add_adv, btmgmt, machine_namespace  # noqa: E402
from ble_mgmt import NOBODY  # noqa: E402
from _mgmt import random_addresses, read_btsnoop  # noqa: E402

SCANNER, STATIC, OURS, STRANGER = 0, 1, 2, 3
# The device's IRK as btmgmt and bluetoothd's info files take it: least significant byte first.
IRK_BLUEZ = "1f2e3d4c5b6a79880011223344556677"
IRK = bytes.fromhex(IRK_BLUEZ)[::-1]  # the AES key: most significant byte first
IRK_NAME = "irk:" + IRK.hex()
KEY = bytes.fromhex("8a61c6e0d2f94b1e97a3c05b6d2e4f1803b7a9e4c1d65f20")  # 192 bits
ROTATIONS = 3  # each private advertiser: its first address and three more
DIR = "/tmp/identity"
CAPTURE = "/realstack/identity.btsnoop"
# Manufacturer data that tells the advertisers' records apart (company 0xFFFF, for tests); the
# private ones add the number of the address they advertise from, so that each address's records
# are known apart even where they all carry one id.
DATA = {STATIC: "04FFFFFF01", OURS: "05FFFFFF02{:02X}", STRANGER: "05FFFFFF03{:02X}"}
MFG_HEX = {"FFFF01": STATIC, "FFFF02": OURS, "FFFF03": STRANGER}
NAMES = {STATIC: "static", OURS: "IRK advertiser", STRANGER: "stranger"}


def ah(key, prand):
    """The random address hash: AES-128 under `key` of prand padded with zeros, its low 24 bits."""
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return (encryptor.update(bytes(13) + prand) + encryptor.finalize())[13:]


def resolves(key, address):
    raw = bytes.fromhex(address.replace(":", ""))
    return raw[0] >> 6 == 0b01 and ah(key, raw[:3]) == raw[3:]


class Sensor:
    """One korvale process: which machine it is, whether it reads the management events (root)
    or only D-Bus (nobody), its key, and the IRKs its file holds as (AES key, identity address)."""

    def __init__(self, name, machine, mgmt, keyed, irks, irk_file=None):
        self.name, self.machine, self.mgmt, self.keyed, self.irks = name, machine, mgmt, keyed, irks
        self.out = f"{DIR}/{name.replace(' ', '-')}.jsonl"
        args = ["--out", self.out]
        if keyed:
            args += ["--id-key", f"{DIR}/fleet.key"]
        if irk_file:
            args += ["--irk-file", irk_file]
        # The machine id is bound over in a mount namespace of its own; the capability of root
        # stays trusted there, as the namespace is the initial user namespace's.
        bind = ["unshare", "--mount", "--", "sh", "-c",
                'mount --bind "$0" /etc/machine-id && exec "$@"', self.machine_id()]
        self.process = Korvale(*args, prefix=bind + ([] if mgmt else NOBODY))

    def machine_id(self):
        return f"{DIR}/machine-id-{self.machine}"

    def records(self):
        """The "ble" records written so far, by advertiser."""
        got = {STATIC: [], OURS: [], STRANGER: []}
        try:
            with open(self.out) as f:
                for line in f:
                    if line.endswith("\n"):
                        r = json.loads(line)
                        if r["type"] == "ble" and r["mfg_hex"][:6] in MFG_HEX:
                            got[MFG_HEX[r["mfg_hex"][:6]]].append(r)
        except FileNotFoundError:
            pass
        return got

    def identity_name(self, address, kind):
        for key, identity in self.irks:
            if (kind == "random" and resolves(key, address)) or address == identity:
                return "irk:" + key.hex()
        return f"{address}\n{kind}"

    def expected_id(self, scanner, address, kind):
        name = self.identity_name(address, kind)
        if self.keyed:
            namespace = uuid.UUID(bytes=hmac.new(KEY, APPLICATION_ID, hashlib.sha256).digest()[:16])
        else:
            namespace, name = machine_namespace(self.machine_id()), f"{scanner}\n{name}"
        return str(uuid.uuid5(namespace, name)).upper()


def write(path, text, mode=0o600, owner=USER):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    os.chown(path, owner, owner)


def set_privacy(index, *how):
    """Privacy may change only while the controller is off."""
    btmgmt("--index", str(index), "power", "off")
    btmgmt("--index", str(index), "privacy", *how)
    btmgmt("--index", str(index), "power", "on")


def readvertise(index, flags=(), phase=0):
    """The advertiser's set removed and added again: under privacy, a new address. `phase`
    numbers the address in the private advertisers' data."""
    btmgmt("--index", str(index), "rm-adv", "1", check=False)
    add_adv(index, list(flags), DATA[index].format(phase))


def phase(record):
    """The number of the address a private advertiser's record was sent from."""
    return int(record["mfg_hex"][6:8], 16)


def export(c, who, *prefix):
    """korvale --export-irks, which prints and exits at once."""
    try:
        return sh(*prefix, KORVALE, "--export-irks", check=False, timeout=20)
    except subprocess.TimeoutExpired:
        c.check(False, f"export-irks as {who}: exits")
        return subprocess.CompletedProcess([], None, "", "")


def export_irks(c, identity):
    """korvale --export-irks over a fixture of bluetoothd's storage, beside what bluetoothd keeps
    there itself, under an adapter directory no controller here has (so bluetoothd never loads
    the key into the kernel, which would then resolve the addresses itself): root gets the
    device's line, nobody a refusal. Its output is one of the sensors' IRK files."""
    storage = "/var/lib/bluetooth/00:AA:01:01:00:0F"
    os.makedirs(f"{storage}/{identity}", exist_ok=True)
    os.makedirs(f"{storage}/00:1F:20:AA:BB:CC", exist_ok=True)
    os.chmod("/var/lib/bluetooth", 0o700)
    write(f"{storage}/settings", "[General]\nDiscoverable=false\n", owner=0)
    write(f"{storage}/{identity}/info",
          "[General]\nName=Pixel 8\nAddressType=public\nSupportedTechnologies=LE;\n\n"
          f"[IdentityResolvingKey]\nKey={IRK_BLUEZ.upper()}\n\n"
          "[LongTermKey]\nKey=00112233445566778899AABBCCDDEEFF\nAuthenticated=0\n", owner=0)
    write(f"{storage}/00:1F:20:AA:BB:CC/info",  # a BR/EDR mouse: a link key, no IRK
          "[General]\nName=Mouse\nSupportedTechnologies=BR/EDR;\n\n"
          "[LinkKey]\nKey=0F1E2D3C4B5A69788796A5B4C3D2E1F0\nType=4\nPINLength=0\n", owner=0)
    got = export(c, "root")
    c.equal((got.returncode, got.stdout, got.stderr), (0, f"{IRK_NAME} {identity} Pixel 8\n", ""),
            "export-irks as root: the paired device's line, MSB first")
    refused = export(c, "nobody", "setpriv", f"--reuid={USER}", f"--regid={USER}",
                     "--clear-groups")
    c.check(refused.returncode == 1 and refused.stdout == "" and refused.stderr.count("\n") == 1
            and refused.stderr.startswith("korvale: ") and "sudo" in refused.stderr,
            "export-irks unprivileged: exit 1, one line suggesting sudo", repr(refused))
    write(f"{DIR}/exported.irks", got.stdout)
    return f"{DIR}/exported.irks"


def main():
    c = Checks()
    start = time.monotonic()
    stack = Stack(controllers=4)
    scanner, static, identity = (stack.address(i) for i in (SCANNER, STATIC, OURS))
    mon = daemon("btmon", "-w", CAPTURE)
    set_privacy(OURS, "on", IRK_BLUEZ)
    set_privacy(STRANGER, "on", os.urandom(16).hex())
    print(f"set up in {time.monotonic() - start:.1f} s", flush=True)

    os.makedirs(DIR, mode=0o755, exist_ok=True)
    os.chown(DIR, USER, USER)  # the unprivileged sensors write their records here
    exported = export_irks(c, identity)
    write(f"{DIR}/fleet.key", f"  {KEY.hex().upper()}\n")
    for machine in (1, 2):
        write(f"{DIR}/machine-id-{machine}", os.urandom(16).hex() + "\n", mode=0o444, owner=0)
    other = os.urandom(16)  # another device of the fleet's, never heard here
    files = {
        "bluez": f"bluez:{IRK_BLUEZ} {identity} Pixel 8\n",
        "irk": f"# the fleet's devices\n\n{other.hex()} 거실 태그\nirk:{IRK.hex()} {identity} Pixel 8\n",
        "base64": f"{base64.b64encode(bytes.fromhex(IRK_BLUEZ)).decode()} {identity}\n",
        # BlueZ's order read as if it were the AES key: the trap.
        "wrong": f"irk:{IRK_BLUEZ}\n",
    }
    for name, text in files.items():
        write(f"{DIR}/{name}.irks", text)
    ours = [(IRK, identity)]
    sensors = [
        Sensor("1 keyed", 1, False, True, ours, f"{DIR}/bluez.irks"),
        Sensor("2 keyed", 2, False, True, ours + [(other, None)], f"{DIR}/irk.irks"),
        Sensor("1 keyed mgmt", 1, True, True, ours, f"{DIR}/base64.irks"),
        Sensor("2 keyed mgmt", 2, True, True, ours, exported),
        Sensor("1 plain", 1, False, False, []),
        Sensor("2 plain", 2, False, False, []),
        Sensor("1 wrong order", 1, False, True, [(bytes.fromhex(IRK_BLUEZ), None)],
               f"{DIR}/wrong.irks"),
        Sensor("2 irks unkeyed", 2, False, False, ours + [(other, None)], f"{DIR}/irk.irks"),
    ]

    def everyone(index, count):
        return all(len(s.records()[index]) >= count for s in sensors)

    def heard_static():
        readvertise(STATIC, ["-c"])
        return everyone(STATIC, 1)
    # Every sensor scanning: the static advertiser added again until each has a record of it.
    ready = wait_until(heard_static, 60, step=1)
    c.check(ready, "every sensor hears the static advertiser",
            repr({s.name: len(s.records()[STATIC]) for s in sensors}))
    print(f"sensors ready at {time.monotonic() - start:.1f} s", flush=True)
    for n in range(1, ROTATIONS + 2):
        readvertise(OURS, phase=n)
        readvertise(STRANGER, phase=n)
        c.check(wait_until(lambda: everyone(OURS, n) and everyone(STRANGER, n), 10),
                f"address {n}: every sensor hears both private advertisers",
                repr({s.name: [len(s.records()[i]) for i in (OURS, STRANGER)] for s in sensors}))
    set_privacy(OURS, "off")
    readvertise(OURS, ["-c"], phase=ROTATIONS + 2)
    c.check(wait_until(lambda: everyone(OURS, ROTATIONS + 2), 10),
            "every sensor hears the IRK advertiser at its identity address")
    time.sleep(1)  # reports still on their way
    for s in sensors:
        c.equal(s.process.stop(), "", f"{s.name}: nothing on standard error")
    mon.terminate()
    mon.wait(timeout=10)
    print(f"sensors done at {time.monotonic() - start:.1f} s", flush=True)

    check_addresses_and_ids(c, sensors, scanner, static, identity)
    c.finish()


def check_addresses_and_ids(c, sensors, scanner, static, identity):
    """The addresses against AES, then every sensor's ids against the ones worked out here."""
    told = random_addresses(CAPTURE)
    heard = {a for index, a, _, _ in read_btsnoop(CAPTURE)[0] if index == SCANNER}
    addresses = {
        STATIC: [(static, "public")],
        OURS: [(a, "random") for a in dict.fromkeys(told.get(OURS, [])) if a in heard]
        + [(identity, "public")],
        STRANGER: [(a, "random") for a in dict.fromkeys(told.get(STRANGER, [])) if a in heard],
    }
    print("addresses heard:", {NAMES[i]: [a for a, _ in v] for i, v in addresses.items()},
          flush=True)
    c.equal(ah(bytes.fromhex("ec0234a357c8ad05341010a60a397d9b"), bytes.fromhex("708194")).hex(),
            "0dfbaa", "this scenario's ah() meets Bluetooth's own test vector")
    c.check(static in heard and identity in heard, "hci0 heard both identity addresses")
    rpas = [a for a, _ in addresses[OURS][:-1]]
    c.check(len(rpas) >= 3, "hci0 heard the IRK advertiser at 3 or more addresses", repr(rpas))
    c.check(all(resolves(IRK, a) and not resolves(IRK[::-1], a) for a in rpas),
            "its addresses resolve under its IRK most significant byte first, not in BlueZ's order")
    strangers = [a for a, _ in addresses[STRANGER]]
    c.check(len(strangers) >= 3 and not any(resolves(IRK, a) for a in strangers),
            "hci0 heard the stranger at 3 or more addresses, none resolving under the IRK",
            repr(strangers))

    ids = {}
    for s in sensors:
        got = s.records()
        # Only the management events tell that the static advertiser is connectable.
        # Another sensor's discovery may already run when this one starts: a report the kernel
        # sent before this sensor's management socket opened reaches it only through the bus, so
        # bus records may come first, never after the socket's first.
        flags = [r["connectable"] for r in got[STATIC]]
        first = flags.index(True) if True in flags else len(flags)
        c.check(flags and (all(flags[first:]) if s.mgmt else not any(flags)),
                f"{s.name}: the records come from the {'management events' if s.mgmt else 'bus'}",
                repr(flags))
        for index, heard_at in addresses.items():
            want = {s.expected_id(scanner, a, kind) for a, kind in heard_at}
            ids[s.name, index] = {r["id"] for r in got[index]}
            what = f"{s.name}: {NAMES[index]}"
            c.equal(ids[s.name, index], want, f"{what}: its ids")
            # One id may stand for several addresses: each address still gave a record.
            c.check(len(got[index]) >= len(heard_at), f"{what}: a record per address at least",
                    f"{len(got[index])} records, {len(heard_at)} addresses")

    def same(a, b, index, what):
        c.check(ids[a, index] and ids[a, index] == ids[b, index], what,
                f"{ids[a, index]} against {ids[b, index]}")

    # Each address by its own records: every sensor heard each of them, the IRK advertiser under
    # one id throughout, the stranger under an id of each address's own.
    phases = range(1, ROTATIONS + 2)
    for s in sensors:
        got = s.records()
        by_phase = {}
        for index in (OURS, STRANGER):
            for r in got[index]:
                by_phase.setdefault((index, phase(r)), set()).add(r["id"])
        c.check(all((OURS, n) in by_phase for n in (*phases, ROTATIONS + 2))
                and all((STRANGER, n) in by_phase for n in phases),
                f"{s.name}: records from every address of both private advertisers",
                repr(sorted(by_phase)))
        if s.keyed and s.irks and s.name != "1 wrong order":
            c.equal(set().union(*(by_phase.get((OURS, n), set())
                                  for n in (*phases, ROTATIONS + 2))),
                    ids[s.name, OURS], f"{s.name}: IRK advertiser: the one id at every address")
            c.equal(len(ids[s.name, OURS]), 1, f"{s.name}: IRK advertiser: one id")
        stranger = [by_phase.get((STRANGER, n), set()) for n in phases]
        c.check(all(len(i) == 1 for i in stranger) and len(set().union(*stranger)) == len(phases),
                f"{s.name}: stranger: one id per address, a new one at each",
                repr(stranger))

    # The claims, each from the ids as they came out (the table above holds them to the model).
    same("1 keyed", "2 keyed", STATIC, "static: one id on both keyed sensors")
    c.equal(len(ids["1 keyed", STATIC]), 1, "static: one id")
    same("1 keyed", "2 keyed", OURS, "IRK advertiser: one id on both keyed sensors, from its "
         "IRK in BlueZ's order on one and most significant byte first on the other")
    c.equal(len(ids["1 keyed", OURS]), 1, "IRK advertiser: one id across all its addresses")
    same("1 keyed", "2 keyed", STRANGER, "stranger: the same ids on both keyed sensors")
    c.equal(len(ids["1 keyed", STRANGER]), len(addresses[STRANGER]), "stranger: an id per address")
    for machine in ("1", "2"):
        for index in NAMES:
            same(f"{machine} keyed", f"{machine} keyed mgmt", index,
                 f"sensor {machine}: {NAMES[index]}: the same ids from D-Bus and the management "
                 "events")
    c.check(ids["1 plain", STATIC] and ids["2 plain", STATIC]
            and not ids["1 plain", STATIC] & ids["2 plain", STATIC],
            "without a key the sensors disagree on the static advertiser")
    c.equal(len(ids["1 wrong order", OURS]), len(addresses[OURS]),
            "IRK in the wrong byte order: an id per address")


if __name__ == "__main__":
    main()

"""BLE advertisers against the real bluetoothd: every key of every "ble" record, unprivileged and
as root (through the kernel's management events; ble_mgmt.py counts those); a report without RSSI; an address that rotates a few hundred times, with korvale's
memory over it.

Five emulated advertisers, each on a controller of its own (hci1..hci5), heard by hci0:
an Apple Nearby (0x10) one, a Find My tracker (0x12: no flags, not connectable, so its address
rotates), a Samsung one with a name, one with service UUIDs, service data and TX power, and a
connectable one without any flags.
"""
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from guest import USER, Checks, Korvale, daemon, sh  # noqa: E402
from ble_stack import Stack, add_adv, btmgmt, expected_id, set_rssi, vm_kib  # noqa: E402
from _mgmt import read_btsnoop  # noqa: E402

KEYS = {"type", "id", "name", "vendor", "hint", "company_id", "mfg_hex", "services", "tx_power",
        "rssi", "connectable", "ts"}
UUID_TEXT = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
RSSI = -60
NO_RSSI_CAPTURE = "/realstack/ble_no_rssi.btsnoop"
FINDMY_AD = "1CFF4C00121910" + "".join(f"{0xA0 + i:02X}" for i in range(22))

# name: (controller, btmgmt add-adv flags, advertising data, what every record of it says)
ADVERTISERS = {
    "apple_nearby": (1, ["-c", "-g"], "0AFF4C001005031C1D2E3F", {
        "name": "", "vendor": "Apple", "hint": "iPhone/iPad/Watch", "company_id": "0x004C",
        "mfg_hex": "4C001005031C1D2E3F", "services": [], "tx_power": None}),
    "findmy": (2, [], FINDMY_AD, {
        "name": "", "vendor": "Apple", "hint": "FindMy/AirTag", "company_id": "0x004C",
        "mfg_hex": FINDMY_AD[4:28], "services": [], "tx_power": None}),
    "samsung": (3, ["-c", "-g"], "0D09" + "Galaxy Buds2".encode().hex().upper() + "06FF7500420401", {
        "name": "Galaxy Buds2", "vendor": "Samsung", "hint": "갤럭시/워치/버즈",
        "company_id": "0x0075", "mfg_hex": "7500420401", "services": [], "tx_power": None}),
    "heart_rate": (4, ["-c", "-g"], "05030D180F18" + "04160D185A" + "020AF4", {
        "name": "", "vendor": "기타 BLE", "hint": "", "company_id": "", "mfg_hex": "",
        "services": ["180D", "180F"], "tx_power": -12}),
    "flagless": (5, ["-c"], "05FF3412ABCD", {
        "name": "", "vendor": "BLE", "hint": "0x1234", "company_id": "0x1234",
        "mfg_hex": "3412ABCD", "services": [], "tx_power": None}),
}


def which(record):
    """The advertiser a record is of, by what it alone advertises."""
    for name, (_, _, _, want) in ADVERTISERS.items():
        if all(record.get(k) == want[k] for k in ("mfg_hex", "name", "services")):
            return name
    return None


def add(name):
    """Its advertising set on its controller."""
    index, flags, data, _ = ADVERTISERS[name]
    add_adv(index, flags, data)


def device_paths():
    out = sh("busctl", "tree", "--list", "org.bluez", check=False).stdout
    return re.findall(r"^/org/bluez/hci0/dev_\S+$", out, re.M)


def device_property(path, name):
    """A Device1 property as bluetoothd holds it now (busctl's text), or None."""
    out = sh("busctl", "get-property", "org.bluez", path, "org.bluez.Device1", name,
             check=False).stdout.split(None, 1)
    return out[1].strip().strip('"') if len(out) == 2 else None


def addresses_heard():
    """Every address hci0 has heard, from bluetoothd's log: its devices come and go."""
    with open("/realstack/bluetoothd.log", errors="replace") as f:
        return set(re.findall(r"device_found_callback\(\) hci0 addr (\S+),", f.read()))


def check_records(c, records, who, scanner, addresses, since):
    random = {expected_id(scanner, a, "random") for a in addresses_heard()}
    seen = {}
    for r in records:
        if r["type"] != "ble":
            continue
        name = which(r)
        if not c.check(name is not None, f"{who}: a record of a known advertiser", repr(r)):
            continue
        seen.setdefault(name, []).append(r)
    for name, (index, flags, data, want) in ADVERTISERS.items():
        got = seen.get(name, [])
        if not c.check(got, f"{who}: {name} gives records"):
            continue
        for r in got:
            c.equal(set(r), KEYS, f"{who}: {name}: the twelve keys")
            c.equal({k: r[k] for k in want}, want, f"{who}: {name}: advertised values")
            # As root the kernel's management events tell; bluetoothd does not tell a client.
            connectable = who == "root" and "-c" in flags
            c.equal((r["type"], r["rssi"], r["connectable"]), ("ble", RSSI, connectable),
                    f"{who}: {name}: type, rssi, connectable")
            c.check(isinstance(r["ts"], float) and since <= r["ts"] <= time.time() + 1,
                    f"{who}: {name}: ts", repr(r["ts"]))
            c.check(UUID_TEXT.match(r["id"]), f"{who}: {name}: id is UUID text", r["id"])
            # The name-based UUID of the adapter's address, the device's and its type.
            if "-c" in flags:
                c.equal(r["id"], expected_id(scanner, addresses[index], "public"),
                        f"{who}: {name}: id of a connectable advertiser's public address")
            else:
                c.check(r["id"] in random, f"{who}: {name}: id of a random address heard",
                        r["id"])
    return seen


ROTATIONS = 300


def rotate(c, stack, scanner, start):
    """The tracker's address rotates ROTATIONS times (each add-adv of a non-connectable instance
    takes a new random address): every address is a new device, which arrives only through
    InterfacesAdded, and gets a record with an id of its own; bluetoothd drops the devices again
    after TEMPORARY_TIMEOUT, and korvale's memory stays flat."""
    index, flags, data, _ = ADVERTISERS["findmy"]
    with Korvale("--out", "/tmp/rotating.jsonl") as k:
        k.process.stdout.close()
        samples = []
        for n in range(ROTATIONS):
            btmgmt("--index", str(index), "add-adv", *flags, "-d", data, "1")
            if n % 50 == 0:
                samples.append((n, *vm_kib(k.process.pid)))
        time.sleep(8)  # the last reports come in, the last devices go
        samples.append((ROTATIONS, *vm_kib(k.process.pid)))
        k.process.terminate()
        k.process.wait(timeout=10)
    print("rotations, VmRSS KiB, VmHWM KiB:", samples, flush=True)
    with open("/tmp/rotating.jsonl") as f:
        records = [json.loads(line) for line in f]
    mine = [r for r in records if r["type"] == "ble" and which(r) == "findmy"]
    ids = {r["id"] for r in mine}
    left = [p for p in device_paths() if device_property(p, "AddressType") == "random"]
    print(f"{len(ids)} ids in {len(mine)} records; {len(left)} random-address devices left; "
          f"done at {time.monotonic() - start:.1f} s", flush=True)
    c.check(len(ids) >= ROTATIONS * 0.9, "a new id per rotated address",
            f"{len(ids)} ids for {ROTATIONS} rotations")
    c.check(all(UUID_TEXT.match(i) for i in ids), "ids are UUID text")
    c.check(len(left) < ROTATIONS / 4, "bluetoothd drops the rotated devices again",
            f"{len(left)} left")
    # Live devices are few at any time; a cache that kept every device would grow with the run.
    warm = samples[1][1]
    c.check(samples[-1][1] - warm <= 512, "memory stays flat over the rotations",
            f"VmRSS {warm} KiB after 50 rotations, {samples[-1][1]} KiB at the end")


def set_up():
    """The six controllers, hci0 scanning and one advertiser on each of the others: (stack, the
    controllers' addresses by index, the scanner's address)."""
    start = time.monotonic()
    stack = Stack(controllers=6, rssi=RSSI)
    addresses = {i: stack.address(i) for i in range(6)}
    for name in ADVERTISERS:
        add(name)
    print(f"set up in {time.monotonic() - start:.1f} s", flush=True)
    return stack, addresses, addresses[0]


def main():
    c = Checks()
    start = time.monotonic()
    stack, addresses, scanner = set_up()

    # Unprivileged first, then as root: every advertiser, every key.
    for who, user in (("unprivileged", USER), ("root", None)):
        since = time.time()
        with Korvale(user=user) as k:
            def all_heard():
                return {which(r) for r in k.records if r["type"] == "ble"} >= set(ADVERTISERS)
            k.wait_for(lambda r: all_heard(), 60)
            check_records(c, k.records, who, scanner, addresses, since)
        print(f"{who} done at {time.monotonic() - start:.1f} s", flush=True)

    # A report without RSSI (127): the controller sends it, and the kernel drops it under our
    # filter's RSSI threshold before bluetoothd sees it; the signal window would turn it away
    # anyway, so no record either way.
    mon = daemon("btmon", "-w", NO_RSSI_CAPTURE)
    time.sleep(0.5)
    with Korvale(user=USER) as k:
        k.wait_for(lambda r: r["type"] == "ble", 30)
        log = "/realstack/bluetoothd.log"
        mark = os.path.getsize(log)
        set_rssi(127)
        k.drain(4)  # reports already on their way
        quiet = k.drain(12)
        with open(log, errors="replace") as f:
            f.seek(mark)
            found = re.findall(r"device_found_callback\(\) hci0 addr \S+, rssi (-?\d+)", f.read())
        c.equal([r for r in quiet if r["type"] == "ble"], [], "no record for RSSI 127")
        set_rssi(RSSI)
        c.check(k.wait_for(lambda r: r["type"] == "ble", 30), "records again with an RSSI")
    mon.terminate()
    mon.wait(timeout=10)
    reports, events, _ = read_btsnoop(NO_RSSI_CAPTURE)
    c.check(any(index == 0 and rssi == 127 for index, _, _, rssi in reports),
            "hci0 got advertising reports without RSSI (127)")
    c.equal([e for e in events if e[1] == 0 and e[3] == 127], [],
            "the kernel gives no Device Found without RSSI under the filter's threshold")
    c.check("127" not in found, "bluetoothd is given no report without RSSI", repr(found))
    print(f"no-RSSI done at {time.monotonic() - start:.1f} s", flush=True)

    rotate(c, stack, scanner, start)
    c.finish()


if __name__ == "__main__":
    main()

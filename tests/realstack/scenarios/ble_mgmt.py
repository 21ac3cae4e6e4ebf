"""The kernel's management events against the real kernel, bluetoothd and btmon: korvale with
CAP_NET_ADMIN (root, or an ordinary user keeping only that capability) takes every advertising
report from its own control-channel socket, with the real connectable flag; without it (nobody,
or root in a user namespace, whose capability the kernel does not trust) it is today's D-Bus path.

The advertisers are ble.py's: four connectable ones (one without flags) and a non-connectable
Find My tracker. btmon records the monitor channel meanwhile: the HCI advertising reports hci0
got, and the Device Found events each management socket was given.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from guest import USER, Checks, Korvale, daemon, wait_until  # noqa: E402
from ble_stack import btmgmt, expected_id  # noqa: E402
from _mgmt import merged_events, read_btsnoop  # noqa: E402
import ble  # noqa: E402
import ble_states  # noqa: E402

RSSI = ble.RSSI
CAPTURE = "/realstack/ble_mgmt.btsnoop"
NET_ADMIN_ONLY = ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
                  "--inh-caps=-all,+net_admin", "--ambient-caps=-all,+net_admin",
                  "--bounding-set=-all,+net_admin", "--"]
NOBODY = ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "--inh-caps=-all",
          "--bounding-set=-all", "--"]
USER_NAMESPACE = ["unshare", "--user", "--map-root-user", "--"]
ROUNDS = 4


def all_heard(k):
    return {ble.which(r) for r in k.records if r["type"] == "ble"} >= set(ble.ADVERTISERS)


def check_mode(c, k, who, trusted, scanner, addresses, ids):
    """Every advertiser heard, connectable as the kernel says (or false without the socket), ids
    as the bus path gives them."""
    c.check(k.wait_for(lambda r: all_heard(k), 60) is not None, f"{who}: every advertiser heard")

    def random_ids_heard():
        return {expected_id(scanner, a, "random") for a in ble.addresses_heard()}
    # The kernel gives korvale a report before bluetoothd has logged it: waited for.
    random_ids = {r["id"] for r in k.records if r["type"] == "ble" and ble.which(r) == "findmy"}
    wait_until(lambda: random_ids <= random_ids_heard(), 10)
    heard = random_ids_heard()
    for r in k.records:
        name = ble.which(r) if r["type"] == "ble" else None
        if name is None:
            continue
        index, flags, _, want = ble.ADVERTISERS[name]
        connectable = trusted and "-c" in flags
        c.equal({k_: r[k_] for k_ in want}, want, f"{who}: {name}: advertised values")
        c.equal((r["rssi"], r["connectable"]), (RSSI, connectable), f"{who}: {name}: rssi, connectable")
        if "-c" in flags:
            c.equal(r["id"], expected_id(scanner, addresses[index], "public"), f"{who}: {name}: id")
        else:
            c.check(r["id"] in heard, f"{who}: {name}: id of a random address heard", r["id"])
        ids.setdefault(name, set()).add(r["id"])


def count_reports(c, stack, scanner, addresses):
    """Records against what btmon saw: the advertisers are added again ROUNDS times (each time
    btvirt reports them anew), then withdrawn so that nothing is in flight when korvale stops."""
    mon = daemon("btmon", "-w", CAPTURE)
    time.sleep(0.5)
    since = time.time()
    with Korvale("--out", "/tmp/mgmt.jsonl") as k:
        k.process.stdout.close()
        time.sleep(3)
        for _ in range(ROUNDS):
            for name in ble.ADVERTISERS:
                ble.add(name)
            time.sleep(1)
        for index, _, _, _ in ble.ADVERTISERS.values():
            btmgmt("--index", str(index), "rm-adv", "1", check=False)
        time.sleep(3)
        k.process.terminate()
        k.process.wait(timeout=10)
    mon.terminate()
    mon.wait(timeout=10)
    with open("/tmp/mgmt.jsonl") as f:
        records = [r for r in map(json.loads, f) if r["type"] == "ble"]
    reports, found, sockets = read_btsnoop(CAPTURE)
    ours = {cookie for cookie, (comm, _, _) in sockets.items() if comm.startswith("korvale")}
    c.check(len(ours) >= 1, "btmon saw korvale's management socket", repr(sockets))
    mine = {addresses[i] for i, _, _, _ in ble.ADVERTISERS.values() if i != 2}
    hci0 = [(a, pdu, rssi) for index, a, pdu, rssi in reports if index == 0]
    given = [f for f in found if f[0] in ours and f[1] == 0 and -120 <= f[3] <= 0]
    # The kernel hands each Device Found to every trusted socket in turn, so while korvale's was
    # open bluetoothd's got the same events. (How the kernel merges reports into events also
    # depends on timing, so the count of merged reports is only shown.)
    expected = merged_events(hci0)
    opened = min(sockets[cookie][1] for cookie in ours)
    closed = max(sockets[cookie][2] or float("inf") for cookie in ours)
    bluetoothd = {cookie for cookie, (comm, _, _) in sockets.items() if comm == "bluetoothd"}
    theirs = [f for f in found if f[0] in bluetoothd and f[1] == 0 and -120 <= f[3] <= 0
              and opened < f[5] < closed]
    others = {f[0] for f in found if f[0] not in ours and f[1] == 0}
    per_report = len(records) / len(hci0) if hci0 else 0.0
    print(f"btmon: {len(hci0)} advertising reports on hci0 "
          f"({sum(1 for r in hci0 if r[1] == 'SCAN_RSP')} scan responses), "
          f"{expected} Device Found by the kernel's merging, given to {len(others)} other sockets "
          f"(bluetoothd's, btmgmt's), {len(theirs)} to bluetoothd while korvale's was open, "
          f"{len(given)} to korvale; {len(records)} records "
          f"({per_report:.2f} per report, {len(records) / max(1, expected):.2f} per merged report)",
          flush=True)
    c.check(len(hci0) >= ROUNDS * len(ble.ADVERTISERS), "btvirt reported each round",
            f"{len(hci0)} reports")
    c.check(len(bluetoothd) == 1 and theirs, "btmon saw bluetoothd's socket given events",
            repr(sockets))
    c.equal(len(given), len(theirs), "korvale's socket got every Device Found bluetoothd got")
    c.equal(len(records), len(given), "one record per Device Found: records per report 1.0")
    c.check({r["connectable"] for r in records if r["mfg_hex"] == ble.ADVERTISERS["findmy"][3]["mfg_hex"]} == {False}
            and all(r["connectable"] for r in records if ble.which(r) in ("apple_nearby", "flagless")),
            "connectable per advertiser over the whole count")
    c.check(all(f[2] in mine or f[4] & 0x04 for f in given), "reports only of our advertisers")
    c.check(all(since <= r["ts"] <= time.time() for r in records), "ts within the run")


def power_and_restart(c, stack):
    """Adapter power off and on, and bluetoothd restarted, with the capability: the states from
    bluetoothd as before, and records again from the management socket (connectable true)."""
    with Korvale() as k:
        ble_states.states_then_record(c, k, "mgmt: start", ["powered_on"])
        btmgmt("--index", "0", "power", "off")
        off = k.wait_for(lambda r: r["type"] == "ble_state", 30)
        c.equal(off and off["state"], "powered_off", "mgmt: power off: powered_off")
        btmgmt("--index", "0", "power", "on")
        ble_states.states_then_record(c, k, "mgmt: power on", ["powered_on"])
        c.check(k.records[-1]["connectable"] is True, "mgmt: power on: from the kernel's events",
                repr(k.records[-1]))
        stack.stop_bluetoothd()
        stack.start_bluetoothd()
        ble_states.advertise()
        gone = ["powered_off", "unsupported", "resetting"]
        ble_states.states_then_record(c, k, "mgmt: bluetoothd restarted",
                                      *ble_states.restarted(gone))
        c.check(k.records[-1]["connectable"] is True, "mgmt: after the restart: from the kernel",
                repr(k.records[-1]))


def main():
    c = Checks()
    start = time.monotonic()
    stack, addresses, scanner = ble.set_up()

    ids = {}
    for who, prefix, trusted in (("root", [], True), ("cap_net_admin only", NET_ADMIN_ONLY, True),
                                 ("nobody", NOBODY, False),
                                 ("root in a user namespace", USER_NAMESPACE, False)):
        mode_ids = {}
        with Korvale(prefix=prefix) as k:
            check_mode(c, k, who, trusted, scanner, addresses, mode_ids)
        for name, got in mode_ids.items():
            ids.setdefault(name, {})[who] = got
        print(f"{who} done at {time.monotonic() - start:.1f} s", flush=True)
    for name, by_mode in ids.items():
        if "-c" in ble.ADVERTISERS[name][1]:
            c.equal(len(set().union(*by_mode.values())), 1, f"{name}: one id in every mode")

    count_reports(c, stack, scanner, addresses)
    print(f"count done at {time.monotonic() - start:.1f} s", flush=True)
    for name in ble.ADVERTISERS:
        ble.add(name)
    power_and_restart(c, stack)
    print(f"states done at {time.monotonic() - start:.1f} s", flush=True)
    c.finish()


if __name__ == "__main__":
    main()

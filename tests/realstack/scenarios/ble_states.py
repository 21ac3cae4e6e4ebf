"""The adapter's states against the real bluetoothd, unprivileged: powered off and on again with
btmgmt, rfkill block and unblock, bluetoothd stopped and started again; after each, records again.

States, as the central maps them: Powered false is powered_off, true powered_on; bluetoothd
gone after having been there is resetting; an org.bluez without adapters is unsupported.
"""
import glob
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from guest import USER, Checks, Korvale, sh, wait_until  # noqa: E402
from ble_stack import Stack, btmgmt  # noqa: E402

APPLE_NEARBY = "0AFF4C001005031C1D2E3F"


def restarted(gone):
    """The states korvale may report as bluetoothd comes back, after `gone`: the new one registers
    its adapter powered off and then powers it on, but on a slow machine it may have powered it on
    before korvale has read it, and then korvale never sees it off."""
    return [gone + back for back in (["powered_off", "powered_on"],
                                     ["unsupported", "powered_off", "powered_on"],
                                     ["powered_on"], ["unsupported", "powered_on"])]


def states_then_record(c, k, what, *wants):
    """The ble_state records up to the next "ble" record are one of `wants`, ending powered_on."""
    got = []
    record = None
    while record is None:
        r = k.wait_for(lambda r: r["type"] in ("ble_state", "ble"), 60)
        if r is None:
            break
        if r["type"] == "ble_state":
            got.append(r["state"])
        elif got and got[-1] == "powered_on":
            record = r
    c.check(got in wants, f"{what}: states", f"got {got!r}, want one of {wants!r}")
    c.check(record is not None and record["hint"] == "iPhone/iPad/Watch",
            f"{what}: records again", repr(record))


def advertise():
    """The advertiser on hci1, once it is powered: bluetoothd's stop powers it off too, and
    what it advertised is not sure to come back."""
    def added():
        if "current settings: powered" not in btmgmt("--index", "1", "info"):
            return False
        btmgmt("--index", "1", "rm-adv", "1", check=False)
        return "Instance added" in btmgmt("--index", "1", "add-adv", "-c", "-g", "-d",
                                          APPLE_NEARBY, "1", check=False)
    if not wait_until(added, 30, step=1):
        raise RuntimeError("hci1 does not advertise")


def rfkill_of(hci):
    """The rfkill index of a controller."""
    for name in glob.glob("/sys/class/rfkill/rfkill*/name"):
        with open(name) as f:
            if f.read().strip() == hci:
                return os.path.basename(os.path.dirname(name))[len("rfkill"):]
    raise RuntimeError(f"no rfkill switch for {hci}")


def main():
    c = Checks()
    stack = Stack(controllers=2)
    advertise()
    with Korvale(user=USER) as k:
        states_then_record(c, k, "start", ["powered_on"])

        # bluetoothd sends a changed property at its next idle moment with the value it has then,
        # so an off at once followed by an on may reach the bus as no change at all: the off is
        # waited for first.
        btmgmt("--index", "0", "power", "off")
        off = k.wait_for(lambda r: r["type"] == "ble_state", 30)
        c.equal(off and off["state"], "powered_off", "btmgmt power off: powered_off")
        btmgmt("--index", "0", "power", "on")
        states_then_record(c, k, "btmgmt power on", ["powered_on"])

        # hci0's switch alone: btvirt's advertiser cannot enable advertising again after a block.
        sh("rfkill", "block", rfkill_of("hci0"))
        blocked = k.wait_for(lambda r: r["type"] == "ble_state", 30)
        c.equal(blocked and blocked["state"], "powered_off", "rfkill block: powered_off")
        sh("rfkill", "unblock", rfkill_of("hci0"))
        states_then_record(c, k, "rfkill unblock", ["powered_on"])

        # bluetoothd powers its adapters off and withdraws them as it stops, then leaves the bus.
        # The new one may own its name before it has registered the adapter: no adapter yet is
        # unsupported.
        stack.stop_bluetoothd()
        stack.start_bluetoothd()
        advertise()
        gone = ["powered_off", "unsupported", "resetting"]
        states_then_record(c, k, "bluetoothd stopped, started", *restarted(gone))
    c.finish()


if __name__ == "__main__":
    main()

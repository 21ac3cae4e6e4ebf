"""Location against the real GeoClue, D-Bus activated as user geoclue through the bus's setuid
launch helper, with its demo agent run as korvale's own ordinary user (nobody).

GeoClue 2.6 answers GetClient only once an agent of the caller's user has registered, and puts
no application outside a sandbox to that agent: such an application is granted, unless its
section in geoclue.conf says allowed=false. So the demo agent never shows its question here; it
only has to be there. GeoClue has no location source in the guest (no network, no modem), so
every source is disabled: the permission is all we look at.

Each case runs a fresh korvale, and GeoClue is stopped first so that the bus starts it again
with that case's configuration.
"""
import signal

from guest import *

AGENT = "/usr/libexec/geoclue-2.0/demos/agent"
SERVICE = "/usr/share/dbus-1/system-services/org.freedesktop.GeoClue2.service"
USER_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LANG": "C.UTF-8",
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/dbus/system_bus_socket"}

# Every source off: none can work here, and the permission does not depend on them.
BASE_CONF = """[agent]
whitelist=geoclue-demo-agent
[network-nmea]
enable=false
[3g]
enable=false
[cdma]
enable=false
[modem-gps]
enable=false
[wifi]
enable=false
[compass]
enable=false
"""


def section(allowed):
    return f"[korvale]\nallowed={'true' if allowed else 'false'}\nsystem=false\nusers=\n"


def geoclue_pids():
    return [int(p) for p in sh("pgrep", "-x", "geoclue", check=False).stdout.split()]


def stop_geoclue():
    for pid in geoclue_pids():
        os.kill(pid, signal.SIGTERM)
    return wait_until(lambda: not geoclue_pids(), 10)


def configure(extra=""):
    """GeoClue reads its configuration when it starts: the next activation takes this one."""
    stop_geoclue()
    with open("/etc/geoclue/geoclue.conf", "w") as f:
        f.write(BASE_CONF + extra)


def start_agent():
    """The demo agent of user nobody; it registers whenever GeoClue appears on the bus."""
    return daemon("setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "--", AGENT,
                  log="loc-agent.log", env=USER_ENV)


def stop(process):
    process.terminate()
    process.wait(10)


def states(k):
    return [r["state"] for r in k.records if r["type"] == "loc_state"]


def states_until(k, count, timeout):
    """The states read so far, reading on until there are `count` or `timeout` has passed."""
    deadline = time.monotonic() + timeout
    while len(states(k)) < count and k.read(max(0.0, deadline - time.monotonic())) is not None:
        pass
    return states(k)


c = Checks()
started = time.monotonic()
start_system_bus()

# No [korvale] section, the agent running: granted, by Start's answer and by Active.
configure()
agent = start_agent()
with Korvale(user=USER) as k:
    c.equal(states_until(k, 3, 30), ["not_determined", "authorized", "authorized"],
            "agent running: authorized")
    c.equal(sh("ps", "-o", "user=", "-C", "geoclue", check=False).stdout.split(), ["geoclue"],
            "GeoClue started by the bus, as user geoclue")
    # GeoClue stopped mid-run: korvale asks again, the bus starts it again, the agent registers
    # with the new instance, and the permission comes back.
    stop_geoclue()
    c.equal(states_until(k, 6, 30)[3:], ["not_determined", "authorized", "authorized"],
            "GeoClue stopped mid-run and started again")
    c.check(bool(geoclue_pids()), "GeoClue running again")

# allowed=false: refused whatever the agent says.
configure(section(False))
with Korvale(user=USER) as k:
    c.equal(states_until(k, 2, 30), ["not_determined", "denied"], "allowed=false: denied")
    k.drain(2)
    c.equal(states(k), ["not_determined", "denied"], "allowed=false: nothing after denied")
stop(agent)

# allowed=true without any agent: GeoClue holds GetClient, so not_determined, and the other
# producers go on (a Wi-Fi error every 4 s: there is no interface here). An agent coming late
# releases GetClient on the same run.
configure(section(True))
with Korvale(user=USER) as k:
    k.drain(9)
    c.equal(states(k), ["not_determined"], "no agent: not_determined, even with allowed=true")
    c.check(any(r["type"] == "ready" for r in k.records), "no agent: ready")
    c.check(sum(r["type"] == "wifi_error" for r in k.records) >= 2, "no agent: Wi-Fi goes on",
            str(k.records))
    agent = start_agent()
    c.equal(states_until(k, 3, 30), ["not_determined", "authorized", "authorized"],
            "no agent: an agent coming late gives authorized")
    stop(agent)

    # GeoClue stopped mid-run, and the bus can no longer start it.
    os.rename(SERVICE, SERVICE + ".off")
    sh("busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
       "org.freedesktop.DBus", "ReloadConfig")
    stop_geoclue()
    c.equal(states_until(k, 5, 15)[3:], ["not_determined", "restricted"],
            "GeoClue stopped mid-run, not activatable: restricted")
    k.drain(2)
    c.equal(len(states(k)), 5, "nothing after restricted")

# No GeoClue on the bus at all: restricted at once.
with Korvale(user=USER) as k:
    c.equal(states_until(k, 2, 15), ["not_determined", "restricted"], "no GeoClue: restricted")
    c.equal(k.stop(), "", "nothing on standard error")

print(f"location: {time.monotonic() - started:.1f} s in the guest", flush=True)
c.finish()

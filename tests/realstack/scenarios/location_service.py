"""The sensor's service as the README sets it up, under the real systemd: the Debian package's
files installed and its postinst run, the broker and the login configured,
then `systemctl enable --now korvale-mqtt.service`. korvale runs as that user, holding
CAP_NET_ADMIN through the unit alone, with GeoClue's demo agent run as the same user by
korvale-geoclue-agent.service; its records reach a real mosquitto through the FIFO and
korvale-mqtt, which logs in with the credential systemd hands it.

What is checked: loc_state reaches authorized (GeoClue 2.6 activated through systemd, as user
geoclue); each process holds exactly the capabilities its unit gives (korvale: CAP_NET_ADMIN,
ambient; the relay and the agent: none) and korvale uses its capability (it triggers Wi-Fi scans
of a mac80211_hwsim radio); korvale killed and started again by systemd leaves the relay running
and its new records flowing through the FIFO; stopping the relay stops korvale; and without the
agent, a [korvale] section with system=true does
not stand in for it: loc_state stays not_determined.

systemd runs in a PID namespace of its own (PID 1 there), with the guest's mounts shared so that
its credential mounts reach the services' namespaces.
"""
import glob
import json
import select

from guest import *

SENSOR = "realstack"
LOGIN = ("sensor", "Ok9-not-a-real-secret")
GEOCLUE_CONF = "/etc/geoclue/geoclue.conf"
CAP_NET_ADMIN = 1 << 12


def install_package():
    """The build's package unpacked, then its postinst run as dpkg would run it (the guest's
    /var, and so dpkg's database, is empty)."""
    package = glob.glob("/realstack/package/korvale_*.deb")[0]
    sh("dpkg-deb", "-x", package, "/")
    sh("dpkg-deb", "-e", package, "/tmp/control")
    sh("/tmp/control/postinst", "configure")


def configure():
    """The user's set-up: the broker in /etc/default/korvale-mqtt, the login in mqtt.conf (kept
    0600), and GeoClue with every location source off (none can work in the guest)."""
    with open("/etc/default/korvale-mqtt", "a") as f:
        f.write(f"KORVALE_MQTT_ARGS=--broker mqtt://localhost --sensor {SENSOR}\n")
    with open("/etc/korvale/mqtt.conf", "a") as f:
        f.write(f"username = {LOGIN[0]}\npassword = {LOGIN[1]}\n")
    with open(GEOCLUE_CONF) as f:
        shipped = f.read()
    with open(GEOCLUE_CONF, "w") as f:
        f.write(shipped.replace("enable=true", "enable=false"))
    return shipped.replace("enable=true", "enable=false")


def start_broker():
    sh("mosquitto_passwd", "-b", "-c", "/tmp/mosquitto.passwd", *LOGIN)
    with open("/tmp/mosquitto.conf", "w") as f:
        f.write("listener 1883 127.0.0.1\nallow_anonymous false\n"
                "password_file /tmp/mosquitto.passwd\n")
    return daemon("mosquitto", "-c", "/tmp/mosquitto.conf", log="mosquitto.log")


class Systemd:
    """systemd as PID 1 of a PID namespace, and commands run inside it."""

    def __init__(self):
        self.process = daemon("unshare", "--pid", "--fork", "--mount-proc", "--propagation",
                              "shared", "/lib/systemd/systemd", "--unit=basic.target",
                              log="systemd.log")
        # The child that unshare forked into the new namespace.
        self.pid = wait_until(lambda: sh("pgrep", "-x", "-P", str(self.process.pid), "systemd",
                                         check=False).stdout.split(), 20)[0]
        state = wait_until(lambda: self.run("systemctl", "is-system-running").stdout.strip()
                           in ("running", "degraded"), 90)
        if not state:
            raise RuntimeError("systemd did not come up: "
                               + self.run("systemctl", "is-system-running").stdout)

    def run(self, *cmd):
        return sh("nsenter", "-t", str(self.pid), "-a", *cmd, check=False)

    def main_pid(self, unit):
        return int(self.run("systemctl", "show", "-p", "MainPID", "--value", unit).stdout or 0)

    def status(self, pid):
        """The Uid and Cap* lines of /proc/PID/status (PID as systemd sees it), as {name: first
        value}."""
        fields = {}
        for line in self.run("cat", f"/proc/{pid}/status").stdout.splitlines():
            key, _, value = line.partition(":")
            if key == "Uid" or key.startswith("Cap"):
                fields[key] = int(value.split()[0], 16 if key.startswith("Cap") else 10)
        return fields


class Topic:
    """The records korvale-mqtt publishes for this sensor, read from the broker."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-u", LOGIN[0], "-P", LOGIN[1], "-v",
             "-t", f"korvale/{SENSOR}/+"], stdout=subprocess.PIPE, text=True)
        self.records = []

    def read_until(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if select.select([self.process.stdout], [], [], 0.5)[0]:
                topic, _, payload = self.process.stdout.readline().partition(" ")
                if topic.endswith(("/status", "/stats")):
                    continue
                record = json.loads(payload)
                self.records.append(record)
                if predicate(record):
                    return record
        return None

    def states(self, since):
        return [r["state"] for r in self.records if r["type"] == "loc_state" and r["ts"] > since]

    def close(self):
        self.process.kill()
        self.process.wait()


def scans_started(timeout):
    """Whether nl80211 reports a scan started within `timeout` seconds; only korvale scans
    here."""
    watcher = subprocess.Popen(["iw", "event"], stdout=subprocess.PIPE, text=True)
    deadline, seen = time.monotonic() + timeout, False
    while not seen and time.monotonic() < deadline:
        if select.select([watcher.stdout], [], [], 0.5)[0]:
            seen = "scan started" in watcher.stdout.readline()
    watcher.kill()
    watcher.wait()
    return seen


c = Checks()
started = time.monotonic()
install_package()
geoclue_conf = configure()
broker = start_broker()
# A Wi-Fi radio, up, for korvale's own scans; nothing else in the guest ever scans.
sh("modprobe", "mac80211_hwsim", "radios=1")
station = wait_until(lambda: [os.path.basename(p) for p in glob.glob("/sys/class/net/wlan*")], 10)
sh("ip", "link", "set", station[0], "up")

system = Systemd()
enable = system.run("systemctl", "enable", "--now", "korvale-mqtt.service")
c.equal(enable.returncode, 0, "systemctl enable --now korvale-mqtt.service: " + enable.stderr)
topic = Topic()
since = time.time() - 60
c.check(topic.read_until(lambda r: r.get("state") == "authorized", 60) is not None,
        "loc_state authorized through the service", str(topic.states(since)))

korvale_uid = int(sh("id", "-u", "korvale").stdout)
processes = {unit: system.main_pid(unit) for unit in
             ("korvale.service", "korvale-mqtt.service", "korvale-geoclue-agent.service")}
c.check(all(processes.values()), "all three services running", str(processes))
if all(processes.values()):
    korvale = system.status(processes["korvale.service"])
    relay = system.status(processes["korvale-mqtt.service"])
    agent = system.status(processes["korvale-geoclue-agent.service"])
    c.equal(korvale, {"Uid": korvale_uid, "CapInh": CAP_NET_ADMIN, "CapPrm": CAP_NET_ADMIN,
                      "CapEff": CAP_NET_ADMIN, "CapBnd": CAP_NET_ADMIN, "CapAmb": CAP_NET_ADMIN},
            "korvale: its user, CAP_NET_ADMIN alone")
    c.check(relay["Uid"] not in (0, korvale_uid), "korvale-mqtt: a user of its own", str(relay))
    c.equal([relay[k] for k in ("CapEff", "CapBnd", "CapAmb")], [0, 0, 0],
            "korvale-mqtt: no capability")
    c.equal([agent["Uid"], agent["CapEff"], agent["CapBnd"]], [korvale_uid, 0, 0],
            "agent: korvale's user, no capability")
c.check(scans_started(30), "korvale triggers Wi-Fi scans under the unit")

# korvale killed: systemd starts it again after RestartSec, the relay runs on, and the new run's
# records arrive through the same FIFO.
system.run("systemctl", "kill", "--signal=KILL", "korvale.service")
killed = time.time()
c.check(wait_until(lambda: system.main_pid("korvale.service") not in
                   (0, processes["korvale.service"]), 30), "korvale started again")
c.equal(system.main_pid("korvale-mqtt.service"), processes["korvale-mqtt.service"],
        "the relay untouched by korvale's restart")
c.check(topic.read_until(lambda r: r["type"] == "ready" and r["ts"] > killed, 30) is not None,
        "the new run's records arrive")
# Stopping the relay stops the sensor, and it stays stopped.
system.run("systemctl", "stop", "korvale-mqtt.service")
time.sleep(3)
c.equal(system.run("systemctl", "is-active", "korvale.service", "korvale-stream.socket")
        .stdout.split(), ["inactive", "inactive"], "korvale and its FIFO stopped with the relay")
system.run("systemctl", "start", "korvale-mqtt.service")

# No agent: even a [korvale] section with system=true leaves GeoClue waiting for one.
system.run("systemctl", "stop", "korvale.service", "korvale-geoclue-agent.service",
           "geoclue.service")
system.run("systemctl", "mask", "korvale-geoclue-agent.service")
with open(GEOCLUE_CONF, "w") as f:
    f.write(geoclue_conf + "[korvale]\nallowed=true\nsystem=true\nusers=\n")
restarted = time.time()
system.run("systemctl", "start", "korvale.service")
topic.read_until(lambda r: r["type"] == "loc_state" and r["ts"] > restarted
                 and r["state"] != "not_determined", 20)
c.equal(topic.states(restarted), ["not_determined"], "no agent, system=true: not_determined")

topic.close()
with open("/realstack/journal.log", "w") as f:
    f.write(system.run("journalctl", "--no-pager", "-o", "short-monotonic").stdout)
print(f"location_service: {time.monotonic() - started:.1f} s in the guest", flush=True)
c.finish()

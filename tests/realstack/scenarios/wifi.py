"""Wi-Fi on the real nl80211: mac80211_hwsim radios, one hostapd per access point, and korvale's
"wifi" records checked item by item against `iw dev wlan0 scan dump`, the channel survey and the
access points' own configuration.

The story, with one korvale as root for all of it:
1. Module loading on demand is switched off and korvale starts with no Wi-Fi in the kernel: every
   cycle is the no-interface error, and korvale has not loaded cfg80211.
2. Loading is switched back on, the radios and access points come up: korvale picks the
   interface up without a restart (it looked the family up again), and its triggered scan gives
   every access point with every key right. korvale as an ordinary user, started then, gets the
   same from the kernel's cached results.
3. iw starts a scan just before korvale's next trigger: korvale waits for that scan (EBUSY) and
   reports its results without a scan of its own.
4. The radios and cfg80211 itself are removed: the no-interface error. They come back: networks
   again.
"""
import os
import re
import time

from guest import *

STATION = "wlan0"
NO_INTERFACE = "Wi-Fi 인터페이스를 찾을 수 없습니다."

PSK = "wpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_passphrase=korvale-psk\n"
SAE = "wpa=2\nwpa_key_mgmt=SAE\nrsn_pairwise=CCMP\nieee80211w=2\nsae_password=korvale-sae\n"
MIXED = ("wpa=2\nwpa_key_mgmt=WPA-PSK SAE\nrsn_pairwise=CCMP\nieee80211w=1\n"
         "wpa_passphrase=korvale-mixed\nsae_password=korvale-mixed\n")
EAP = ("wpa=2\nwpa_key_mgmt=WPA-EAP\nrsn_pairwise=CCMP\nieee8021x=1\neap_server=1\n"
       "eap_user_file=/tmp/eap_user\n")
OWE = "wpa=2\nwpa_key_mgmt=OWE\nrsn_pairwise=CCMP\nieee80211w=2\n"
TKIP = "wpa=1\nwpa_key_mgmt=WPA-PSK\nwpa_pairwise=TKIP\nwpa_passphrase=korvale-tkip\n"
G = "hw_mode=g\nieee80211n=1\n"
A = "hw_mode=a\nieee80211n=1\n"

# The matrix: what each access point is told, and what korvale must say of it. "ssid" is what
# the beacon carries (the hidden one carries none).
APS = [
    dict(name="open 2.4 GHz 20 MHz", conf=G + "channel=1\n", ssid="Open Net",
         band="2.4GHz", channel=1, width="20MHz", security="Open"),
    dict(name="WPA (TKIP)", conf="hw_mode=g\nchannel=6\n" + TKIP, ssid="Old TKIP",
         band="2.4GHz", channel=6, width="20MHz", security="WPA"),
    dict(name="WPA2-PSK 2.4 GHz 40 MHz", conf=G + "channel=11\nht_capab=[HT40-]\n" + PSK,
         ssid="Home WPA2", band="2.4GHz", channel=11, width="40MHz", security="WPA2"),
    dict(name="hidden SSID", conf=G + "channel=1\nignore_broadcast_ssid=1\n" + PSK,
         configured="Hidden Lab", ssid="", band="2.4GHz", channel=1, width="20MHz",
         security="WPA2"),
    dict(name="hotspot name", conf=G + "channel=6\n" + PSK, ssid="민수의 iPhone",
         band="2.4GHz", channel=6, width="20MHz", security="WPA2", hotspot=True),
    dict(name="Korean SSID 5 GHz 20 MHz", conf=A + "channel=40\nutf8_ssid=1\n" + PSK,
         ssid="카페 와이파이", band="5GHz", channel=40, width="20MHz", security="WPA2"),
    dict(name="WPA3-SAE 5 GHz 40 MHz", conf=A + "channel=44\nht_capab=[HT40+]\n" + SAE,
         ssid="Lab SAE", band="5GHz", channel=44, width="40MHz", security="WPA3"),
    dict(name="WPA2/WPA3 transition VHT80",
         conf=A + "channel=149\nieee80211ac=1\nht_capab=[HT40+]\nvht_oper_chwidth=1\n"
                  "vht_oper_centr_freq_seg0_idx=155\n" + MIXED,
         ssid="Shop Mixed", band="5GHz", channel=149, width="80MHz", security="WPA3"),
    dict(name="WPA2-Enterprise VHT160",
         conf=A + "channel=36\nieee80211ac=1\nht_capab=[HT40+]\nvht_capab=[VHT160]\n"
                  "vht_oper_chwidth=2\nvht_oper_centr_freq_seg0_idx=50\n" + EAP,
         ssid="Corp 1X", band="5GHz", channel=36, width="160MHz", security="Enterprise"),
    dict(name="OWE", conf=A + "channel=165\n" + OWE, ssid="Free OWE",
         band="5GHz", channel=165, width="20MHz", security="기타"),
    dict(name="HE (802.11ax) 5 GHz 80 MHz",
         conf=A + "channel=52\nieee80211ac=1\nieee80211ax=1\nht_capab=[HT40+]\n"
                  "vht_oper_chwidth=1\nvht_oper_centr_freq_seg0_idx=58\n"
                  "he_oper_chwidth=1\nhe_oper_centr_freq_seg0_idx=58\n" + PSK,
         ssid="Ax Five", band="5GHz", channel=52, width="80MHz", security="WPA2"),
    dict(name="HE 6 GHz 160 MHz",
         conf="hw_mode=a\nop_class=134\nchannel=37\nieee80211ax=1\nhe_oper_chwidth=2\n"
              "he_oper_centr_freq_seg0_idx=47\n" + SAE,
         ssid="Six SAE", band="6GHz", channel=37, width="160MHz", security="WPA3"),
]
KEYS = {"id", "ssid", "bssid", "rssi", "noise", "snr", "channel", "width", "band", "security",
        "is_hotspot"}
# Russia's rules in wireless-regdb: 2.4 GHz at 40, 5150-5350 and 5650-5850 at 160 without DFS,
# 5925-6425 at 320 (no NO-IR): every channel above starts at once.
COUNTRY = "RU"

c = Checks()
marks = {}


def mark(what, since):
    marks[what] = round(time.monotonic() - since, 1)


def wifi_records(records):
    return [r for r in records if r["type"] in ("wifi", "wifi_error")]


def bring_up_radios():
    """The radios (one per access point, and wlan0 for korvale), the country, the access points."""
    sh("modprobe", "mac80211_hwsim", f"radios={len(APS) + 1}")
    sh("iw", "reg", "set", COUNTRY)
    wait_until(lambda: f"country {COUNTRY}" in sh("iw", "reg", "get").stdout, 10)
    with open("/tmp/eap_user", "w") as f:
        f.write('"korvale" MD5 "korvale-eap"\n')
    enabled = lambda i: "AP-ENABLED" in open(f"/realstack/hostapd{i}.log", errors="replace").read()
    # hostapd looks for neighbours before it starts a 40 MHz channel, and narrows it or swaps
    # primary and secondary for those it finds: the wide access points start first, on channels
    # that do not get in each other's way, and the 20 MHz ones after them.
    hostapds = []
    for wide in (True, False):
        wave = [i for i, ap in enumerate(APS, start=1) if (ap["width"] != "20MHz") == wide]
        for i in wave:
            ap = APS[i - 1]
            path = f"/tmp/hostapd{i}.conf"
            with open(path, "w", encoding="utf-8") as f:
                f.write(f"interface=wlan{i}\ndriver=nl80211\n"
                        f"ssid={ap.get('configured', ap['ssid'])}\n{ap['conf']}")
            hostapds.append(daemon("hostapd", path, log=f"hostapd{i}.log"))
        wait_until(lambda: all(enabled(i) for i in wave), 60, 0.3)
    # korvale's station comes up last: its scans while the access points start slow them down.
    sh("ip", "link", "set", STATION, "up")
    for i, ap in enumerate(APS, start=1):
        ap["bssid"] = re.search(r"addr (\S+)", sh("iw", "dev", f"wlan{i}", "info").stdout).group(1)
        c.check(enabled(i), f"hostapd up: {ap['name']}", open(f"/realstack/hostapd{i}.log").read()[-600:])
    return hostapds


def stop(hostapds):
    for p in hostapds:
        p.terminate()
    for p in hostapds:
        p.wait(timeout=10)


def unescape(text):
    """iw prints an SSID's unprintable bytes (every byte of Hangul among them) as \\xNN."""
    raw = re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode())
    return raw.decode("utf-8", errors="replace")


def channel_of(freq):
    if 2412 <= freq <= 2472:
        return (freq - 2407) // 5, "2.4GHz"
    if 5000 < freq < 5925:
        return (freq - 5000) // 5, "5GHz"
    if 5955 <= freq <= 7115:
        return (freq - 5950) // 5, "6GHz"
    return 0, ""


def iw_width(block):
    """The width iw's decoding of the operation elements states; the HE 6 GHz one iw does not
    decode, so it is read from the raw element (-u)."""
    m = re.search(r"Unknown Extension ID \(36\):((?: [0-9a-f]{2})+)", block)
    if m:
        body = bytes(int(x, 16) for x in m.group(1).split())
        if body[2] & 0x02:
            at = 6 + (3 if body[1] & 0x40 else 0) + (1 if body[1] & 0x80 else 0)
            return ["20MHz", "40MHz", "80MHz", "160MHz"][body[at + 1] & 0x03]
    vht = re.search(r"VHT operation:\s*\* channel width: (\d).*?segment 1: (\d+)\s*\* center freq "
                    r"segment 2: (\d+)", block, re.S)
    if vht and vht.group(1) != "0":
        seg1, seg2 = int(vht.group(2)), int(vht.group(3))
        return "160MHz" if vht.group(1) in "23" or (seg2 and abs(seg2 - seg1) == 8) else "80MHz"
    ht = re.search(r"secondary channel offset: (\S+)", block)
    return "40MHz" if ht and ht.group(1) in ("above", "below") else "20MHz"


def iw_security(block):
    rsn = re.search(r"\bRSN:.*?Authentication suites: ([^\n]*)", block, re.S)
    wpa = re.search(r"\bWPA:.*?Authentication suites: ([^\n]*)", block, re.S)
    suites = rsn.group(1).split() if rsn else []
    if "SAE" in suites:
        return "WPA3"
    if "PSK" in suites:
        return "WPA2"
    if "802.1X" in suites:
        return "Enterprise"
    if wpa and "PSK" in wpa.group(1).split():
        return "WPA"
    if not rsn and not wpa and "Privacy" not in re.search(r"capability: ([^\n]*)", block).group(1):
        return "Open"
    return "기타"


def iw_dump():
    """The kernel's scan results as iw reads them, by BSSID; and the survey's noise by frequency."""
    text = sh("iw", "dev", STATION, "scan", "dump", "-u").stdout
    with open("/realstack/iw-scan-dump.txt", "w") as f:
        f.write(text)
    bss = {}
    for block in re.split(r"\n(?=BSS )", text):
        m = re.match(r"BSS ([0-9a-f:]{17})", block)
        if not m:
            continue
        ssid = re.search(r"\n\tSSID: ?([^\n]*)", block)
        freq = int(float(re.search(r"freq: ([\d.]+)", block).group(1)))
        bss[m.group(1)] = dict(
            ssid=unescape(ssid.group(1)) if ssid else "", freq=freq,
            rssi=int(float(re.search(r"signal: (-?[\d.]+) dBm", block).group(1))),
            width=iw_width(block), security=iw_security(block))
    survey = {}
    for entry in sh("iw", "dev", STATION, "survey", "dump").stdout.split("Survey data")[1:]:
        f, n = re.search(r"frequency:\s*(\d+)", entry), re.search(r"noise:\s*(-?\d+)", entry)
        if f and n:
            survey.setdefault(int(f.group(1)), int(n.group(1)))
    return bss, survey


def check_matrix(record, who):
    """Every access point once, every key as iw and the configuration say."""
    bss, survey = iw_dump()
    items = record["items"]
    c.equal(record["count"], len(items), f"{who}: count is the number of items")
    c.equal(record["count"], len(APS), f"{who}: count")
    c.equal(len(bss), len(APS), f"{who}: iw sees every access point")
    by_bssid = {}
    for item in items:
        c.equal(set(item), KEYS, f"{who}: keys of {item.get('bssid')}")
        by_bssid.setdefault(item.get("bssid"), []).append(item)
    for ap in APS:
        tag = f"{who}: {ap['name']}"
        found = by_bssid.get(ap["bssid"], [])
        if not c.equal(len(found), 1, f"{tag}: items with its BSSID {ap['bssid']}"):
            continue
        item, seen = found[0], bss.get(ap["bssid"])
        if not c.check(seen is not None, f"{tag}: in iw's dump"):
            continue
        channel, band = channel_of(seen["freq"])
        noise = survey.get(seen["freq"], 0)
        want = dict(id=ap["bssid"], ssid=ap["ssid"], bssid=ap["bssid"], rssi=seen["rssi"],
                    noise=noise, snr=seen["rssi"] - noise, channel=ap["channel"],
                    width=ap["width"], band=ap["band"], security=ap["security"],
                    is_hotspot=ap.get("hotspot", False))
        for key, value in want.items():
            c.equal(item[key], value, f"{tag}: {key}")
        # What iw decodes must agree with what the access point was told.
        for key, value in (("ssid", seen["ssid"]), ("channel", channel), ("band", band),
                           ("width", seen["width"]), ("security", seen["security"])):
            c.equal(value, ap[key], f"{tag}: iw's {key}")
        c.check(noise != 0, f"{tag}: the survey has a noise figure", f"survey {survey}")


t0 = time.monotonic()
start_system_bus()
c.check(not os.path.exists("/sys/module/cfg80211"), "no cfg80211 before korvale starts")

# 1. A kernel that loads no module on demand, and no Wi-Fi in it.
with open("/proc/sys/kernel/modprobe") as f:
    modprobe = f.read().strip()
with open("/proc/sys/kernel/modprobe", "w") as f:
    f.write("/nonexistent\n")
root = Korvale()
try:
    first = root.wait_for(lambda r: r["type"] in ("wifi", "wifi_error"), 20)
    second = root.wait_for(lambda r: r["type"] in ("wifi", "wifi_error"), 20)
    for n, r in (("first", first), ("second", second)):
        c.equal(r and (r["type"], r["error"]), ("wifi_error", NO_INTERFACE),
                f"no Wi-Fi: {n} cycle is the no-interface error")
    c.check(not os.path.exists("/sys/module/cfg80211"), "korvale could not load cfg80211")
    with open("/proc/sys/kernel/modprobe", "w") as f:
        f.write(modprobe + "\n")
    mark("no-interface cycles", t0)

    # 2. Wi-Fi arrives; korvale finds the family and the interface by itself.
    t = time.monotonic()
    hostapds = bring_up_radios()
    mark("radios and 12 access points up", t)
    t = time.monotonic()
    full = root.wait_for(lambda r: r["type"] == "wifi" and r["count"] >= len(APS), 60)
    mark("first full record as root after the access points", t)
    if c.check(full is not None, "root: a wifi record with every access point",
               str(wifi_records(root.records)[-3:])):
        check_matrix(full, "root")
    between = wifi_records(root.records)
    odd = [r for r in between if r["type"] == "wifi_error" and r["error"] != NO_INTERFACE
           and r["error"] != "Network is down"]
    c.equal(odd, [], "root: no other errors while Wi-Fi came up")

    # ... and as an ordinary user, from what the kernel holds (the last root scan filled it).
    t = time.monotonic()
    with Korvale(user=USER) as user:
        got = user.wait_for(lambda r: r["type"] in ("wifi", "wifi_error"), 20)
        mark("first record as nobody", t)
        if c.check(got is not None and got["type"] == "wifi", "nobody: a wifi record", str(got)):
            check_matrix(got, "nobody")

    # 3. A scan already running when korvale triggers its own: korvale waits for that one.
    events = daemon("stdbuf", "-oL", "iw", "event", "-t", log="iw-event.log")
    time.sleep(0.5)
    root.drain(0.1)  # what piled up while nobody's korvale ran
    last = root.wait_for(lambda r: r["type"] in ("wifi", "wifi_error"), 30)
    t = time.monotonic()
    time.sleep(2.0)  # korvale triggers 4 s after its record; iw's scan takes about 3.5 s
    before = open("/realstack/iw-event.log").read().count("scan started")
    trigger = sh("iw", "dev", STATION, "scan", "trigger", check=False)
    c.check(trigger.returncode == 0, "iw's scan trigger", trigger.stderr)
    busy = root.wait_for(lambda r: r["type"] in ("wifi", "wifi_error"), 30)
    mark("record after a scan already running", t)
    time.sleep(0.3)
    log = open("/realstack/iw-event.log").read()
    c.check(busy is not None and busy["type"] == "wifi" and busy["count"] == len(APS),
            "busy: korvale reports the running scan's results", str(busy)[:300])
    c.equal(log.count("scan started") - before, 1, "busy: no scan of korvale's own meanwhile")
    events.terminate()
    events.wait(timeout=10)

    # 4. The radios go, and cfg80211 with them; then they come back.
    stop(hostapds)
    sh("rmmod", "mac80211_hwsim")
    gone = sh("modprobe", "-r", "mac80211", "cfg80211", check=False)
    print(f"cfg80211 removed: {not os.path.exists('/sys/module/cfg80211')} {gone.stderr.strip()}")
    t = time.monotonic()
    lost = root.wait_for(lambda r: r["type"] == "wifi_error" and r["error"] == NO_INTERFACE, 40)
    mark("no-interface error after removal", t)
    c.check(lost is not None, "removed: the no-interface error",
            str(wifi_records(root.records)[-3:]))
    t = time.monotonic()
    hostapds = bring_up_radios()
    back = root.wait_for(lambda r: r["type"] == "wifi" and r["count"] >= len(APS), 60)
    mark("full record after the radios came back", t)
    if c.check(back is not None, "back: a wifi record with every access point",
               str(wifi_records(root.records)[-3:])):
        check_matrix(back, "back")
    stop(hostapds)
finally:
    c.equal(root.stop()[-500:], "", "root: nothing on standard error")

mark("total in the guest", t0)
print("timings (s):", marks)
c.finish()

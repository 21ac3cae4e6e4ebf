"""Writes fixtures/stream.jsonl: a short survey with every record type, devices heard more than
once, two Wi-Fi scans and an error, texts a stranger could choose, and bad lines of every kind
that fits in a small file (the over-long line is tested on its own). Run it to regenerate the
committed file; the summary test checks the two still agree."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from korvale_stream import (NO_INTERFACE, ble, ble_state, line, loc_state, network, ready, wifi,
                            wifi_error)

T = 1700000000.0
IPHONE = "3F2A9C1B-7D4E-5A60-8B1C-2D3E4F5A6B70"
BUDS = "9C8B7A6D-5E4F-5301-A2B3-C4D5E6F70819"
ESP = "0A1B2C3D-4E5F-5061-8273-8495A6B7C8D9"
QUIET = "77777777-0000-5000-8000-000000000001"
EVIL = "E0E0E0E0-1111-5222-8333-444444444444"


def fixture():
    out = []
    add = lambda record: out.append(line(record))
    add(loc_state("not_determined", T))
    add(ble_state("powered_on", T + 0.01))
    add(wifi_error(NO_INTERFACE, T + 0.02))
    add(ready(T + 0.03))
    add(ble(IPHONE, -71, T + 0.5))  # no manufacturer data yet
    add(ble(IPHONE, -52, T + 0.6, name="Jin's iPhone", vendor="Apple", hint="iPhone/iPad/Watch",
            company_id="0x004C", mfg_hex="4C001005", connectable=True))
    add(ble(BUDS, -67, T + 0.7, name="갤럭시 버즈2", vendor="Samsung", hint="갤럭시/워치/버즈",
            company_id="0x0075", mfg_hex="7500", tx_power=-12))
    add(ble(ESP, -80, T + 0.8, name="sensor/7", vendor="Espressif", hint="ESP32/IoT",
            company_id="0x02E5", mfg_hex="E502", services=["180D", "181A"]))
    out.append(b"this is not json\n")
    add(ble(IPHONE, -49, T + 1.1, vendor="Apple", hint="iPhone/iPad/Watch", company_id="0x004C",
            mfg_hex="4C001005"))
    add(ble(QUIET, -95, T + 1.2))
    add(ble(EVIL, -60, T + 1.3, name="evil\x1b[2J\x1b]0;owned\x07\u202ename\r\n",
            vendor="BLE", hint="0xFFFF", company_id="0xFFFF", mfg_hex="FFFF"))
    out.append(b"[1,2,3]\n")
    out.append(b'{"type":"gps","lat":1,"ts":1700000001.4}\n')
    out.append(b'{"type":"ble","id":"X","name":"","vendor":"","hint":"","rssi":"-50",'
               b'"ts":1700000001.5}\n')
    add(wifi([network("Cafe", "aa:bb:cc:dd:ee:01", -55, 6, "2.4GHz"),
              network("Lab/5G", "aa:bb:cc:dd:ee:02", -70, 36, "5GHz", "80MHz", "WPA3"),
              network("", "aa:bb:cc:dd:ee:03", -82, 1, "2.4GHz", security="Open")], T + 2.0))
    add(loc_state("authorized", T + 2.5))
    add(ble(BUDS, -61, T + 3.0, name="갤럭시 버즈2", vendor="Samsung", hint="갤럭시/워치/버즈",
            company_id="0x0075", mfg_hex="7500", tx_power=-12))
    add(wifi([network("Cafe", "aa:bb:cc:dd:ee:01", -58, 6, "2.4GHz"),
              network("내아이폰", "aa:bb:cc:dd:ee:04", -41, 11, "2.4GHz", hotspot=True),
              network("Lab/5G", "aa:bb:cc:dd:ee:02", -66, 36, "5GHz", "80MHz", "WPA3"),
              network("Uplink", "aa:bb:cc:dd:ee:05", -77, 37, "6GHz", "160MHz", "WPA3")],
             T + 6.0))
    add(ble_state("powered_off", T + 7.0))
    # A writer stopped in the middle of a line.
    out.append(line(ble(ESP, -40, T + 8.0))[:40])
    return b"".join(out)


if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "stream.jsonl")
    with open(path, "wb") as f:
        f.write(fixture())

"""Lines of a korvale record stream, written the way korvale writes them (compact JSON, UTF-8 as
itself, every solidus as \\/), for the viewer's tests and benchmarks."""

import json


def line(record):
    """One record as korvale's line, as bytes with its line feed."""
    text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    return (text.replace("/", "\\/") + "\n").encode("utf-8")


def ready(ts):
    return {"type": "ready", "ts": ts}


def loc_state(state, ts):
    return {"type": "loc_state", "state": state, "ts": ts}


def ble_state(state, ts):
    return {"type": "ble_state", "state": state, "ts": ts}


def ble(id, rssi, ts, name="", vendor="기타 BLE", hint="", company_id="", mfg_hex="",
        services=(), tx_power=None, connectable=False):
    return {"type": "ble", "id": id, "name": name, "vendor": vendor, "hint": hint,
            "company_id": company_id, "mfg_hex": mfg_hex, "services": list(services),
            "tx_power": tx_power, "rssi": rssi, "connectable": connectable, "ts": ts}


def network(ssid, bssid, rssi, channel, band, width="20MHz", security="WPA2", noise=-95,
            hotspot=False):
    id = bssid or f"{ssid}#ch{channel}#{band}#{security}"
    return {"id": id, "ssid": ssid, "bssid": bssid, "rssi": rssi, "noise": noise,
            "snr": rssi - noise, "channel": channel, "width": width, "band": band,
            "security": security, "is_hotspot": hotspot}


def wifi(items, ts):
    return {"type": "wifi", "items": list(items), "count": len(items), "ts": ts}


def wifi_error(error, ts):
    return {"type": "wifi_error", "error": error, "ts": ts}


NO_INTERFACE = "Wi-Fi 인터페이스를 찾을 수 없습니다."

"""What the management-event scenarios need beside guest.py and ble_stack.py: btmon's capture
read back, the HCI advertising reports of a controller, the Device Found events each
management socket was given, and the random addresses each controller was told to advertise from."""
import struct

# btmon -w writes the monitor channel as btsnoop: a 16-byte file header, then records of
# orig_len, incl_len, flags ((index << 16) | opcode), drops, timestamp (all big-endian), data.
COMMAND_PACKET = 2
EVENT_PACKET = 3
CTRL_OPEN = 14
CTRL_CLOSE = 15
CTRL_EVENT = 17
DEVICE_FOUND = 0x0012
LE_SET_RANDOM_ADDRESS = 0x2005
LE_SET_ADV_SET_RANDOM_ADDRESS = 0x2035

# Advertising report event types, by their legacy PDU: ADV_IND and ADV_SCAN_IND make the
# kernel wait for a scan response to merge into the same Device Found event.
SCANNABLE = {"ADV_IND", "ADV_SCAN_IND"}
EXT_LEGACY = {0x13: "ADV_IND", 0x15: "ADV_DIRECT_IND", 0x12: "ADV_SCAN_IND",
              0x10: "ADV_NONCONN_IND", 0x1B: "SCAN_RSP", 0x1A: "SCAN_RSP"}
LEGACY = {0: "ADV_IND", 1: "ADV_DIRECT_IND", 2: "ADV_SCAN_IND", 3: "ADV_NONCONN_IND",
          4: "SCAN_RSP"}


def address(raw):
    return ":".join(f"{b:02X}" for b in reversed(raw))


def _records(path):
    """(position, index, opcode, data) of each record of the capture, position counting from 1."""
    with open(path, "rb") as f:
        data = f.read()
    at, position = 16, 0
    while at + 24 <= len(data):
        _, incl, flags, _, _ = struct.unpack_from(">IIIIq", data, at)
        body = data[at + 24:at + 24 + incl]
        at += 24 + incl
        position += 1
        yield position, flags >> 16, flags & 0xFFFF, body


def read_btsnoop(path):
    """(reports, found, sockets): the advertising reports on each index as (address, PDU, rssi);
    the Device Found events as (cookie, index, address, rssi, flags, position); each management
    socket's cookie as (command name, position opened, position closed or None). Positions count
    the capture's records, so they order events and sockets."""
    reports, found, sockets = [], [], {}
    for position, index, opcode, body in _records(path):
        if opcode == CTRL_OPEN and len(body) >= 14:
            cookie = struct.unpack_from("<I", body)[0]
            n = body[13]
            sockets[cookie] = (body[14:14 + n].rstrip(b"\0").decode(errors="replace"), position,
                               None)
        elif opcode == CTRL_CLOSE and len(body) >= 4:
            cookie = struct.unpack_from("<I", body)[0]
            if cookie in sockets:
                sockets[cookie] = (*sockets[cookie][:2], position)
        elif opcode == CTRL_EVENT and len(body) >= 6:
            cookie, event = struct.unpack_from("<IH", body)
            p = body[6:]
            if event == DEVICE_FOUND and len(p) >= 14:
                found.append((cookie, index, address(p[0:6]), struct.unpack_from("b", p, 7)[0],
                              struct.unpack_from("<I", p, 8)[0], position))
        elif opcode == EVENT_PACKET and len(body) >= 4 and body[0] == 0x3E:
            reports += [(index, *r) for r in _reports(body[2:])]
    return reports, found, sockets


def random_addresses(path):
    """{index: [address, ...]}: the random addresses the kernel gave each controller to advertise
    from, in order (LE Set Random Address, LE Set Advertising Set Random Address)."""
    out = {}
    for _, index, opcode, body in _records(path):
        if opcode != COMMAND_PACKET or len(body) < 3:
            continue
        command, p = struct.unpack_from("<H", body)[0], body[3:]
        if command == LE_SET_RANDOM_ADDRESS and len(p) >= 6:
            out.setdefault(index, []).append(address(p[0:6]))
        elif command == LE_SET_ADV_SET_RANDOM_ADDRESS and len(p) >= 7:
            out.setdefault(index, []).append(address(p[1:7]))
    return out


def _reports(p):
    """(address, PDU, rssi) of each report in an LE Meta event's parameters."""
    sub, out = p[0], []
    if sub == 0x02 and len(p) >= 2:  # legacy: type, address type, address, length, data, rssi
        at = 2
        for _ in range(p[1]):
            if at + 9 > len(p):
                break
            n = p[at + 8]
            if at + 9 + n >= len(p):
                break
            out.append((address(p[at + 2:at + 8]), LEGACY.get(p[at], "?"),
                        struct.unpack_from("b", p, at + 9 + n)[0]))
            at += 10 + n
    elif sub == 0x0D and len(p) >= 2:  # extended: 24 bytes of fields, then the data
        at = 2
        for _ in range(p[1]):
            if at + 24 > len(p):
                break
            kind = struct.unpack_from("<H", p, at)[0]
            out.append((address(p[at + 3:at + 9]), EXT_LEGACY.get(kind, f"EXT_{kind:#x}"),
                        struct.unpack_from("b", p, at + 13)[0]))
            at += 24 + p[at + 23]
    return out


def merged_events(reports):
    """The Device Found events the kernel makes of one controller's reports (hci_event.c): an
    ADV_IND or ADV_SCAN_IND waits for the same device's SCAN_RSP and goes out merged with it; a
    report from another device first sends out what waits, a repeated ADV_IND replaces it."""
    events, pending = 0, None
    for addr, pdu, _ in reports:
        if pending is not None and pdu == "SCAN_RSP" and pending == addr:
            events += 1
            pending = None
            continue
        if pending is not None and pending != addr:
            events += 1
        pending = None
        if pdu in SCANNABLE:
            pending = addr
        else:
            events += 1
    return events + (1 if pending is not None else 0)

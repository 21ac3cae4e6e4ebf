"""A real mosquitto for the tests: on a free loopback port, TLS from a CA made here with openssl,
a password file and an ACL, and a plain listener beside it; mosquitto_sub as the subscriber; and
a raw MQTT client for what mosquitto_pub cannot send."""

import asyncio
import os
import pwd
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
MQTT = os.path.abspath(os.environ.get("KORVALE_MQTT_BIN", os.path.join(SOURCE, "build", "korvale-mqtt")))
VIEW = os.path.abspath(os.environ.get("KORVALE_VIEW_BIN", os.path.join(SOURCE, "build", "korvale-view")))
MOSQUITTO = os.environ.get("MOSQUITTO", "/usr/sbin/mosquitto")
VIEW_TESTS = os.environ.get("KORVALE_VIEW_TESTS", os.path.join(SOURCE, "viewer", "tests"))

USERS = {"sensor": "s3nsor-pass", "reader": "r3ader-pass", "limited": "l1mited-pass",
         "kitchen": "k1tchen-pass", "typed": "typ3d-pass"}
# limited: status and stats only; kitchen: its own topics, not the rooms one; typed: record
# topics, not the ble/<id> copies.
ACL = """user sensor
topic readwrite korvale/#
user reader
topic read korvale/#
user limited
topic write korvale/+/status
topic write korvale/+/stats
user kitchen
topic write korvale/kit/#
user typed
topic write korvale/+/+
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_ca(directory, name):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns (ca, cert, key)."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-keyout", f"{name}-ca.key", "-out", f"{name}-ca.pem", cwd=directory)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", f"{name}-server.key", "-out", f"{name}-server.csr", cwd=directory)
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", f"{name}-server.csr", "-CA", f"{name}-ca.pem",
            "-CAkey", f"{name}-ca.key", "-CAcreateserial", "-days", "2", "-extfile", "san.ext",
            "-out", f"{name}-server.pem", cwd=directory)
    return tuple(os.path.join(directory, f"{name}-{p}") for p in ("ca.pem", "server.pem", "server.key"))


class Broker:
    """mosquitto with TLS, passwords and the ACL above. The same port across restart()."""

    def __init__(self, directory=None, extra="", persistence=True):
        """`extra`: more lines for mosquitto's configuration. Without persistence, a restart
        forgets every retained message."""
        self.owned = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="korvale-mqtt-test-")
        self.port = free_port()
        self.plain_port = free_port()
        self.ca, cert, key = make_ca(self.dir, "test")
        self.cert, self.key = cert, key
        self.other_ca = make_ca(self.dir, "other")[0]
        passwords = os.path.join(self.dir, "passwords")
        with open(passwords, "w") as f:
            for user, password in USERS.items():
                f.write(f"{user}:{password}\n")
        subprocess.run(["mosquitto_passwd", "-U", passwords], check=True)
        acl = os.path.join(self.dir, "acl")
        with open(acl, "w") as f:
            f.write(ACL)
        os.makedirs(os.path.join(self.dir, "db"), exist_ok=True)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Run as root (a CI container), mosquitto would switch to its own user, which cannot
            # read this private folder.
            f.write(f"""user {pwd.getpwuid(os.getuid()).pw_name}
per_listener_settings false
allow_anonymous false
password_file {passwords}
acl_file {acl}
persistence {"true" if persistence else "false"}
persistence_location {self.dir}/db/
autosave_interval 0
max_queued_messages 0
max_inflight_messages 0
log_dest file {self.dir}/broker.log
listener {self.port} 127.0.0.1
cafile {self.ca}
certfile {cert}
keyfile {key}
{extra}
listener {self.plain_port} 127.0.0.1
""")
        self.process = None
        self.url = f"mqtts://127.0.0.1:{self.port}"

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return self
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto did not start: see " + self.dir + "/broker.log")
            time.sleep(0.05)
        raise RuntimeError("mosquitto did not listen")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # it saves its sessions on the way out
            self.process.wait(60)
        self.process = None

    def close(self):
        self.stop()
        if self.owned and not os.environ.get("KORVALE_MQTT_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def config(self, user="sensor", password=None, mode=0o600):
        self.configs = getattr(self, "configs", 0) + 1
        path = os.path.join(self.dir, f"{user}-{self.configs}.conf")
        with open(path, "w") as f:
            f.write(f"username = {user}\npassword = {password or USERS[user]}\n")
        os.chmod(path, mode)
        return path

    def relay_args(self, sensor, user="sensor", password=None, ca=None, spool=None, url=None):
        tls = not (url or self.url).startswith("mqtt://")
        return [MQTT, "--broker", url or self.url] + (["--cafile", ca or self.ca] if tls else []) + [
                "--sensor", sensor, "--config", self.config(user, password),
                "--spool-dir", spool or os.path.join(self.dir, "spool-" + sensor)]

    def publish(self, topic, payload, retain=False):
        args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "--cafile", self.ca,
                "-u", "sensor", "-P", USERS["sensor"], "-q", "1", "-t", topic, "-m", payload]
        subprocess.run(args + (["-r"] if retain else []), check=True, timeout=30)

    def subscribe(self, topic="korvale/#", client_id=None, retained_only=False):
        return Subscriber(self, topic, client_id, retained_only)

    def proxy(self):
        return Proxy(self.port)

    def v311(self):
        return V311Broker(self)

    def plain_url(self):
        return f"mqtt://127.0.0.1:{self.plain_port}"

    def dropper(self, marker, early=False):
        return Dropper(self.plain_port, marker, early)

    def tls_dropper(self, marker):
        return TlsDropper(self, marker)

    def log(self):
        with open(os.path.join(self.dir, "broker.log"), errors="replace") as f:
            return f.read()


def packet(kind, body):
    """An MQTT packet: its first byte, the remaining length, the body."""
    out, n = bytes([kind]), len(body)
    while True:
        digit, n = n & 0x7F, n >> 7
        out += bytes([digit | (0x80 if n else 0)])
        if not n:
            return out + body


def mqtt_string(data):
    return struct.pack(">H", len(data)) + data


def split_packet(data):
    """(packet, rest) for the first whole packet in data, or (None, data)."""
    length, shift, at = 0, 0, 1
    while True:
        if at >= len(data):
            return None, data
        length |= (data[at] & 0x7F) << shift
        shift += 7
        at += 1
        if not data[at - 1] & 0x80:
            break
    if len(data) < at + length:
        return None, data
    return data[:at + length], data[at + length:]


def publish_answer(port, topic, user="sensor", level=5, timeout=5):
    """Publishes one QoS 1 message on `topic` (bytes, sent as they are) over a raw MQTT
    connection to a plain listener: "puback" when the broker acknowledges it (whatever its reason
    code), "closed" when it closes the connection instead (with an MQTT 5 DISCONNECT or not)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        body = mqtt_string(b"MQTT") + bytes([level, 0xC2]) + struct.pack(">H", 30)
        body += (b"\x00" if level == 5 else b"") + mqtt_string(f"probe-{os.getpid()}".encode())
        body += mqtt_string(user.encode()) + mqtt_string(USERS[user].encode())
        s.sendall(packet(0x10, body))
        connack = s.recv(64)
        assert connack[:1] == b"\x20" and connack[3] == 0, connack
        s.sendall(packet(0x32, mqtt_string(topic) + struct.pack(">H", 1) +
                         (b"\x00" if level == 5 else b"") + b"payload"))
        data = b""
        while True:
            chunk = s.recv(64)
            if not chunk:
                return "closed"
            data += chunk
            answer, _ = split_packet(data)
            if answer is not None:
                return {0x40: "puback", 0xE0: "closed"}.get(answer[0], answer.hex())


class BrokerTestCase(unittest.TestCase):
    """Tests that share one started broker, `cls.broker`, closed after the last of them."""

    @classmethod
    def setUpClass(cls):
        cls.broker = Broker().start()

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()


class Proxy:
    """A TCP forwarder from a loopback port of its own to the broker's. Held, it closes each
    connection it accepts at once, as a broker on its way out does (it still listens while it
    saves its database), so what connects through it stays away until release()."""

    scheme = "mqtts"

    def __init__(self, target):
        self.target = target
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._prepare(self.sock)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = False
        self.refused = 0  # connections closed while held
        self.open = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def _prepare(self, sock):
        """Options for the listening socket, which the accepted ones inherit."""

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            if self.held:
                self.refused += 1
                client.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, upstream]
            self._forward(client, upstream)

    def _forward(self, client, upstream):
        threading.Thread(target=self._pipe, args=(client, upstream), daemon=True).start()
        threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        Proxy._shut(source, sink)

    @staticmethod
    def _shut(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def hold(self):
        self.held = True

    def release(self):
        self.held = False

    def close(self):
        self.sock.close()
        with self.lock:
            for s in self.open:
                s.close()


class Dropper(Proxy):
    """A broker that closes the connection on one publication: a forwarder to the broker's plain
    listener that reads what the client sends packet by packet, and closes both sides on a
    PUBLISH holding `marker`, as mosquitto does on a packet it cannot take. `drops` counts those
    closes. With `early`, it closes as soon as the start of such a PUBLISH has come, as a broker
    that stops at what it has read of a large packet does: its segments and receive buffer kept
    small, so that the client cannot have written the whole of a large record by then."""

    scheme = "mqtt"

    def __init__(self, target, marker, early=False):
        self.marker = marker
        self.early = early
        self.drops = 0
        super().__init__(target)

    def _prepare(self, sock):
        if self.early:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)

    def _forward(self, client, upstream):
        threading.Thread(target=self._inspect, args=(client, upstream), daemon=True).start()
        threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()

    def _inspect(self, client, upstream):
        data = b""
        try:
            while chunk := client.recv(1 << 16):
                data += chunk
                while True:
                    whole, data = split_packet(data)
                    if whole is None:
                        break
                    if whole[0] >> 4 == 3 and self.marker in whole:
                        self.drops += 1
                        raise OSError("dropped")
                    upstream.sendall(whole)
                if self.early and data[:1] and data[0] >> 4 == 3 and self.marker in data:
                    self.drops += 1
                    raise OSError("dropped early")
        except OSError:
            pass
        self._shut(client, upstream)


class LoopServer:
    """A server on a loopback port of its own, its connections served by _client(reader, writer)
    on an asyncio loop in a thread of its own; over TLS with `tls`, a server context."""

    scheme = "mqtt"

    def __init__(self, tls=None):
        self.tls = tls
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait(10)

    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._client, "127.0.0.1", 0, ssl=self.tls))
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    @staticmethod
    async def _read_packet(reader):
        """One whole MQTT packet, as bytes; its fixed header says how long it is."""
        header = await reader.readexactly(1)
        length, shift = 0, 0
        while True:
            byte = await reader.readexactly(1)
            header += byte
            length |= (byte[0] & 0x7F) << shift
            shift += 7
            if not byte[0] & 0x80:
                break
            if shift > 21:
                raise ValueError("malformed remaining length")
        return header + await reader.readexactly(length)

    @staticmethod
    async def _pipe(reader, writer, close=True):
        """What `reader` reads, written to `writer`, closed at the end unless not to `close`."""
        try:
            while data := await reader.read(1 << 16):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        finally:
            if close:
                writer.close()

    def close(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class TlsDropper(LoopServer):
    """Dropper over TLS, closing as some brokers and proxies do, without TLS's close_notify: it
    ends the client's TLS session itself (with the broker's certificate) and forwards the packets
    in the clear to the broker's plain listener. On a PUBLISH holding `marker` it ends the TCP
    connection under the session with a FIN, and closes only once the client has gone, so that
    no reset stands in for the FIN."""

    scheme = "mqtts"

    def __init__(self, broker, marker):
        self.broker = broker
        self.marker = marker
        self.drops = 0
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(broker.cert, broker.key)
        super().__init__(context)

    async def _client(self, reader, writer):
        up_writer = back = None
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1",
                                                                 self.broker.plain_port)
            # The client's session is left to the end below.
            back = asyncio.ensure_future(self._pipe(up_reader, writer, close=False))
            while True:
                whole = await self._read_packet(reader)
                if whole[0] >> 4 == 3 and self.marker in whole:
                    break
                up_writer.write(whole)
                await up_writer.drain()
            self.drops += 1
            back.cancel()
            up_writer.close()
            writer.get_extra_info("socket").shutdown(socket.SHUT_WR)
            while await reader.read(1 << 16):
                pass
        except (OSError, ValueError, asyncio.IncompleteReadError, ssl.SSLError):
            pass
        finally:
            if back:
                back.cancel()
            if up_writer:
                up_writer.close()
            writer.transport.abort()


class V311Broker(LoopServer):
    """A broker that speaks MQTT 3.1.1 only, on a plain loopback port of its own. It answers a
    CONNECT of any other protocol level as a 3.1.1 broker must, and as mosquitto 2.0 does for a
    level it does not know: CONNACK with return code 0x01 (unacceptable protocol version), in the
    3.1.1 form, then closes. A 3.1.1 CONNECT, and the whole session after it, goes on to the real
    broker over TLS, so what the client sends after the fallback is judged by mosquitto itself.
    `levels` lists the protocol level of each CONNECT, in order."""

    def __init__(self, broker):
        self.broker = broker
        self.levels = []
        self.upstream_tls = ssl.create_default_context(cafile=broker.ca)
        super().__init__()

    async def _client(self, reader, writer):
        try:
            connect = await self._read_packet(reader)
            at = 1
            while connect[at] & 0x80:
                at += 1
            at += 1  # past the remaining length: the protocol name's length, name, then level
            name_length = int.from_bytes(connect[at:at + 2], "big")
            if connect[0] != 0x10 or connect[at + 2:at + 2 + name_length] != b"MQTT":
                return
            level = connect[at + 2 + name_length]
            self.levels.append(level)
            if level != 4:
                writer.write(b"\x20\x02\x00\x01")
                await writer.drain()
                return
            up_reader, up_writer = await asyncio.open_connection(
                "127.0.0.1", self.broker.port, ssl=self.upstream_tls, server_hostname="127.0.0.1")
            up_writer.write(connect)
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))
        except (OSError, ValueError, IndexError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()


class Subscriber:
    """mosquitto_sub, its lines as (retained, topic, payload) collected on a thread; a persistent
    QoS 1 session when client_id is given, so that it misses nothing across a broker restart."""

    def __init__(self, broker, topic, client_id, retained_only):
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "--cafile", broker.ca,
                "-u", "reader", "-P", USERS["reader"], "-q", "1", "-t", topic, "-F", "%r %t %p"]
        if client_id:
            args += ["-c", "-i", client_id]
        if retained_only:
            args += ["--retained-only", "-W", "3"]
        self.broker = broker
        # Inside the filter, where no record goes (a record type is never "probe" here).
        self.probe = topic.rstrip("#") + "probe" if topic.endswith("#") else topic
        self.errors = open(os.path.join(broker.dir, f"sub-{client_id or os.getpid()}.err"), "ab")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.errors)
        self.messages = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.process.stdout:
            retained, topic, payload = raw.decode().rstrip("\n").split(" ", 2)
            with self.lock:
                self.messages.append((retained == "1", topic, payload))

    def records(self):
        """What arrived, without the probes."""
        with self.lock:
            return [m for m in self.messages if m[1] != self.probe]

    def wait_ready(self, timeout=60):
        """Until a probe published now comes back: the subscription is in place (again, after a
        broker restart: mosquitto_sub reconnects and subscribes anew)."""
        deadline = time.time() + timeout
        sent = set()
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"mosquitto_sub ended with {self.process.returncode}")
            token = f"{time.monotonic_ns()}"
            sent.add(token)
            try:
                self.broker.publish(self.probe, token)
            except subprocess.SubprocessError:
                time.sleep(0.2)  # the broker not listening yet
                continue
            for _ in range(40):
                with self.lock:
                    if any(m[1] == self.probe and m[2] in sent for m in self.messages):
                        return
                time.sleep(0.025)
        raise RuntimeError("the subscriber never got its probe")

    def count(self):
        with self.lock:
            return len(self.messages)

    def wait_for(self, predicate, timeout=120, at_least=0):
        """Until predicate(records) holds; it is tried once `at_least` messages have come, and
        then at most every 0.5 s, so that a slow machine's reader thread is left the time."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.count() >= at_least and predicate(self.records()):
                return True
            time.sleep(0.5 if self.count() >= at_least else 0.1)
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(60)
        self.thread.join(5)
        self.process.stdout.close()
        self.errors.close()
        return self.records()

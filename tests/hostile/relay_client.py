"""Raw-socket clients of a `vorel-relay` process, for tests that attack it.

Everything here speaks the relay protocol byte by byte (relay/README.md): the HTTP upgrade,
frames of one type byte and a 4-byte big-endian length, the challenge handshake, signed
address records. Every wait is bounded by a socket time-out, and every socket goes to
127.0.0.1 only.
"""

import os
import pathlib
import queue
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.request

import pytest

from vorel import _vorel

REPO = pathlib.Path(__file__).resolve().parents[2]

CHALLENGE, CLIENT_AUTH, SERVER_READY, SEND_PACKET, RECV_PACKET, PEER_GONE = range(1, 7)
PING, PONG, PUBLISH, PUBLISH_RESULT, LOOKUP, LOOKUP_RESULT, CLOSING = range(7, 14)
MAX_FRAME_PAYLOAD = 32 + 65535
UPGRADE = (b"GET /vorel-relay HTTP/1.1\r\nHost: relay.test\r\nConnection: Upgrade\r\n"
           b"Upgrade: vorel-relay/1\r\n\r\n")


def relay_binary():
    path = os.environ.get("VOREL_RELAY_BIN") or str(REPO / "build" / "relay" / "vorel-relay")
    if not os.access(path, os.X_OK):
        pytest.skip(f"the relay server is not built ({path})")
    return path


def frame(kind, payload=b""):
    return struct.pack(">BI", kind, len(payload)) + payload


def auth_message(challenge):
    return b"vorel-relay/1 challenge" + challenge


def keypair():
    secret, public = _vorel.ed25519_generate_keypair()
    return secret, public


def signed_record(secret, *, peer_id=None, timestamp_us=None, lifetime_us=3_600_000_000,
                  relay_url="http://127.0.0.1/", addresses=("203.0.113.9:4433",)):
    """An encoded address record signed with `secret`; `peer_id` defaults to its own id."""
    now_us = time.time_ns() // 1000
    peer_id = peer_id or _vorel.ed25519_public_from_secret(secret)
    timestamp_us = now_us if timestamp_us is None else timestamp_us
    body = peer_id + struct.pack(">QQ", timestamp_us, now_us + lifetime_us)
    url = relay_url.encode()
    body += struct.pack(">H", len(url)) + url + bytes([len(addresses)])
    for address in addresses:
        body += bytes([len(address)]) + address.encode()
    return body + _vorel.ed25519_sign(secret, b"vorel-relay/1 record" + body)


class Closed(Exception):
    """The relay closed the connection; `reason` is its Closing text, if one came."""

    def __init__(self, reason=None):
        super().__init__(reason or "closed without a Closing frame")
        self.reason = reason


class RelayClient:
    """One connection to the relay, driven by hand."""

    def __init__(self, port, secret=None, timeout=5.0, rcvbuf=None, tls=None,
                 server_hostname=None):
        """`rcvbuf` shrinks the kernel's receive buffer (a reader the relay cannot hide behind
        it); `tls` is an ssl.SSLContext to speak TLS with, checking `server_hostname`."""
        self.secret, self.id = keypair() if secret is None else (
            secret, _vorel.ed25519_public_from_secret(secret))
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        if tls is not None:
            sock = tls.wrap_socket(sock, server_hostname=server_hostname)
        self.sock = sock
        self.buffer = b""
        self.challenge = None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # ---- bytes ----

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Closed()
        self.buffer += chunk

    def read_exact(self, n):
        while len(self.buffer) < n:
            self._fill()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_frame(self):
        """The next frame as (type, payload); a Closing frame raises Closed with its reason."""
        kind, length = struct.unpack(">BI", self.read_exact(5))
        payload = self.read_exact(length)
        if kind == CLOSING:
            raise Closed(payload.decode(errors="replace"))
        return kind, payload

    def expect_closed(self):
        """Reads until the relay closes; returns the reason of its Closing frame."""
        try:
            while True:
                self.read_frame()
        except Closed as closed:
            return closed.reason
        except (ConnectionResetError, BrokenPipeError):
            return None

    # ---- protocol ----

    def upgrade(self):
        self.send(UPGRADE)
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        assert status.startswith(b"HTTP/1.1 101"), head
        kind, self.challenge = self.read_frame()
        assert kind == CHALLENGE and len(self.challenge) == 32
        return self.challenge

    def send_auth(self, challenge=None, secret=None, peer_id=None):
        signature = _vorel.ed25519_sign(secret or self.secret,
                                        auth_message(challenge or self.challenge))
        self.send(frame(CLIENT_AUTH, (peer_id or self.id) + signature))

    def handshake(self):
        """Upgrades and authenticates; returns (udp probe port, observed address)."""
        self.upgrade()
        self.send_auth()
        kind, payload = self.read_frame()
        assert kind == SERVER_READY, kind
        return struct.unpack(">H", payload[:2])[0], payload[2:].decode()

    def send_packet(self, destination, datagram):
        self.send(frame(SEND_PACKET, destination + datagram))

    def next_packet(self):
        """The next RecvPacket as (source, datagram), answering pings, skipping other frames."""
        while True:
            kind, payload = self.read_frame()
            if kind == RECV_PACKET:
                return payload[:32], payload[32:]
            if kind == PING:
                self.send(frame(PONG, payload))

    def next_of(self, wanted):
        """The payload of the next frame of type `wanted`, answering pings on the way."""
        while True:
            kind, payload = self.read_frame()
            if kind == wanted:
                return payload
            if kind == PING:
                self.send(frame(PONG, payload))

    def publish(self, record):
        self.send(frame(PUBLISH, record))
        payload = self.next_of(PUBLISH_RESULT)
        return payload[0], payload[1:].decode()

    def lookup(self, peer_id, request=7):
        self.send(frame(LOOKUP, struct.pack(">I", request) + peer_id))
        payload = self.next_of(LOOKUP_RESULT)
        assert struct.unpack(">I", payload[:4])[0] == request
        return payload[4:]


class RelayProcess:
    """`vorel-relay` on 127.0.0.1 with a port the system picks, and a metrics listener."""

    def __init__(self, *extra, tls=None):
        args = [relay_binary(), "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0", *extra]
        if tls:
            args += ["--tls-cert", str(tls[0]), "--tls-key", str(tls[1])]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        self.port = int(self._line("listening on ").rsplit(":", 1)[1])
        self.metrics_port = int(self._line("metrics on ").rsplit(":", 1)[1])

    def _pump(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _line(self, prefix, timeout=15.0):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"vorel-relay printed no {prefix!r} line in {timeout} s")
        if line is None or not line.startswith(prefix):
            self.process.kill()
            raise AssertionError(f"expected {prefix!r}, got {line!r}: {self.process.stderr.read()}")
        return line[len(prefix):].strip()

    @property
    def pid(self):
        return self.process.pid

    def status_kib(self, field):
        """A field of /proc/PID/status in KiB (VmRSS, VmHWM)."""
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"no {field} in /proc/{self.pid}/status")

    def metrics(self):
        """The metrics as {"name{labels}": value}."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics",
                                    timeout=5) as response:
            text = response.read().decode()
        values = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                values[name] = int(value)
        return values

    def wait_for_metric(self, name, at_least, timeout=20.0):
        """Polls the metrics until `name` reaches `at_least`; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.metrics().get(name, 0)
            if value >= at_least or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def stop(self):
        """SIGTERM, then the exit code (bounded wait; killed if it does not stop)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
            raise AssertionError("vorel-relay did not stop on SIGTERM")


class HonestPair:
    """Two clients that keep exchanging datagrams through the relay from a thread of their own:
    A sends a numbered datagram to B, B echoes it, A waits for the echo (resending after a
    second, as a real transport would). `round_trips` counts completed exchanges."""

    def __init__(self, port):
        self.a, self.b = RelayClient(port), RelayClient(port)
        self.a.handshake()
        self.b.handshake()
        self.round_trips = 0
        self.error = None
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run_a, daemon=True),
                         threading.Thread(target=self._run_b, daemon=True)]
        for thread in self._threads:
            thread.start()

    def _run_b(self):
        try:
            self.b.sock.settimeout(1.0)
            while not self._stop.is_set():
                try:
                    source, datagram = self.b.next_packet()
                except socket.timeout:
                    continue
                if source == self.a.id:
                    self.b.send_packet(self.a.id, datagram)
        except Exception as error:  # reported by wait_for
            if not self._stop.is_set():
                self.error = error

    def _run_a(self):
        try:
            self.a.sock.settimeout(1.0)
            sequence = 0
            while not self._stop.is_set():
                sequence += 1
                datagram = struct.pack(">Q", sequence) + b"h" * 1192
                self.a.send_packet(self.b.id, datagram)
                while not self._stop.is_set():
                    try:
                        source, echoed = self.a.next_packet()
                    except socket.timeout:
                        self.a.send_packet(self.b.id, datagram)
                        continue
                    if source == self.b.id and echoed == datagram:
                        self.round_trips += 1
                        break
        except Exception as error:
            if not self._stop.is_set():
                self.error = error

    def wait_for(self, more, timeout=30.0):
        """Waits until `more` round trips beyond the current count are done; asserts it."""
        target = self.round_trips + more
        deadline = time.monotonic() + timeout
        while self.round_trips < target and self.error is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert self.error is None, f"the honest pair failed: {self.error!r}"
        assert self.round_trips >= target, (
            f"the honest pair made {self.round_trips} of {target} round trips")

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(timeout=5)
        self.a.close()
        self.b.close()

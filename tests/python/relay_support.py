"""A `vorel-relay` server on loopback for the tests, and peers in processes of their own."""

import os
import pathlib
import queue
import subprocess
import sys
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def relay_binary():
    path = os.environ.get("VOREL_RELAY_BIN") or str(REPO / "build" / "relay" / "vorel-relay")
    if not os.access(path, os.X_OK):
        pytest.skip(f"the relay server is not built ({path})")
    return path


class Lines:
    """A process's stdout lines, read by a thread so that every wait for one is bounded."""

    def __init__(self, process):
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, args=(process.stdout,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line)
        self.lines.put(None)

    def after(self, prefix, timeout=30.0):
        """The rest of the next line starting with `prefix`."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"no line starting with {prefix!r} within {timeout} s")
            if line is None:
                raise AssertionError(f"the process ended before a line starting with {prefix!r}")
            if line.startswith(prefix):
                return line[len(prefix):].strip()


class RelayServer:
    """One relay process on 127.0.0.1; `restart()` brings a new one up on the same port."""

    def __init__(self, *extra, scheme="http"):
        self.extra = list(extra)
        self.scheme = scheme
        self.port = 0
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(
            [relay_binary(), "--listen", f"127.0.0.1:{self.port}", *self.extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.port = int(Lines(self.process).after("listening on ", 10.0).rsplit(":", 1)[1])

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def restart(self):
        self.kill()
        self.start()


class PeerProcess:
    """A Python script in its own process, talking through its stdout lines."""

    def __init__(self, script, env):
        self.process = subprocess.Popen([sys.executable, "-u", str(script)], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.lines = Lines(self.process)

    def value(self, name, timeout=30.0):
        """The value of the next line "name value" (or "" for a bare "name")."""
        return self.lines.after(name, timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


def self_signed_certificate(folder):
    """(certificate, key) PEM files for 127.0.0.1, made with openssl."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


class ConnectProxy:
    """An HTTP CONNECT proxy on loopback that records the targets it tunnelled to."""

    def __init__(self):
        import socket

        self.targets = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        import socket

        head = b""
        while b"\r\n\r\n" not in head and len(head) < 8192:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        method, target = head.split(b" ")[:2]
        if method != b"CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\n\r\n")
            return client.close()
        self.targets.append(target.decode())
        host, port = target.decode().rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)), timeout=10)
        upstream.settimeout(None)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(a, b):
            try:
                while data := a.recv(65536):
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)

    def close(self):
        self.listener.close()


def relay_env(url):
    env = dict(os.environ)
    env["VOREL_RELAY_URLS"] = url
    return env

"""256 MiB one way over one stream between two processes on loopback: `write_all` of 1 MiB
chunks on one side, `read` on the other, against asyncio TCP streams doing the same, and against
ngtcp2's sample apps (Debian `ngtcp2-server` / `ngtcp2-client`: gtlsserver serves a generated
256 MiB body, gtlsclient fetches it) in the same run. Each transfer is timed by the sender from
its first write until the receiver reports the byte count (for the sample apps: the client
process's wall time, start-up and handshake included). The repetitions of the three are
interleaved; figures are medians.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/stream_throughput.py
"""

import asyncio
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from vorel import _vorel

ALPN = b"bench/stream"
SIZE = 256 * 1024 * 1024
CHUNK = 1024 * 1024
REPETITIONS = 7
TARGET = 1.50
TCP_TARGET = 0.40


def loopback_config(alpns):
    return _vorel.EndpointConfig(list(alpns), relay_mode="disabled", bind_addr="127.0.0.1:0")


# The receiving process.

async def receive():
    async def drain_stream(send, recv):
        total = 0
        while (data := await recv.read(CHUNK)) is not None:
            total += len(data)
        await send.write_all(struct.pack("<Q", total))
        await send.finish()

    async def accept_streams(conn):
        while True:
            try:
                send, recv = await conn.accept_bi()
            except Exception:
                return
            asyncio.ensure_future(drain_stream(send, recv))

    async def drain_tcp(reader, writer):
        total = 0
        while data := await reader.read(CHUNK):
            total += len(data)
        writer.write(struct.pack("<Q", total))
        await writer.drain()
        writer.close()

    endpoint = await _vorel.create_endpoint_with_config(loopback_config([ALPN]))
    tcp = await asyncio.start_server(drain_tcp, "127.0.0.1", 0)
    port = tcp.sockets[0].getsockname()[1]
    print(endpoint.endpoint_addr_info().to_bytes().hex(), port, flush=True)
    while True:
        conn = await endpoint.accept()
        asyncio.ensure_future(accept_streams(conn))


# The sending process.

async def send_over_stream(conn, chunk):
    start = time.perf_counter()
    send, recv = await conn.open_bi()
    for _ in range(SIZE // CHUNK):
        await send.write_all(chunk)
    await send.finish()
    total = struct.unpack("<Q", await recv.read_exact(8))[0]
    elapsed = time.perf_counter() - start
    assert total == SIZE, total
    return elapsed


async def send_over_tcp(port, chunk):
    start = time.perf_counter()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    for _ in range(SIZE // CHUNK):
        writer.write(chunk)
        await writer.drain()
    writer.write_eof()
    total = struct.unpack("<Q", await reader.readexactly(8))[0]
    elapsed = time.perf_counter() - start
    writer.close()
    assert total == SIZE, total
    return elapsed


class SampleApps:
    """gtlsserver serving generated bodies on a loopback UDP port, fetched by gtlsclient."""

    def __init__(self, server, client, workdir):
        self.client = client
        self.workdir = workdir
        key, cert = os.path.join(workdir, "key.pem"), os.path.join(workdir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.server = subprocess.Popen(
            [server, "-q", f"--max-dyn-length={SIZE}", "-d", workdir, "127.0.0.1",
             str(self.port), key, cert], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"https://127.0.0.1:{self.port}/{SIZE}"

    def fetch(self, download=None):
        args = [self.client, "-q", "--exit-on-all-streams-close", "--no-quic-dump",
                "--no-http-dump"]
        if download:
            args.append(f"--download={download}")
        start = time.perf_counter()
        subprocess.run(args + ["127.0.0.1", str(self.port), self.url], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return time.perf_counter() - start

    def check(self):
        """One untimed fetch saved to disk: the body must be the full 256 MiB."""
        download = os.path.join(self.workdir, "download")
        os.mkdir(download)
        for _ in range(20):  # the server may still be starting
            try:
                self.fetch(download)
                break
            except subprocess.CalledProcessError:
                time.sleep(0.1)
        saved = os.path.join(download, str(SIZE))
        size = os.path.getsize(saved) if os.path.exists(saved) else 0
        shutil.rmtree(download)
        if size != SIZE:
            sys.exit(f"bench stream_throughput: gtlsclient fetched {size} bytes, not {SIZE}")

    def close(self):
        self.server.kill()
        self.server.wait()


async def measure(address, port, apps):
    chunk = os.urandom(CHUNK)
    client = await _vorel.create_endpoint_with_config(loopback_config([ALPN]))
    conn = await client.connect_node_addr(_vorel.NodeAddr.from_bytes(bytes.fromhex(address)), ALPN)
    loop = asyncio.get_running_loop()
    runs = {"vorel stream": lambda: send_over_stream(conn, chunk),
            "asyncio TCP": lambda: send_over_tcp(port, chunk)}
    if apps is not None:
        apps.check()
        runs["ngtcp2 sample apps"] = lambda: loop.run_in_executor(None, apps.fetch)
    times = {name: [] for name in runs}
    for _ in range(REPETITIONS):
        for name, run in runs.items():
            times[name].append(await run())
    await client.close()
    return {name: SIZE / (1024 * 1024) / statistics.median(seconds)
            for name, seconds in times.items()}


def main():
    if sys.argv[1:] == ["--receive"]:
        asyncio.run(receive())
        return
    server = shutil.which("gtlsserver") or shutil.which("gtlsserver", path="/usr/sbin")
    client = shutil.which("gtlsclient")
    receiver = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--receive"],
                                stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    apps = None
    try:
        address, port = receiver.stdout.readline().split()
        with tempfile.TemporaryDirectory(prefix="vorel-bench-") as workdir:
            if server and client and shutil.which("openssl"):
                apps = SampleApps(server, client, workdir)
            try:
                rates = asyncio.run(measure(address, int(port), apps))
            finally:
                if apps is not None:
                    apps.close()
    finally:
        receiver.kill()
        receiver.wait()
    for name, rate in rates.items():
        print(f"{name:>20}: {rate:8.1f} MiB/s")
    ours = rates["vorel stream"]
    tcp_ratio = ours / rates["asyncio TCP"]
    if apps is None:
        print("ngtcp2 sample apps not installed (gtlsserver, gtlsclient, openssl)")
        print(f"bench stream_throughput: ratio {tcp_ratio:.2f} to asyncio TCP, not to the sample apps")
        return
    print(f"asyncio TCP: ratio {tcp_ratio:.2f} (target {TCP_TARGET:.2f})")
    print(f"bench stream_throughput: ratio {ours / rates['ngtcp2 sample apps']:.2f}"
          f" (target {TARGET:.2f})")


if __name__ == "__main__":
    main()

"""Calls and bulk streams through a local `vorel-relay`, against the same over a direct
loopback path, in one run; plus the relay's CPU time per forwarded MiB, the time from a dial by
id (lookup included) to the first reply, and the relay's memory with 1,000 connected clients.
The relay runs with its per-client rate limit off: the benchmark measures what the path can
carry, not an operator's policy (with the default 64 MiB/s limit a bulk stream gets about that).

    python bench/relay.py            # the benchmark (needs build/relay/vorel-relay)
    python bench/relay.py serve      # the far peer, started by the benchmark itself
"""

import asyncio
import os
import pathlib
import socket
import struct
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
RELAY = os.environ.get("VOREL_RELAY_BIN") or str(REPO / "build" / "relay" / "vorel-relay")
RPC_ALPN, SINK_ALPN = b"vorel/1", b"bench/sink"
FLAG_TRAILER, FLAG_HEADER, FLAG_END_STREAM = 0x02, 0x04, 0x40
CALLERS, CALL_SECONDS = 64, 3.0
BULK_BYTES = 256 << 20
MEMORY_CLIENTS = 1000


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def serve():
    """The far peer: answers calls on RPC_ALPN, and on SINK_ALPN reads a stream to its end and
    answers with the byte count."""
    from vorel import _vorel

    frame = _vorel.contract.encode_frame

    async def calls(send, recv):
        _, _, request, _ = await recv.read_request()
        await send.write_response(frame(request, 0), frame(b"ok", FLAG_TRAILER))

    async def sink(send, recv):
        count = 0
        while (chunk := await recv.read(1 << 20)) is not None:
            count += len(chunk)
        await send.write_all(struct.pack("<Q", count))
        await send.finish()

    async def connection(alpn, conn):
        handler = calls if alpn == RPC_ALPN else sink
        while True:
            try:
                send, recv = await conn.accept_bi()
            except _vorel.MeshError:
                return
            asyncio.ensure_future(handler(send, recv))

    relay_only = os.environ.get("VOREL_RELAY_URLS") is not None
    config = _vorel.EndpointConfig([RPC_ALPN, SINK_ALPN], bind_addr="127.0.0.1:0",
                                   clear_ip_transports=relay_only,
                                   relay_mode=None if relay_only else "disabled")
    node = await _vorel.MeshNode.memory_with_alpns([RPC_ALPN, SINK_ALPN], config)
    say("addr " + node.node_addr_info().to_bytes().hex())
    while True:
        alpn, conn = await node.accept_vorel()
        asyncio.ensure_future(connection(alpn, conn))


class Process:
    def __init__(self, args, env=None):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)

    def line(self, prefix):
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError(f"process ended before {prefix!r}")
            if line.startswith(prefix):
                return line[len(prefix):].strip()

    def cpu_seconds(self):
        fields = open(f"/proc/{self.process.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_mib(self):
        for line in open(f"/proc/{self.process.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def kill(self):
        self.process.kill()
        self.process.wait()


async def calls_per_second(conn):
    from vorel import _vorel

    header = _vorel.contract.encode_frame(b"/bench/echo", FLAG_HEADER)
    request = _vorel.contract.encode_frame(b"x" * 64, FLAG_END_STREAM)
    done = 0
    stop = time.perf_counter() + CALL_SECONDS

    async def caller():
        nonlocal done
        while time.perf_counter() < stop:
            await conn.unary_call(header, request)
            done += 1

    await asyncio.gather(*(caller() for _ in range(CALLERS)))
    return done / CALL_SECONDS


async def bulk_mib_per_second(conn):
    send, recv = await conn.open_bi()
    chunk = os.urandom(1 << 20)
    start = time.perf_counter()
    for _ in range(BULK_BYTES // len(chunk)):
        await send.write_all(chunk)
    await send.finish()
    count = struct.unpack("<Q", await recv.read_exact(8))[0]
    elapsed = time.perf_counter() - start
    assert count == BULK_BYTES, count
    return BULK_BYTES / (1 << 20) / elapsed


async def measure(peer_addr, relay=None, relay_process=None):
    from vorel import _vorel

    addr = _vorel.NodeAddr.from_bytes(bytes.fromhex(peer_addr))
    if relay:
        config = _vorel.EndpointConfig([RPC_ALPN], clear_ip_transports=True)
    else:
        config = _vorel.EndpointConfig([RPC_ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0")
    node = await _vorel.MeshNode.memory_with_alpns([RPC_ALPN], config)
    client = _vorel.net_client(node)
    result = {}
    try:
        start = time.perf_counter()
        conn = await (client.connect(addr.endpoint_id, RPC_ALPN) if relay
                      else client.connect_node_addr(addr, RPC_ALPN))
        await conn.unary_call(_vorel.contract.encode_frame(b"/bench/echo", FLAG_HEADER),
                              _vorel.contract.encode_frame(b"hi", FLAG_END_STREAM))
        result["first_reply_ms"] = (time.perf_counter() - start) * 1000
        await calls_per_second(conn)  # warm-up
        result["calls"] = await calls_per_second(conn)
        sink = await (client.connect(addr.endpoint_id, SINK_ALPN) if relay
                      else client.connect_node_addr(addr, SINK_ALPN))
        cpu_before = relay_process.cpu_seconds() if relay_process else 0.0
        result["bulk"] = await bulk_mib_per_second(sink)
        if relay_process:
            result["cpu_ms_per_mib"] = (relay_process.cpu_seconds() - cpu_before) * 1000 / (
                BULK_BYTES / (1 << 20))
    finally:
        await node.close()
    return result


def relay_handshake(sock, secret, public):
    """Connects one raw client: upgrade, then the signed challenge."""
    from vorel import _vorel

    sock.sendall(b"GET /vorel-relay HTTP/1.1\r\nHost: bench\r\nConnection: Upgrade\r\n"
                 b"Upgrade: vorel-relay/1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(4096)
    data = data.split(b"\r\n\r\n", 1)[1]
    while len(data) < 5 + 32:
        data += sock.recv(4096)
    challenge = data[5:37]
    signature = _vorel.ed25519_sign(secret, b"vorel-relay/1 challenge" + challenge)
    sock.sendall(bytes([0x02]) + struct.pack(">I", 96) + public + signature)


def memory_with_clients(relay_process, port):
    from vorel import _vorel

    before = relay_process.rss_mib()
    sockets = []
    for _ in range(MEMORY_CLIENTS):
        secret, public = _vorel.ed25519_generate_keypair()
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        relay_handshake(sock, secret, public)
        sockets.append(sock)
    time.sleep(1.0)
    after = relay_process.rss_mib()
    for sock in sockets:
        sock.close()
    return before, after


def main():
    if not os.access(RELAY, os.X_OK):
        sys.exit(f"bench relay: {RELAY} is not built (make build)")
    relay = Process([RELAY, "--listen", "127.0.0.1:0", "--rate-limit-bytes-per-sec", "0"])
    port = int(relay.line("listening on ").rsplit(":", 1)[1])
    url = f"http://127.0.0.1:{port}"
    me = [sys.executable, __file__, "serve"]
    direct_peer = Process(me, {k: v for k, v in os.environ.items() if k != "VOREL_RELAY_URLS"})
    relay_peer = Process(me, dict(os.environ, VOREL_RELAY_URLS=url))
    try:
        direct = asyncio.run(measure(direct_peer.line("addr ")))
        os.environ["VOREL_RELAY_URLS"] = url
        relayed = asyncio.run(measure(relay_peer.line("addr "), relay=url, relay_process=relay))
        before, after = memory_with_clients(relay, port)
    finally:
        for process in (direct_peer, relay_peer, relay):
            process.kill()
    print(f"unary calls/s with {CALLERS} callers: direct {direct['calls']:.0f}, "
          f"relay {relayed['calls']:.0f}")
    print(f"bulk stream MiB/s: direct {direct['bulk']:.1f}, relay {relayed['bulk']:.1f}")
    print(f"bench relay_unary: ratio {relayed['calls'] / direct['calls']:.2f} (target 0.50)")
    print(f"bench relay_bulk: ratio {relayed['bulk'] / direct['bulk']:.2f} (target 0.50)")
    print(f"bench relay_cpu_per_mib: {relayed['cpu_ms_per_mib']:.2f} ms")
    print(f"bench relay_dial_by_id_first_reply: {relayed['first_reply_ms']:.1f} ms")
    print(f"bench relay_rss_1000_clients: {after:.1f} MiB (idle {before:.1f} MiB)")


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        asyncio.run(serve())
    else:
        main()

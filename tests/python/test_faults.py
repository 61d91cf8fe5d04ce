"""Calls and streams to a peer in another process across a link that loses, delays, reorders
and duplicates datagrams; and a peer killed while a call, a read or a write waits on it.

The proxy prints its seed; `FAULTS_SEED=N` replays the same loss and reorder decisions.
"""

import asyncio
import hashlib
import os
import random
import select
import subprocess
import sys
import typing

import pytest

import fault_peer
from helpers import frame
from fault_peer import FLAG_END_STREAM, FLAG_HEADER, FLAG_TRAILER, HANG, RPC_ALPN, STREAM_ALPN
from udp_impairment import Impairment, ImpairmentProxy
from vorel import _vorel

# The client's, in seconds, so that a dead peer is noticed quickly; its keep-alives keep a
# silent but live peer from being taken for dead, even when a loaded machine delays a few.
IDLE_TIMEOUT, KEEP_ALIVE = 2.5, 0.25


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


class Peer:
    """`fault_peer.py` in its own process. Its stdout is unbuffered so that waiting for a line
    with `select` never misses one already read ahead."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, fault_peer.__file__],
                                        stdout=subprocess.PIPE, bufsize=0, env=dict(os.environ))
        try:
            self.addr = _vorel.NodeAddr.from_bytes(bytes.fromhex(self.line(timeout=20)))
        except BaseException:
            self.kill()
            raise
        host, port = self.addr.direct_addresses[0].rsplit(":", 1)
        self.server = (host, int(port))

    def line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        assert ready, f"the peer printed nothing in {timeout} s"
        line = self.process.stdout.readline().decode().strip()
        assert line, f"the peer exited with status {self.process.wait(5)}"
        return line

    async def expect(self, line, timeout=10.0):
        assert await asyncio.wait_for(asyncio.to_thread(self.line, timeout), timeout + 1) == line

    def kill(self):
        self.process.kill()
        self.process.wait(10)


@pytest.fixture
def peer():
    peer = Peer()
    yield peer
    peer.kill()


@pytest.fixture
def link(peer):
    """Starts a proxy to the peer with the given impairment; it is stopped after the test."""
    proxies = []

    def start(impairment):
        seed = os.environ.get("FAULTS_SEED")
        proxies.append(ImpairmentProxy(peer.server, impairment,
                                       seed=None if seed is None else int(seed)).start())
        return proxies[-1]

    yield start
    for proxy in proxies:
        proxy.stop()


async def client_endpoint(**settings):
    config = _vorel.EndpointConfig([RPC_ALPN, STREAM_ALPN], relay_mode="disabled",
                                   bind_addr="127.0.0.1:0", **settings)
    return await _vorel.create_endpoint_with_config(config)


async def dial(client, peer, proxy, alpn):
    """A connection to the peer whose only known address is the proxy's."""
    through_proxy = _vorel.NodeAddr(peer.addr.endpoint_id, None, [proxy.address])
    return await asyncio.wait_for(client.connect_node_addr(through_proxy, alpn), 20)


def assert_still_through(conn, proxy):
    # Had the connection found the peer's own address, the traffic would have bypassed the
    # impairments and the test proved nothing.
    assert conn.transport_snapshot().peer_addr == ("127.0.0.1", proxy.port)


class Profile(typing.NamedTuple):
    impairment: Impairment
    stream_bytes: int  # echoed on one stream


# Loss together with delay keeps the congestion window small, so that profile moves fewer bytes
# to stay within the time budget.
PROFILES = {
    "lossy": Profile(Impairment(loss=0.05, reorder=0.05), 4 << 20),
    "slow": Profile(Impairment(delay=0.05, jitter=0.01, reorder=0.1), 4 << 20),
    "lossy-slow-duplicating": Profile(
        Impairment(loss=0.05, delay=0.05, reorder=0.05, duplicate=0.05), 512 << 10),
}


@pytest.mark.parametrize("profile", PROFILES.values(), ids=PROFILES.keys())
def test_unary_calls_arrive_intact(run, peer, link, profile):
    proxy = link(profile.impairment)
    rng = random.Random(proxy.seed)
    # Mostly small requests with a few of 64 KiB that span many datagrams; all in flight at
    # once, so that they also queue for streams.
    payloads = [rng.randbytes(65536 if i % 25 == 0 else int(2 ** rng.uniform(0, 12)))
                for i in range(200)]
    header = frame(b"/faults/echo", FLAG_HEADER)

    async def main():
        conn = await dial(await client_endpoint(), peer, proxy, RPC_ALPN)
        replies = await asyncio.gather(
            *(conn.unary_call(header, frame(p, FLAG_END_STREAM)) for p in payloads))
        assert_still_through(conn, proxy)
        return [(digest(r[0]), r[1:]) for r in replies]

    expected = [(digest(p), (0, b"ok", FLAG_TRAILER)) for p in payloads]
    assert run(main(), timeout=60) == expected


@pytest.mark.parametrize("profile", PROFILES.values(), ids=PROFILES.keys())
def test_a_stream_echoes_every_byte_in_order(run, peer, link, profile):
    proxy = link(profile.impairment)
    data = random.Random(proxy.seed).randbytes(profile.stream_bytes)

    async def main():
        conn = await dial(await client_endpoint(), peer, proxy, STREAM_ALPN)
        send, recv = await conn.open_bi()

        async def write():
            await send.write_all(data)
            await send.finish()

        writing = asyncio.ensure_future(write())
        echoed = await recv.read_to_end(len(data))
        await writing
        assert_still_through(conn, proxy)
        return digest(echoed)

    assert run(main(), timeout=60) == digest(data)


# Each starts an operation that waits on the peer, and returns it with whatever must stay
# referenced meanwhile: a stream half that is dropped ends its direction, and the peer would
# then end the stream cleanly.

async def call_in_flight(peer, conn):
    call = asyncio.ensure_future(conn.unary_call(frame(HANG, FLAG_HEADER),
                                                 frame(b"x", FLAG_END_STREAM)))
    await peer.expect(HANG.decode())  # the peer holds the call and will never answer
    return call, ()


async def read_in_flight(peer, conn):
    send, recv = await conn.open_bi()
    await send.write_all(b"ping")
    assert await asyncio.wait_for(recv.read_exact(4), 10) == b"ping"
    return asyncio.ensure_future(recv.read(100)), (send, recv)


async def write_in_flight(peer, conn):
    # Nothing reads the echo, so the peer's writes and then ours wait for flow-control room
    # (the peer's windows take about 10 MiB before that).
    send, recv = await conn.open_bi()
    return asyncio.ensure_future(send.write_all(bytes(32 << 20))), (send, recv)


IN_FLIGHT = {  # name: (ALPN, start, message of the error it ends with)
    "call": (RPC_ALPN, call_in_flight, "stream ended before response: timed out"),
    "read": (STREAM_ALPN, read_in_flight, "timed out"),
    "write": (STREAM_ALPN, write_in_flight, "timed out"),
}


def test_a_killed_peer_fails_every_wait_on_it_within_the_idle_timeout(run, peer, link):
    # Through the proxy, no ICMP error from the dead peer's port reaches the client: it learns
    # of the death only by silence, as with a peer on another machine.
    proxy = link(Impairment())

    async def main():
        # The small receive window stops the peer's echo early, so that a write waits soon.
        client = await client_endpoint(transport_max_idle_timeout_ms=int(IDLE_TIMEOUT * 1000),
                                       transport_keep_alive_interval_ms=int(KEEP_ALIVE * 1000),
                                       transport_stream_receive_window=64 << 10)
        conns = {alpn: await dial(client, peer, proxy, alpn) for alpn in (RPC_ALPN, STREAM_ALPN)}
        waiting, _streams = {}, []
        for name, (alpn, start, _) in IN_FLIGHT.items():
            waiting[name], streams = await start(peer, conns[alpn])
            _streams.append(streams)
        # Without this the test would also pass if the waits failed on their own, peer alive.
        await asyncio.sleep(IDLE_TIMEOUT + 0.5)
        assert not [f for f in waiting.values() if f.done()], waiting
        peer.kill()
        ends = await asyncio.wait_for(
            asyncio.gather(*waiting.values(), return_exceptions=True), IDLE_TIMEOUT + 1.5)
        closed = [await asyncio.wait_for(c.closed(), 5) for c in conns.values()]
        return ({name: (type(end), str(end)) for name, end in zip(waiting, ends)},
                [c["kind"] for c in closed])

    assert run(main()) == ({name: (_vorel.MeshError, message)
                            for name, (_, _, message) in IN_FLIGHT.items()},
                           ["TimedOut", "TimedOut"])

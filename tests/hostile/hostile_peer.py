"""Peers that misbehave towards a node, and a node in its own process to aim them at.

Run as a script, this file is either
- `serve`: the node. It serves every call on `RPC_ALPN` through the reactor with an echo,
  prints one line, its node address as hex bytes, and serves until killed. Its own process
  keeps everyone else's allocations out of the memory it reports;
- `ATTACK ADDRESS COUNT`: one attack on the node at ADDRESS (hex bytes). It prints `done` when
  the attack is complete or in place, and holds what it made until killed.

The attacks drive the low-level client API the way a hostile peer would, and each keeps
whatever must stay referenced for the attack to last: a stream half that is dropped ends its
direction, which would turn a held-open attack into a finished one.
"""

import asyncio
import os
import select
import struct
import subprocess
import sys

from vorel import _vorel

RPC_ALPN = b"vorel/1"
FLAG_TRAILER, FLAG_HEADER, FLAG_END_STREAM = 0x02, 0x04, 0x40
HUGE = 16 << 20  # the largest body length a frame may announce


def frame(payload, flags):
    return _vorel.contract.encode_frame(payload, flags)


def loopback_config(alpns=(RPC_ALPN,), **settings):
    return _vorel.EndpointConfig(list(alpns), relay_mode="disabled", bind_addr="127.0.0.1:0",
                                 **settings)


async def client_endpoint(**settings):
    return await _vorel.create_endpoint_with_config(loopback_config(**settings))


# ---- attacks ----

async def announce_huge_frames(conn, streams):
    """On each of `streams` streams: a valid call header, then the prefix of a request frame
    that announces `HUGE` bytes, and nothing more. A node that sized its buffers from the
    announcement would hold `streams * HUGE` bytes for 11 bytes a stream."""
    prefix = struct.pack("<I", HUGE) + bytes([FLAG_END_STREAM])
    held = []
    for _ in range(streams):
        send, recv = await conn.open_bi()
        await send.write_all(frame(b"/hostile/echo", FLAG_HEADER) + prefix)
        held.append((send, recv))
    return held


async def churn_streams(conn, count, workers=16):
    """Opens `count` streams, each with 2 bytes (half a length prefix), its end, and a stop of
    its receiving half, as fast as the node grants streams. `workers` keep streams in flight
    at once, so that the node, not one round trip, sets the pace."""
    left = count

    async def worker():
        nonlocal left
        while left > 0:
            left -= 1
            send, recv = await conn.open_bi()
            recv.stop(0)
            await send.write_all(b"\x05\x00")
            await send.finish()

    await asyncio.gather(*(worker() for _ in range(workers)))


async def dial_flood(node_addr, count, endpoints=8, in_flight=48, keep_alive_ms=5000):
    """`count` connections to `node_addr` from `endpoints` client endpoints, never used but
    kept alive, so that no idle time-out reaps them. At most `in_flight` handshakes are under
    way at once: past its share for one address (64) the node makes further clients prove
    their address and has them wait, so a flood that stays within it is the faster one.
    Returns (endpoints, connections or the exceptions of the dials that failed); a connection
    the caller drops is closed."""
    clients = [await client_endpoint(transport_keep_alive_interval_ms=keep_alive_ms)
               for _ in range(endpoints)]
    room = asyncio.Semaphore(in_flight)

    async def dial(client):
        async with room:
            return await client.connect_node_addr(node_addr, RPC_ALPN)

    dials = [dial(clients[i % endpoints]) for i in range(count)]
    return clients, await asyncio.gather(*dials, return_exceptions=True)


# ---- a well-behaved client ----

async def round_trips(conn, count, payload=bytes(64)):
    """The wall time, in seconds, of each of `count` unary calls made one after another."""
    loop = asyncio.get_running_loop()
    request = frame(b"/hostile/echo", FLAG_HEADER) + frame(payload, FLAG_END_STREAM)
    times = []
    for _ in range(count):
        start = loop.time()
        reply = await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, request), 10)
        times.append(loop.time() - start)
        assert reply == (payload, 0, b"ok"), reply
    return times


# ---- the node and the attackers, each in its own process ----

class Process:
    """This file run as a script with `args`; it reports by printing lines. Its stdout is
    unbuffered so that waiting for a line with `select` never misses one already read ahead."""

    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, __file__, *map(str, args)],
                                        stdout=subprocess.PIPE, bufsize=0, env=dict(os.environ))

    def line(self, timeout):
        """The next line, or None when none comes within `timeout` seconds."""
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return None
        line = self.process.stdout.readline().decode().strip()
        assert line, f"{self.process.args[2]} exited with {self.process.wait(5)}"
        return line

    def stop(self):
        self.process.kill()
        self.process.wait(10)


class Server(Process):
    """The node under attack. Its first line is its address."""

    def __init__(self, timeout=20.0):
        super().__init__("serve")
        try:
            line = self.line(timeout)
            assert line, f"the node printed no address in {timeout} s"
            self.addr = _vorel.NodeAddr.from_bytes(bytes.fromhex(line))
        except BaseException:
            self.stop()
            raise

    def memory(self):
        """(VmRSS, VmHWM) of the node, in bytes: what it holds now, and the most it ever held."""
        fields = {}
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                name, _, value = line.partition(":")
                fields[name] = value.split()
        assert self.process.poll() is None, f"the node exited with {self.process.returncode}"
        return tuple(int(fields[name][0]) * 1024 for name in ("VmRSS", "VmHWM"))


class Attacker(Process):
    """One of the attacks above, against `server`, from another process, so that the attack's
    own work does not slow the well-behaved client that measures the node. It prints `done`
    once the attack is complete (or in place, for one held open), and then holds all it made
    until stopped."""

    def __init__(self, server, attack, count):
        super().__init__(attack, server.addr.to_bytes().hex(), count)

    def done(self, timeout=0.0):
        line = self.line(timeout)
        assert line in (None, "done"), line
        return line == "done"


async def attack(name, addr, count):
    node_addr = _vorel.NodeAddr.from_bytes(bytes.fromhex(addr))
    if name == "dial_flood":
        held = await dial_flood(node_addr, count)  # a node may refuse some: that is no fault
    else:
        client = await client_endpoint()
        conn = await client.connect_node_addr(node_addr, RPC_ALPN)
        held = conn, await ATTACKS[name](conn, count)
    sys.stdout.write("done\n")
    sys.stdout.flush()
    await asyncio.Event().wait()  # `held` with it, until killed


ATTACKS = {"announce_huge_frames": announce_huge_frames, "churn_streams": churn_streams}


async def echo(event):
    sender = event.take_sender()
    await sender.submit(frame(event.request_payload or b"", 0), frame(b"ok", FLAG_TRAILER))


async def serve():
    node = await _vorel.MeshNode.memory_with_alpns([RPC_ALPN], loopback_config())
    handle = _vorel.start_reactor(node, 1024)
    sys.stdout.write(node.node_addr_info().to_bytes().hex() + "\n")
    sys.stdout.flush()
    while (event := await handle.next_event()) is not None:
        if event.kind == "call":
            asyncio.ensure_future(echo(event))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(serve())
    else:
        asyncio.run(attack(sys.argv[1], sys.argv[2], int(sys.argv[3])))

"""Throughput of 256 MiB pushed through a tunnel to a local TCP sink, against a direct loopback
TCP connection to the same sink, in the same run. Informational: the tunnel adds QUIC (with its
encryption) and two copies on the serving node.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/tunnel.py
"""

import asyncio
import statistics
import time

from vorel import _vorel

ALPN = b"vorel/1"
TOTAL = 256 * 1024 * 1024
CHUNK = 1024 * 1024
REPETITIONS = 3


class Sink:
    """A TCP service that discards what it reads and reports when a whole run has arrived."""

    def __init__(self):
        self.received = 0
        self.done = None

    async def handle(self, reader, writer):
        while data := await reader.read(1 << 20):
            self.received += len(data)
            if self.received >= TOTAL and not self.done.done():
                self.done.set_result(None)
        writer.close()

    def expect_run(self):
        self.received = 0
        self.done = asyncio.get_running_loop().create_future()


async def direct_run(sink, port):
    sink.expect_run()
    start = time.perf_counter()
    _, writer = await asyncio.open_connection("127.0.0.1", port)
    block = bytes(CHUNK)
    for _ in range(TOTAL // CHUNK):
        writer.write(block)
        await writer.drain()
    await sink.done
    elapsed = time.perf_counter() - start
    writer.close()
    return TOTAL / elapsed / 2**20


async def tunnel_run(sink, port, to_server, from_client):
    sink.expect_run()
    ticket = from_client.authorize_tunnel([("tcp", "127.0.0.1", port)], 0)
    start = time.perf_counter()
    send, _recv = await to_server.open_tunnel(ticket)
    block = bytes(CHUNK)
    for _ in range(TOTAL // CHUNK):
        await send.write_all(block)
    await sink.done
    elapsed = time.perf_counter() - start
    await send.finish()
    return TOTAL / elapsed / 2**20


async def endpoint():
    config = _vorel.EndpointConfig([ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0")
    return await _vorel.create_endpoint_with_config(config)


async def main():
    sink = Sink()
    service = await asyncio.start_server(sink.handle, "127.0.0.1", 0)
    port = service.sockets[0].getsockname()[1]
    server, client = await endpoint(), await endpoint()
    to_server = await client.connect_node_addr(server.endpoint_addr_info(), ALPN)
    from_client = await server.accept()
    reactor, feeder = _vorel.create_reactor(16)
    feeder.feed(from_client)

    direct, tunnelled = [], []
    for _ in range(REPETITIONS):  # interleaved, so that machine noise hits both alike
        direct.append(await direct_run(sink, port))
        tunnelled.append(await tunnel_run(sink, port, to_server, from_client))
    d, t = statistics.median(direct), statistics.median(tunnelled)
    print(f"direct loopback TCP: {d:8.1f} MiB/s  (runs: {', '.join(f'{x:.0f}' for x in direct)})")
    print(f"through a tunnel:    {t:8.1f} MiB/s  (runs: {', '.join(f'{x:.0f}' for x in tunnelled)})")
    print(f"bench tunnel: ratio {t / d:.2f} (target 0.50)")
    service.close()
    del reactor


if __name__ == "__main__":
    if not hasattr(_vorel.ReactorFeeder, "feed"):
        print("bench tunnel: skipped (needs the reactor's ReactorFeeder.feed)")
    else:
        asyncio.run(main())

"""What the core's logging costs a program: connections made and closed per second between two
in-process nodes on loopback (each makes debug records, from both nodes), with the `vorel`
logger at CRITICAL (the core makes no record), at WARNING (the default: debug records are not
made, as the level is checked natively) and at DEBUG with a handler that drops every record
(each one is made, queued and handed to Python). The settings' runs are interleaved, each
repetition starting at another; rates are medians. The ratio line is WARNING against
CRITICAL: a disabled level should cost nothing.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/logging_cost.py
"""

import asyncio
import logging
import statistics
import time

from vorel import _vorel

ALPN = b"bench/log"
CONNECTIONS = 2000
REPETITIONS = 5
LEVEL_FOLLOWED = 1.5  # seconds: the core reads the logger's level once a second
LEVELS = {"CRITICAL": logging.CRITICAL, "WARNING": logging.WARNING, "DEBUG": logging.DEBUG}


class Dropping(logging.Handler):
    def emit(self, record):
        pass


def config():
    return _vorel.EndpointConfig([ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0")


async def rate(server, net):
    start = time.perf_counter()
    for _ in range(CONNECTIONS):
        conn = await net.connect_node_addr(server.node_addr_info(), ALPN)
        conn.close(0, b"")
    return CONNECTIONS / (time.perf_counter() - start)


async def measure():
    logger = logging.getLogger("vorel")
    logger.addHandler(Dropping())
    logger.propagate = False
    server = await _vorel.MeshNode.memory_with_alpns([ALPN], config())
    client = await _vorel.MeshNode.memory_with_alpns([ALPN], config())
    net = _vorel.net_client(client)
    rates = {name: [] for name in LEVELS}
    try:
        order = list(LEVELS.items())
        for repetition in range(REPETITIONS):
            # Each repetition starts at another level, so that no level always runs first.
            shift = repetition % len(order)
            for name, level in order[shift:] + order[:shift]:
                logger.setLevel(level)
                await asyncio.sleep(LEVEL_FOLLOWED)
                rates[name].append(await rate(server, net))
    finally:
        await client.close()
        await server.close()
    return {name: statistics.median(runs) for name, runs in rates.items()}


def main():
    rates = asyncio.run(measure())
    for name, value in rates.items():
        print(f"vorel logger at {name:>8}: {value:8.0f} connections/s")
    print(f"DEBUG against CRITICAL: ratio {rates['DEBUG'] / rates['CRITICAL']:.2f} (no target)")
    print(f"bench logging_cost: ratio {rates['WARNING'] / rates['CRITICAL']:.2f} (target 1.00:"
          " the default level against no records at all)")


if __name__ == "__main__":
    main()

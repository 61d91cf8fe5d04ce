"""Unary echo of messages from 64 B to 8 MiB: `MeshConnection.unary_call` (a fresh stream per
call; the peer answers with `read_request` and `write_response`, both sides Python) against
gRPC's asyncio unary echo with generic handlers, client and servers in separate processes on
loopback, with 1 and 8 concurrent callers. The repetitions of the two are interleaved; rates are
medians. Every size and caller count prints calls/s, MiB/s each way and the ratio; the last line
gives the smallest ratio over all of them.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/message_sizes.py
"""

import asyncio

from peers import (
    ALPN, FLAG_END_STREAM, FLAG_HEADER, GRPC_METHOD, Peer, cpu_line, grpc_caller, interleaved,
    loopback_config,
)
from vorel import _vorel

SIZES = [64, 1 << 10, 16 << 10, 256 << 10, 1 << 20, 8 << 20]
CALLERS = [1, 8]
BYTES_PER_RUN = 64 << 20  # calls per run are sized so that each run moves about this much
REPETITIONS = 5
TARGET = 1.00


def calls_per_caller(size, callers):
    return max(4, min(2000, BYTES_PER_RUN // size // callers))


def label(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1024 else f"{size} B"


async def measure(server, grpc_server):
    client = await _vorel.create_endpoint_with_config(loopback_config([ALPN]))
    conn = await client.connect_node_addr(server.node_addr(), ALPN)
    channel, grpc_unary = await grpc_caller(grpc_server.address)
    header = _vorel.contract.encode_frame(GRPC_METHOD.encode(), FLAG_HEADER)
    lines, ratios = [], []
    for size in SIZES:
        payload = bytes(size)
        request = _vorel.contract.encode_frame(payload, FLAG_END_STREAM)

        async def ours():
            return await conn.unary_call(header, request)

        async def grpc_call():
            return await grpc_unary(payload)

        assert (await ours())[0] == payload and await grpc_call() == payload
        kinds = {"ours": (ours, server.pid), "gRPC": (grpc_call, grpc_server.pid)}
        modes = {f"{callers} callers": (callers, calls_per_caller(size, callers))
                 for callers in CALLERS}
        for mode, runs in (await interleaved(kinds, modes, REPETITIONS)).items():
            (rate, _, p99), (theirs, _, their_p99) = runs["ours"].summary(), runs["gRPC"].summary()
            mib = size / (1 << 20)
            ratio = rate / theirs
            ratios.append((ratio, f"{label(size)}, {mode}"))
            print(f"{label(size):>7} {mode:>10}: ours {rate:8.0f} calls/s {rate * mib:7.1f} MiB/s"
                  f" p99 {p99 / 1e3:7.2f} ms   gRPC {theirs:8.0f} calls/s {theirs * mib:7.1f} MiB/s"
                  f" p99 {their_p99 / 1e3:7.2f} ms   ratio {ratio:.2f}")
            print(cpu_line(f"{label(size)}, {mode}", runs["ours"], runs["gRPC"], "gRPC"),
                  flush=True)
    await channel.close()
    await client.close()
    return ratios


def main():
    server, grpc_server = Peer("streams"), Peer("grpc")
    try:
        ratios = asyncio.run(measure(server, grpc_server))
    finally:
        server.close()
        grpc_server.close()
    smallest, where = min(ratios)
    print(f"bench message_sizes: ratio {smallest:.2f} at {where} (target {TARGET:.2f})")


if __name__ == "__main__":
    main()

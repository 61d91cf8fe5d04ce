"""`VorelCall.unary_fast_path` calls per second over one connection (pooled streams) against
`MeshConnection.unary_call` (a fresh stream per call) over the same connection in the same run,
with 1 and 64 concurrent callers. The peer is a Python process that reads every stream with
`read_request`, request after request until the stream ends, and answers each with the response
and trailer frames in one `write_all`: `write_response` finishes the stream after the trailer,
which would leave the pool a stream that can carry no second call. The repetitions of the two
are interleaved; rates are medians.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/fast_path.py
"""

import asyncio

from peers import (
    ALPN, FLAG_END_STREAM, FLAG_HEADER, Peer, cpu_line, interleaved, loopback_config,
    report_failures, timed,
)
from vorel import _vorel

MODES = {"1 caller": (1, 2000), "64 callers": (64, 100)}
REPETITIONS = 7
TARGET = 1.50


async def measure(server):
    client = await _vorel.create_endpoint_with_config(loopback_config([ALPN]))
    conn = await client.connect_node_addr(server.node_addr(), ALPN)
    payload = bytes(range(64))
    header = _vorel.contract.encode_frame(b"/bench.Echo/Unary", FLAG_HEADER)
    request = _vorel.contract.encode_frame(payload, FLAG_END_STREAM)
    request_pair = header + request
    fast_path = _vorel.VorelCall.unary_fast_path

    async def pooled():
        return await fast_path(conn, 0, request_pair)

    async def fresh():
        return await conn.unary_call(header, request)

    assert (await pooled())[0] == payload and (await fresh())[0] == payload
    for call in (pooled, fresh):
        await timed(call, 64, 10)  # warm up
    kinds = {"pooled": (pooled, server.pid), "fresh": (fresh, server.pid)}
    results = await interleaved(kinds, MODES, REPETITIONS)
    await client.close()
    return results


def main():
    server = Peer("pooled")
    try:
        results = asyncio.run(measure(server))
    finally:
        server.close()
    for mode, runs in results.items():
        ours, theirs = runs["pooled"].summary(), runs["fresh"].summary()
        print(f"{mode:>10}: unary_fast_path {ours[0]:8.0f} calls/s (p50 {ours[1]:5.0f} us,"
              f" p99 {ours[2]:5.0f} us)   unary_call {theirs[0]:8.0f} calls/s (p50 {theirs[1]:5.0f}"
              f" us, p99 {theirs[2]:5.0f} us)   ratio {ours[0] / theirs[0]:.2f}")
        print(cpu_line(mode, runs["pooled"], runs["fresh"], "unary_call"))
    report_failures()
    ours, theirs = (runs.summary() for runs in results["64 callers"].values())
    print(f"bench fast_path: ratio {ours[0] / theirs[0]:.2f} (target {TARGET:.2f})")


if __name__ == "__main__":
    main()

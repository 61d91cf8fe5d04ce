"""A full unary RPC round trip (a Python client with `VorelCall.unary_fast_path`, a Python
server handling `next_event` call events with `submit`, 64-byte payloads) against gRPC's asyncio
unary echo with generic handlers, client and servers in separate processes on loopback, with 1
and 64 concurrent callers. Reports calls/s and p50/p99 latency for both; the repetitions of the
two are interleaved, rates are medians, latencies are pooled over the repetitions.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/rpc.py
"""

import asyncio

from peers import (
    ALPN, FLAG_END_STREAM, FLAG_HEADER, GRPC_METHOD, Peer, compare_with_grpc, loopback_config,
    report,
)
from vorel import _vorel

MODES = {"1 caller": (1, 1500), "64 callers": (64, 80)}
TARGETS = {"1 caller": 1.50, "64 callers": 2.00}
REPETITIONS = 7


async def measure(server, grpc_server):
    client = await _vorel.create_endpoint_with_config(loopback_config([ALPN]))
    conn = await client.connect_node_addr(server.node_addr(), ALPN)
    payload = bytes(range(64))
    encode = _vorel.contract.encode_frame
    request = encode(GRPC_METHOD.encode(), FLAG_HEADER) + encode(payload, FLAG_END_STREAM)
    fast_path = _vorel.VorelCall.unary_fast_path

    async def call():
        return await fast_path(conn, 0, request)

    response, _, _ = await call()
    assert response == payload, response
    results = await compare_with_grpc(call, grpc_server.address, MODES, REPETITIONS)
    await client.close()
    return results


def main():
    server, grpc_server = Peer("reactor"), Peer("grpc")
    try:
        results = asyncio.run(measure(server, grpc_server))
    finally:
        server.close()
        grpc_server.close()
    report("rpc", results, TARGETS)


if __name__ == "__main__":
    main()

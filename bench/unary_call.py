"""`MeshConnection.unary_call` round trips per second (a fresh stream per call; the peer answers
with `read_request` and `write_response`, both sides Python) against gRPC's asyncio unary echo
with generic handlers, 64-byte payloads, client and servers in separate processes on loopback,
with 1 and 64 concurrent callers, and the client and server CPU each spends per call. The
repetitions of the two are interleaved; rates are medians.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/unary_call.py
"""

import asyncio

from peers import (
    ALPN, FLAG_END_STREAM, FLAG_HEADER, GRPC_METHOD, Peer, compare_with_grpc, loopback_config,
    report,
)
from vorel import _vorel

MODES = {"1 caller": (1, 1500), "64 callers": (64, 80)}
TARGETS = {"1 caller": 1.20, "64 callers": 1.50}
REPETITIONS = 7


async def measure(server, grpc_server):
    client = await _vorel.create_endpoint_with_config(loopback_config([ALPN]))
    conn = await client.connect_node_addr(server.node_addr(), ALPN)
    payload = bytes(range(64))
    header = _vorel.contract.encode_frame(GRPC_METHOD.encode(), FLAG_HEADER)
    request = _vorel.contract.encode_frame(payload, FLAG_END_STREAM)

    async def call():
        return await conn.unary_call(header, request)

    response = await call()
    assert response[0] == payload, response
    results = await compare_with_grpc(call, server, grpc_server, MODES, REPETITIONS)
    await client.close()
    return results


def main():
    server, grpc_server = Peer("streams"), Peer("grpc")
    try:
        results = asyncio.run(measure(server, grpc_server))
    finally:
        server.close()
        grpc_server.close()
    report("unary_call", results, TARGETS)


if __name__ == "__main__":
    main()

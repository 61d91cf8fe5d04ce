"""A full unary RPC round trip (a Python client with `VorelCall.unary_fast_path`, a Python
server handling `next_event` call events with `submit`, 64-byte payloads) against gRPC's asyncio
unary echo with generic handlers, client and servers in separate processes on loopback, with 1
and 64 concurrent callers. Reports calls/s, p50/p99 latency and the client and server CPU per
call for both; the repetitions are interleaved, rates are medians, latencies are pooled over the
repetitions. A bare asyncio TCP echo of the same frames with the same callers (one connection
per caller) runs interleaved with them: the cost of Python alone, against which our ratio has
no target but shows how far the framework's own cost is from zero. A third figure runs the same
calls against a server that takes its events with `next_events(64)` (every event already queued
in one crossing) instead of `next_event`.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/rpc.py
"""

import asyncio

from peers import (
    ALPN, FLAG_END_STREAM, FLAG_HEADER, GRPC_METHOD, Peer, compare_with_grpc, cpu_line,
    loopback_config, report, tcp_caller,
)
from vorel import _vorel

MODES = {"1 caller": (1, 1500), "64 callers": (64, 80)}
TARGETS = {"1 caller": 2.00, "64 callers": 2.50}
REPETITIONS = 7


async def measure(server, grpc_server, tcp_server, batch_server):
    client = await _vorel.create_endpoint_with_config(loopback_config([ALPN]))
    conn = await client.connect_node_addr(server.node_addr(), ALPN)
    batch_conn = await client.connect_node_addr(batch_server.node_addr(), ALPN)
    payload = bytes(range(64))
    encode = _vorel.contract.encode_frame
    request = encode(GRPC_METHOD.encode(), FLAG_HEADER) + encode(payload, FLAG_END_STREAM)
    fast_path = _vorel.VorelCall.unary_fast_path

    async def call():
        return await fast_path(conn, 0, request)

    async def batched_call():
        return await fast_path(batch_conn, 0, request)

    for each in (call, batched_call):
        response, _, _ = await each()
        assert response == payload, response
    close_tcp, tcp_call = await tcp_caller(tcp_server.address, 64, request)
    assert await tcp_call() == payload
    results = await compare_with_grpc(call, server, grpc_server, MODES, REPETITIONS,
                                      more={"TCP": (tcp_call, tcp_server.pid),
                                            "batched": (batched_call, batch_server.pid)})
    await close_tcp()
    await client.close()
    return results


def report_python_alone(results):
    for mode, runs in results.items():
        ours, tcp = runs["ours"].summary(), runs["TCP"].summary()
        print(f"{mode:>10}: asyncio TCP echo {tcp[0]:8.0f} calls/s   ours at {ours[0] / tcp[0]:.2f}"
              " of it (no target)")
        print(cpu_line(mode, runs["ours"], runs["TCP"], "TCP"))


def report_batched(results):
    for mode, runs in results.items():
        batched, grpc = runs["batched"].summary(), runs["gRPC"].summary()
        print(f"{mode:>10}: next_events(64) server {batched[0]:8.0f} calls/s  p50 {batched[1]:6.0f} us"
              f"  p99 {batched[2]:6.0f} us   ratio to gRPC {batched[0] / grpc[0]:.2f}")
        print(cpu_line(mode, runs["batched"], runs["gRPC"], "gRPC"))


def main():
    peers = [Peer(kind) for kind in ("reactor", "grpc", "tcp", "reactor-batch")]
    try:
        results = asyncio.run(measure(*peers))
    finally:
        for peer in peers:
            peer.close()
    report_python_alone(results)
    report_batched(results)
    report("rpc", results, TARGETS)


if __name__ == "__main__":
    main()

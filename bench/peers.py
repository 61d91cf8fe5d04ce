"""Echo peers for the RPC benchmarks, each run in its own process, and the client-side timing.

A peer is started with `spawn(kind)`: it runs `python bench/peers.py KIND`, which prints one
line (the address to dial) and serves until it is killed. Kinds:

- `streams`: a bare endpoint; every accepted stream is answered with `read_request` and
  `write_response` (which finishes the stream after the trailer: one call per stream).
- `pooled`: the same, but each answer is written with `write_all(response + trailer)`, leaving
  the stream open, request after request until it ends, so that pooled streams are reused.
- `reactor`: a node served by `start_reactor`; every call event is answered with `submit`.
- `grpc`: a gRPC asyncio server with a generic unary echo handler (bytes in, bytes out).
"""

import asyncio
import os
import statistics
import subprocess
import sys
import time

ALPN = b"vorel/1"
FLAG_TRAILER, FLAG_HEADER, FLAG_END_STREAM = 0x02, 0x04, 0x40
GRPC_METHOD = "/bench.Echo/Unary"


def loopback_config(alpns):
    from vorel import _vorel

    return _vorel.EndpointConfig(list(alpns), relay_mode="disabled", bind_addr="127.0.0.1:0")


def announce(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def serve_streams(keep_open=False):
    from vorel import _vorel

    trailer = _vorel.contract.encode_frame(b"ok", FLAG_TRAILER)

    async def answer(send, recv):
        while True:
            try:
                _, _, request, _ = await recv.read_request()
                response = _vorel.contract.encode_frame(request, 0)
                if keep_open:
                    await send.write_all(response + trailer)
                else:
                    await send.write_response(response, trailer)
            except Exception:
                return

    async def accept_streams(conn):
        while True:
            try:
                send, recv = await conn.accept_bi()
            except Exception:
                return
            asyncio.ensure_future(answer(send, recv))

    endpoint = await _vorel.create_endpoint_with_config(loopback_config([ALPN]))
    announce(endpoint.endpoint_addr_info().to_bytes().hex())
    while True:
        conn = await endpoint.accept()
        asyncio.ensure_future(accept_streams(conn))


async def serve_reactor():
    from vorel import _vorel

    trailer = _vorel.contract.encode_frame(b"ok", FLAG_TRAILER)

    async def answer(event):
        sender = event.take_sender()
        await sender.submit(_vorel.contract.encode_frame(event.request_payload, 0), trailer)

    node = await _vorel.MeshNode.memory_with_alpns([ALPN], loopback_config([]))
    handle = _vorel.start_reactor(node, 1024)
    announce(node.node_addr_info().to_bytes().hex())
    while (event := await handle.next_event()) is not None:
        if event.kind == "call":
            asyncio.ensure_future(answer(event))


async def serve_grpc():
    import grpc

    async def echo(request, context):
        return request

    server = grpc.aio.server()
    handler = grpc.method_handlers_generic_handler(
        "bench.Echo", {"Unary": grpc.unary_unary_rpc_method_handler(echo)})
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    announce(f"127.0.0.1:{port}")
    await server.wait_for_termination()


SERVERS = {"streams": serve_streams, "pooled": lambda: serve_streams(keep_open=True), "reactor": serve_reactor, "grpc": serve_grpc}


class Peer:
    """A peer process; `address` is the line it printed."""

    def __init__(self, kind):
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), kind],
            stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.process.wait()
            sys.exit(f"peer {kind} did not start (exit status {self.process.returncode})")

    def node_addr(self):
        from vorel import _vorel

        return _vorel.NodeAddr.from_bytes(bytes.fromhex(self.address))

    def close(self):
        self.process.kill()
        self.process.wait()


async def grpc_caller(address):
    """(channel, call) where `await call(payload)` is one gRPC asyncio unary echo."""
    import grpc

    channel = grpc.aio.insecure_channel(address)
    await channel.channel_ready()
    return channel, channel.unary_unary(GRPC_METHOD)


FAILURES = []  # (repr of the exception) for every call that raised; reported, not timed


async def timed(call, callers, calls_per_caller):
    """Runs `callers` concurrent loops of `calls_per_caller` awaited calls; returns
    (successful calls per second, list of per-call latencies in seconds). A call that raises is
    recorded in FAILURES and left out of the figures."""
    latencies = []

    async def loop():
        clock = time.perf_counter
        for _ in range(calls_per_caller):
            start = clock()
            try:
                await call()
            except Exception as error:  # noqa: BLE001 - counted and reported
                FAILURES.append(repr(error))
                continue
            latencies.append(clock() - start)

    start = time.perf_counter()
    await asyncio.gather(*(loop() for _ in range(callers)))
    return len(latencies) / (time.perf_counter() - start), latencies


def report_failures():
    if FAILURES:
        kinds = sorted(set(FAILURES))
        print(f"failed calls: {len(FAILURES)} ({'; '.join(kinds)})")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary(rates, latencies):
    """(median calls/s, p50 us, p99 us) over repetitions; latencies pooled."""
    return (statistics.median(rates), percentile(latencies, 0.50) * 1e6,
            percentile(latencies, 0.99) * 1e6)



def report(name, results, targets):
    """Prints each mode's figures against gRPC, then one ratio line per mode: every mode but the
    last as `MODE: ratio`, the last as the `bench NAME:` line."""
    for mode, (ours, theirs) in results.items():
        print(f"{mode:>10}: ours {ours[0]:8.0f} calls/s  p50 {ours[1]:6.0f} us  p99 {ours[2]:6.0f} us"
              f"   gRPC {theirs[0]:8.0f} calls/s  p50 {theirs[1]:6.0f} us  p99 {theirs[2]:6.0f} us"
              f"   ratio {ours[0] / theirs[0]:.2f}  p99 ratio {ours[2] / theirs[2]:.2f}")
    report_failures()
    modes = list(results)
    for mode in modes:
        ours, theirs = results[mode]
        label = f"bench {name}" if mode == modes[-1] else mode
        print(f"{label}: ratio {ours[0] / theirs[0]:.2f} (target {targets[mode]:.2f})")


async def compare_with_grpc(our_call, grpc_address, modes, repetitions, warm_up_calls=500):
    """Interleaves `our_call` and a gRPC unary echo at `grpc_address`: for each mode
    (name -> (callers, calls per caller)), `repetitions` runs of each. Returns
    {mode: (our summary, gRPC summary)}."""
    channel, grpc_unary = await grpc_caller(grpc_address)
    payload = bytes(range(64))

    async def grpc_call():
        return await grpc_unary(payload)

    assert await grpc_call() == payload
    for call in (our_call, grpc_call):
        await timed(call, 64, warm_up_calls // 64 + 1)
    results = {}
    for mode, (callers, calls) in modes.items():
        ours, theirs = ([], []), ([], [])
        for _ in range(repetitions):
            for call, (rates, latencies) in ((our_call, ours), (grpc_call, theirs)):
                rate, lat = await timed(call, callers, calls)
                rates.append(rate)
                latencies.extend(lat)
        results[mode] = (summary(*ours), summary(*theirs))
    await channel.close()
    return results

if __name__ == "__main__":
    asyncio.run(SERVERS[sys.argv[1]]())

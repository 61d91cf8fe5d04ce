"""Echo peers for the RPC benchmarks, each run in its own process, and the client-side timing.

A peer is started with `spawn(kind)`: it runs `python bench/peers.py KIND`, which prints one
line (the address to dial) and serves until it is killed. Kinds:

- `streams`: a bare endpoint; every accepted stream is answered with `read_request` and
  `write_response` (which finishes the stream after the trailer: one call per stream).
- `pooled`: the same, but each answer is written with `write_all(response + trailer)`, leaving
  the stream open, request after request until it ends, so that pooled streams are reused.
- `reactor`: a node served by `start_reactor`; every call event is answered with `submit`.
- `reactor-batch`: the same, taking events with `next_events(64)`: every event already queued
  in one crossing.
- `grpc`: a gRPC asyncio server with a generic unary echo handler (bytes in, bytes out).
- `tcp`: a bare asyncio TCP server answering the same frames, for the cost of Python alone:
  per connection, request after request, it reads the header and request frames and writes the
  response and trailer frames.

Besides calls/s and latency, every run reports the CPU it cost: user + system time of the
client process (this one) and of the server's process, per call.
"""

import asyncio
import os
import resource
import statistics
import struct
import subprocess
import sys
import time

ALPN = b"vorel/1"
FLAG_TRAILER, FLAG_HEADER, FLAG_END_STREAM = 0x02, 0x04, 0x40
GRPC_METHOD = "/bench.Echo/Unary"
# Large enough for every message the benchmarks send (gRPC's default receive limit is 4 MiB).
GRPC_MESSAGE_OPTIONS = [("grpc.max_receive_message_length", 64 << 20),
                        ("grpc.max_send_message_length", 64 << 20)]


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


async def serve_reactor(batch=None):
    from vorel import _vorel

    trailer = _vorel.contract.encode_frame(b"ok", FLAG_TRAILER)

    async def answer(event):
        sender = event.take_sender()
        await sender.submit(_vorel.contract.encode_frame(event.request_payload, 0), trailer)

    node = await _vorel.MeshNode.memory_with_alpns([ALPN], loopback_config([]))
    handle = _vorel.start_reactor(node, 1024)
    announce(node.node_addr_info().to_bytes().hex())
    if batch:
        while events := await handle.next_events(batch):
            for event in events:
                if event.kind == "call":
                    asyncio.ensure_future(answer(event))
        return
    while (event := await handle.next_event()) is not None:
        if event.kind == "call":
            asyncio.ensure_future(answer(event))


async def serve_grpc():
    import grpc

    async def echo(request, context):
        return request

    server = grpc.aio.server(options=GRPC_MESSAGE_OPTIONS)
    handler = grpc.method_handlers_generic_handler(
        "bench.Echo", {"Unary": grpc.unary_unary_rpc_method_handler(echo)})
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    announce(f"127.0.0.1:{port}")
    await server.wait_for_termination()


def tcp_frame(payload, flags):
    return struct.pack("<I", len(payload) + 1) + bytes([flags]) + payload


async def read_tcp_frame(reader):
    """(payload, flags) of the next frame on `reader`."""
    length = struct.unpack("<I", await reader.readexactly(4))[0]
    body = await reader.readexactly(length)
    return body[1:], body[0]


async def serve_tcp():
    trailer = tcp_frame(b"ok", FLAG_TRAILER)

    async def answer(reader, writer):
        try:
            while True:
                await read_tcp_frame(reader)  # the header
                request, _ = await read_tcp_frame(reader)
                writer.write(tcp_frame(request, 0) + trailer)
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    server = await asyncio.start_server(answer, "127.0.0.1", 0)
    host, port = server.sockets[0].getsockname()[:2]
    announce(f"{host}:{port}")
    await server.serve_forever()


SERVERS = {"streams": serve_streams, "pooled": lambda: serve_streams(keep_open=True),
           "reactor": serve_reactor, "reactor-batch": lambda: serve_reactor(batch=64),
           "grpc": serve_grpc, "tcp": serve_tcp}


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

    @property
    def pid(self):
        return self.process.pid

    def close(self):
        self.process.kill()
        self.process.wait()


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def cpu_seconds(pid=None):
    """User + system CPU seconds of this process (all its threads), or of process `pid`."""
    if pid is None:
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime
    fields = _stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def page_faults(pid=None):
    """Minor page faults so far of this process, or of process `pid`: memory the allocator gave
    back to the kernel and took again shows here."""
    return int(_stat_fields(pid or os.getpid())[7])


async def tcp_caller(address, connections, request):
    """(close, call): `await call()` sends `request` (header and request frames) on one of
    `connections` TCP connections to a `tcp` peer and returns the response payload."""
    host, port = address.rsplit(":", 1)
    idle = asyncio.Queue()
    for _ in range(connections):
        idle.put_nowait(await asyncio.open_connection(host, int(port)))

    async def call():
        reader, writer = await idle.get()
        try:
            writer.write(request)
            response, _ = await read_tcp_frame(reader)
            await read_tcp_frame(reader)  # the trailer
            return response
        finally:
            idle.put_nowait((reader, writer))

    async def close():
        while not idle.empty():
            _, writer = idle.get_nowait()
            writer.close()

    return close, call


async def grpc_caller(address):
    """(channel, call) where `await call(payload)` is one gRPC asyncio unary echo."""
    import grpc

    channel = grpc.aio.insecure_channel(address, options=GRPC_MESSAGE_OPTIONS)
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


class Runs:
    """The repetitions of one kind of call in one mode: rates, pooled latencies, and the CPU
    that the client and the server spent on the calls."""

    def __init__(self, call, server_pid):
        self.call, self.server_pid = call, server_pid
        self.rates, self.latencies = [], []
        self.client_cpu = self.server_cpu = 0.0
        self.client_faults = self.server_faults = 0

    async def run(self, callers, calls):
        client, server = cpu_seconds(), cpu_seconds(self.server_pid)
        client_faults, server_faults = page_faults(), page_faults(self.server_pid)
        rate, latencies = await timed(self.call, callers, calls)
        self.client_cpu += cpu_seconds() - client
        self.server_cpu += cpu_seconds(self.server_pid) - server
        self.client_faults += page_faults() - client_faults
        self.server_faults += page_faults(self.server_pid) - server_faults
        self.rates.append(rate)
        self.latencies.extend(latencies)

    def summary(self):
        return summary(self.rates, self.latencies)

    def cpu_per_call(self):
        """(client us, server us) per successful call."""
        calls = max(1, len(self.latencies))
        return self.client_cpu / calls * 1e6, self.server_cpu / calls * 1e6

    def faults_per_call(self):
        """(client, server) minor page faults per successful call."""
        calls = max(1, len(self.latencies))
        return self.client_faults / calls, self.server_faults / calls


async def interleaved(kinds, modes, repetitions):
    """{mode: {name: Runs}} for `kinds` (name -> (call, server pid)) and `modes` (name ->
    (callers, calls per caller)): each repetition runs every kind once, in turn."""
    results = {}
    for mode, (callers, calls) in modes.items():
        runs = {name: Runs(call, pid) for name, (call, pid) in kinds.items()}
        for _ in range(repetitions):
            for each in runs.values():
                await each.run(callers, calls)
        results[mode] = runs
    return results


def cpu_line(label, runs, reference, reference_label):
    ours_client, ours_server = runs.cpu_per_call()
    theirs_client, theirs_server = reference.cpu_per_call()
    ours, theirs = ours_client + ours_server, theirs_client + theirs_server
    ours_faults, theirs_faults = runs.faults_per_call(), reference.faults_per_call()
    return (f"{label:>10}: CPU per call: ours client {ours_client:5.0f} us + server"
            f" {ours_server:5.0f} us = {ours:5.0f} us   {reference_label} client"
            f" {theirs_client:5.0f} us + server {theirs_server:5.0f} us = {theirs:5.0f} us"
            f"   ratio {ours / theirs:.2f}\n{label:>10}: page faults per call: ours client"
            f" {ours_faults[0]:.2f} + server {ours_faults[1]:.2f}   {reference_label} client"
            f" {theirs_faults[0]:.2f} + server {theirs_faults[1]:.2f}")



def report(name, results, targets):
    """Prints each mode's figures against gRPC and its CPU per call, then one ratio line per
    mode: every mode but the last as `MODE: ratio`, the last as the `bench NAME:` line."""
    for mode, runs in results.items():
        ours, theirs = runs["ours"].summary(), runs["gRPC"].summary()
        print(f"{mode:>10}: ours {ours[0]:8.0f} calls/s  p50 {ours[1]:6.0f} us  p99 {ours[2]:6.0f} us"
              f"   gRPC {theirs[0]:8.0f} calls/s  p50 {theirs[1]:6.0f} us  p99 {theirs[2]:6.0f} us"
              f"   ratio {ours[0] / theirs[0]:.2f}  p99 ratio {ours[2] / theirs[2]:.2f}")
        print(cpu_line(mode, runs["ours"], runs["gRPC"], "gRPC"))
    report_failures()
    modes = list(results)
    for mode in modes:
        ours, theirs = results[mode]["ours"].summary(), results[mode]["gRPC"].summary()
        label = f"bench {name}" if mode == modes[-1] else mode
        print(f"{label}: ratio {ours[0] / theirs[0]:.2f} (target {targets[mode]:.2f})")


async def compare_with_grpc(our_call, our_server, grpc_server, modes, repetitions,
                            warm_up_calls=500, more=None):
    """Interleaves `our_call` (served by the Peer `our_server`) and a gRPC unary echo served by
    `grpc_server`, and any `more` kinds (name -> (call, server pid)): for each mode
    (name -> (callers, calls per caller)), `repetitions` runs of each. Returns
    {mode: {"ours": Runs, "gRPC": Runs, ...}}."""
    channel, grpc_unary = await grpc_caller(grpc_server.address)
    payload = bytes(range(64))

    async def grpc_call():
        return await grpc_unary(payload)

    assert await grpc_call() == payload
    kinds = {"ours": (our_call, our_server.pid), "gRPC": (grpc_call, grpc_server.pid)}
    kinds.update(more or {})
    for call, _ in kinds.values():
        await timed(call, 64, warm_up_calls // 64 + 1)
    results = await interleaved(kinds, modes, repetitions)
    await channel.close()
    return results

if __name__ == "__main__":
    asyncio.run(SERVERS[sys.argv[1]]())

"""One node under load: 1,000 connections with 10 unary calls in flight on each (10,000 calls at
once, 64-byte payloads) against a reactor node (`start_reactor`, answered with `submit`), the
calls made with `VorelCall.unary_fast_path`, each caller on a session of its own; and the same
1,000 connections x 10 calls against gRPC's asyncio unary echo with generic handlers, 1,000
channels each with its own TCP connection. Servers and clients are separate processes on
loopback; the client connections are shared among a few client processes. Reports calls/s
(median over the repetitions, which are interleaved), p50/p99 latency (pooled), failed calls,
the servers' CPU time per call, and each server's resident memory: before any connection, with
the 1,000 connections established and idle, and at its peak.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/load.py
"""

import asyncio
import collections
import multiprocessing
import os
import resource
import statistics
import time

from peers import (
    ALPN, FLAG_END_STREAM, FLAG_HEADER, GRPC_METHOD, Peer, loopback_config, percentile,
)

CONNECTIONS = 1000
IN_FLIGHT = 10  # concurrent calls on each connection
CALLS = 5  # calls per caller and repetition: 50,000 calls per repetition
REPETITIONS = 3
WORKERS = 2  # client processes, sharing the connections
# The node drops the first packets of a connection once 256 handshakes are pending (they are
# resent after a loss timeout, which only slows the connects down): keep well below that.
CONNECTS_IN_FLIGHT = 50  # per client process
SETTLE_SECONDS = 1.0  # between the last connect and the idle memory reading
RUN_TIMEOUT = 120  # a repetition still running then counts its unfinished calls as failed
TARGET = 1.00
IDLE_TARGET_KIB = 64
PAYLOAD = bytes(range(64))


class Client:
    """The connections of one client process and the calls made over them."""

    def __init__(self, count):
        self.count = count
        self.callers = {}  # kind -> per connection, one `await call()` per caller
        self.closers = []

    async def connect_ours(self, address):
        from vorel import _vorel

        # The connections sit idle while the gRPC repetitions run, which may outlast the idle
        # timeout: keep-alives hold them open.
        config = loopback_config([ALPN])
        config.transport_keep_alive_interval_ms = 5000
        endpoint = await _vorel.create_endpoint_with_config(config)
        self.closers.append(endpoint.close)
        target = _vorel.NodeAddr.from_bytes(bytes.fromhex(address))
        encode = _vorel.contract.encode_frame
        request = encode(GRPC_METHOD.encode(), FLAG_HEADER) + encode(PAYLOAD, FLAG_END_STREAM)
        fast_path = _vorel.VorelCall.unary_fast_path

        # Each caller has a session of its own, hence a pooled stream of its own. On the shared
        # pool (session 0) a connection has at most 8 streams: only 8 of its 10 calls would be
        # in flight, and a call that waits for a stream longer than the pool's 5 s acquire
        # deadline, as some do at this load, fails with POOL_FULL.
        def caller(conn, session):
            return lambda: fast_path(conn, session, request)

        async def connect():
            conn = await endpoint.connect_node_addr(target, ALPN)
            return [caller(conn, session) for session in range(1, IN_FLIGHT + 1)]

        return await self.connect_all("ours", connect)

    async def connect_grpc(self, address):
        import grpc

        async def connect():
            # Channels with equal arguments share one subchannel, hence one TCP connection,
            # through the global pool: a local pool gives each channel its own.
            channel = grpc.aio.insecure_channel(
                address, options=[("grpc.use_local_subchannel_pool", 1)])
            self.closers.append(channel.close)
            await channel.channel_ready()
            unary = channel.unary_unary(GRPC_METHOD)
            return [lambda: unary(PAYLOAD)] * IN_FLIGHT

        return await self.connect_all("gRPC", connect)

    async def connect_all(self, kind, connect):
        room = asyncio.Semaphore(CONNECTS_IN_FLIGHT)

        async def paced():
            async with room:
                return await connect()

        start = time.monotonic()
        made = await asyncio.gather(*(paced() for _ in range(self.count)), return_exceptions=True)
        seconds = time.monotonic() - start
        self.callers[kind] = [call for call in made if not isinstance(call, BaseException)]
        failures = [repr(error) for error in made if isinstance(error, BaseException)]
        return len(self.callers[kind]), failures, seconds

    async def run(self, kind, calls, start_at):
        """Every connection's IN_FLIGHT callers make `calls` calls each, from `start_at` (a
        monotonic time, the same in every client process). Returns (start, end, latencies,
        failures)."""
        latencies, failures = [], []
        clock = time.perf_counter

        async def caller(call):
            for _ in range(calls):
                begin = clock()
                try:
                    await call()
                except Exception as error:  # noqa: BLE001 - counted and reported
                    failures.append(repr(error))
                    continue
                latencies.append(clock() - begin)

        callers = [call for of_one_connection in self.callers[kind] for call in of_one_connection]
        await asyncio.sleep(max(0.0, start_at - time.monotonic()))
        start = time.monotonic()
        try:
            async with asyncio.timeout(RUN_TIMEOUT):
                await asyncio.gather(*(caller(call) for call in callers))
        except TimeoutError:
            unfinished = len(callers) * calls - len(latencies) - len(failures)
            failures.extend([f"unfinished after {RUN_TIMEOUT} s"] * unfinished)
        return start, time.monotonic(), latencies, failures

    async def close(self):
        for close in self.closers:
            try:
                await close()
            except Exception:  # noqa: BLE001 - the run is over
                pass

    async def serve(self, pipe):
        loop = asyncio.get_running_loop()
        while (command := await loop.run_in_executor(None, pipe.recv)) is not None:
            name, *args = command
            pipe.send(await getattr(self, name)(*args))
        await self.close()


def client_process(pipe, count):
    asyncio.run(Client(count).serve(pipe))


class Clients:
    """The client processes; `ask` sends one command to all and gathers their answers."""

    def __init__(self, processes, connections):
        context = multiprocessing.get_context("spawn")  # no inherited runtime threads
        self.pipes, self.processes = [], []
        for index in range(processes):
            share = connections // processes + (index < connections % processes)
            ours, theirs = context.Pipe()
            process = context.Process(target=client_process, args=(theirs, share), daemon=True)
            process.start()
            self.pipes.append(ours)
            self.processes.append(process)

    def ask(self, *command):
        for pipe in self.pipes:
            pipe.send(command)
        return [pipe.recv() for pipe in self.pipes]

    def close(self):
        for pipe in self.pipes:
            pipe.send(None)
        for process in self.processes:
            process.join(10)
            if process.is_alive():
                process.kill()


def kib(peer):
    """(VmRSS, VmHWM) of a peer process, KiB: resident now, and at its peak so far."""
    fields = {}
    with open(f"/proc/{peer.process.pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def cpu_seconds(peer):
    """User and system CPU time of a peer process so far."""
    with open(f"/proc/{peer.process.pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sockets(peer):
    """Open sockets of a peer process (one per gRPC connection, one in all for QUIC)."""
    fd_dir = f"/proc/{peer.process.pid}/fd"
    return sum(os.readlink(f"{fd_dir}/{fd}").startswith("socket:") for fd in os.listdir(fd_dir))


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        wanted = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def measure(clients, peers):
    """Figures per kind: connects, memory, rates, latencies, failures."""
    figures = {kind: {"failures": [], "rates": [], "latencies": [], "cpu": 0.0, "calls": 0}
               for kind in peers}
    for kind, peer in peers.items():
        figures[kind]["baseline"] = kib(peer)[0]
    for kind, peer in peers.items():
        method = "connect_ours" if kind == "ours" else "connect_grpc"
        answers = clients.ask(method, peer.address)
        figures[kind]["connected"] = sum(made for made, _, _ in answers)
        figures[kind]["connect seconds"] = max(seconds for _, _, seconds in answers)
        for _, failures, _ in answers:
            figures[kind]["failures"].extend(failures)
    time.sleep(SETTLE_SECONDS)
    for kind, peer in peers.items():
        figures[kind]["idle"] = kib(peer)[0]
        figures[kind]["sockets"] = sockets(peer)

    def run(kind, calls):
        answers = clients.ask("run", kind, calls, time.monotonic() + 0.2)
        start, end = min(a[0] for a in answers), max(a[1] for a in answers)
        latencies = [latency for a in answers for latency in a[2]]
        return len(latencies) / (end - start), latencies, [f for a in answers for f in a[3]]

    for kind in peers:  # warm-up: first streams, code paths, allocator pools
        figures[kind]["failures"].extend(run(kind, 1)[2])
    for _ in range(REPETITIONS):
        for kind, peer in peers.items():
            cpu = cpu_seconds(peer)
            rate, latencies, failures = run(kind, CALLS)
            figures[kind]["cpu"] += cpu_seconds(peer) - cpu
            figures[kind]["calls"] += len(latencies)
            figures[kind]["rates"].append(rate)
            figures[kind]["latencies"].extend(latencies)
            figures[kind]["failures"].extend(failures)
    for kind, peer in peers.items():
        figures[kind]["peak"] = kib(peer)[1]
    return figures


def report(figures, load):
    print(f"{CONNECTIONS} connections x {IN_FLIGHT} calls in flight ({CONNECTIONS * IN_FLIGHT} at "
          f"once) on one server; {CALLS * CONNECTIONS * IN_FLIGHT} calls per repetition, "
          f"{REPETITIONS} repetitions, {WORKERS} client processes, {os.cpu_count()} CPUs, "
          f"load average before the run {load:.1f}")
    print(f"{'':>5} {'calls/s':>8} {'p50 ms':>7} {'p99 ms':>7} {'errors':>6} "
          f"{'server CPU us/call':>18}   calls/s per repetition")
    for kind, f in figures.items():
        f["rate"] = statistics.median(f["rates"])
        p50, p99 = (percentile(f["latencies"], q) * 1e3 for q in (0.50, 0.99))
        per_call = f["cpu"] / max(1, f["calls"]) * 1e6
        print(f"{kind:>5} {f['rate']:8.0f} {p50:7.0f} {p99:7.0f} {len(f['failures']):6d} "
              f"{per_call:18.0f}   {' '.join(f'{r:.0f}' for r in f['rates'])}")
    print(f"server RSS (MiB)  {'connect s':>9} {'before':>7} {'idle':>7} {'peak':>7} "
          f"{'KiB/idle conn':>13} {'KiB/conn at peak':>16}")
    for kind, f in figures.items():
        f["idle per conn"] = (f["idle"] - f["baseline"]) / CONNECTIONS
        peak_per_conn = (f["peak"] - f["baseline"]) / CONNECTIONS
        print(f"{kind:>5} ({f['connected']:4d} conns) {f['connect seconds']:9.2f} "
              f"{f['baseline'] / 1024:7.1f} {f['idle'] / 1024:7.1f} {f['peak'] / 1024:7.1f} "
              f"{f['idle per conn']:13.1f} {peak_per_conn:16.1f}")
    print(f"gRPC server sockets with the connections open: {figures['gRPC']['sockets']}")
    for kind, f in figures.items():
        if f["failures"]:
            counts = collections.Counter(f["failures"]).most_common()
            print(f"{kind} failed calls and connects: {len(f['failures'])} ("
                  + "; ".join(f"{n} x {text}" for text, n in counts) + ")")
    ours, theirs = figures["ours"], figures["gRPC"]
    print(f"RSS per idle connection: ours {ours['idle per conn']:.1f} KiB "
          f"(target <= {IDLE_TARGET_KIB} KiB), gRPC {theirs['idle per conn']:.1f} KiB")
    print(f"bench load: ratio {ours['rate'] / theirs['rate']:.2f} (target {TARGET:.2f})")


def main():
    # Each gRPC connection is a descriptor in the server and in a client process.
    raise_fd_limit(4 * CONNECTIONS + 1024)
    load = os.getloadavg()[0]  # other work on the machine skews every figure below
    peers = {"ours": Peer("reactor"), "gRPC": Peer("grpc")}
    clients = Clients(WORKERS, CONNECTIONS)
    try:
        time.sleep(0.5)  # the servers' start-up allocations are part of the baseline
        figures = measure(clients, peers)
    finally:
        clients.close()
        for peer in peers.values():
            peer.close()
    report(figures, load)


if __name__ == "__main__":
    main()

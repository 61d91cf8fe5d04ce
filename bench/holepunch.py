"""Hole punching in the NAT lab: how often, and how soon, a dial by id through the relay moves
to a direct path, for every pair of NAT kinds, and what the move is worth in throughput.

The lab (tests/nat_lab/lab.py) has two relays on its public network (two, so that a node learns
whether its NAT maps every destination alike), a serving node behind a
router of each NAT kind and a dialling host behind another router of each kind. Every dial is a
node of its own, started fresh in the dialler's namespace, so that no dial inherits the paths
or NAT mappings a previous one found. A dial is timed from just before `connect` to the first
echoed byte that was sent after the connection reported its direct path: that byte made the
round trip on the direct path, whatever was still in flight on the relay. A dial that gets no
such byte back within `--wait` seconds counts as relayed. The timed dials run four at a time,
each from another dialler host to another server.

Throughput is that of an echo stream (MiB/s of echoed bytes), measured one stream at a time
after the timed dials, in the cells that went direct: "before" from a relay-only node (no
direct transports) in the dialler's namespace, "after" from one more dial once it went direct.

The ratio is the share of cells that went direct (most of their dials did) among the cells
where a direct path can be found at all: every one but symmetric to symmetric, where each end's
NAT gives every new destination a fresh random port that the other end cannot guess. (Against
one symmetric NAT, the other end guesses among the ports of many spare sockets.)

Usage (as root, with `ip` and `nft`):
    PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/holepunch.py [--dials N]
The same file is the lab's nodes (`serve`, `dial`, `relayed`), started by the benchmark itself.
"""

import argparse
import asyncio
import itertools
import math
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
RELAY = os.environ.get("VOREL_RELAY_BIN") or str(REPO / "build" / "relay" / "vorel-relay")
ALPN = b"bench/holepunch"
DIRECT = "udp_direct"
PING = bytes(1024)  # small and steady: the candidates the ends exchange share the relay with it
PING_INTERVAL = 0.005  # also how often the path is looked at, so the timing's resolution
BLOCK = bytes(256 << 10)
TARGET = 1.00
RUNNING = []  # the node processes of the moment


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


# The lab's nodes, each in a process of its own inside a namespace.

def path_of(conn):
    return conn.connection_info().connection_type


async def echo(send, recv):
    while (chunk := await recv.read(1 << 16)) is not None:
        await send.write_all(chunk)
    await send.finish()


async def serving():
    from vorel import _vorel

    async def streams(conn):
        while True:
            try:
                send, recv = await conn.accept_bi()
            except _vorel.MeshError:
                return
            asyncio.ensure_future(echo(send, recv))

    node = await _vorel.MeshNode.memory_with_alpns([ALPN], _vorel.EndpointConfig([ALPN]))
    say(f"id {node.node_id()}")
    while True:
        _, conn = await node.accept_vorel()
        asyncio.ensure_future(streams(conn))


async def throughput(conn, seconds):
    """(MiB/s of bytes echoed within the first `seconds` of a stream written flat out, the set
    of paths seen meanwhile); the stream is then drained, and must come back whole."""
    loop = asyncio.get_running_loop()
    send, recv = await asyncio.wait_for(conn.open_bi(), 10)
    paths = {path_of(conn)}
    stop = asyncio.Event()
    sent = 0

    async def write():
        nonlocal sent
        while not stop.is_set():
            await asyncio.wait_for(send.write_all(BLOCK), 10)
            sent += len(BLOCK)
            paths.add(path_of(conn))
        await asyncio.wait_for(send.finish(), 10)

    start = loop.time()
    writer = asyncio.ensure_future(write())
    received, counted = 0, None
    while (chunk := await asyncio.wait_for(recv.read(1 << 20), 10)) is not None:
        received += len(chunk)
        if counted is None and loop.time() - start >= seconds:
            counted = (received, loop.time() - start)
            stop.set()
    await asyncio.wait_for(writer, 10)
    if received != sent:
        raise RuntimeError(f"{sent} bytes written, {received} echoed")
    count, elapsed = counted or (received, loop.time() - start)
    return count / elapsed / 2**20, paths


async def dialling(peer_id, wait, seconds):
    """One dial: prints "switch" (when the connection first reported its direct path) and
    "direct" (when the first byte written after that came back), both in seconds from the dial
    or "-", then, if it went direct and `seconds` > 0, "after_mib_s" and "after_paths"."""
    from vorel import _vorel

    loop = asyncio.get_running_loop()
    node = await _vorel.MeshNode.memory_with_alpns([], _vorel.EndpointConfig([ALPN]))
    try:
        start = loop.time()
        conn = await asyncio.wait_for(_vorel.net_client(node).connect(peer_id, ALPN), 30)
        send, recv = await asyncio.wait_for(conn.open_bi(), 10)
        deadline = start + wait
        sent = received = 0
        marker = None  # bytes written before the path was seen direct; any byte past it went direct
        switch = direct_at = None

        async def write():
            nonlocal sent, marker, switch
            while direct_at is None and loop.time() < deadline:
                if path_of(conn) == DIRECT:
                    if marker is None:
                        marker = sent
                        if switch is None:
                            switch = loop.time()
                else:
                    marker = None  # back on the relay: only bytes written after the next move count
                await asyncio.wait_for(send.write_all(PING), 10)
                sent += len(PING)
                await asyncio.sleep(PING_INTERVAL)
            await asyncio.wait_for(send.finish(), 10)

        async def read():
            nonlocal received, direct_at
            while (chunk := await asyncio.wait_for(recv.read(1 << 16), 10)) is not None:
                received += len(chunk)
                if direct_at is None and marker is not None and received > marker:
                    direct_at = loop.time()

        await asyncio.wait_for(asyncio.gather(write(), read()), wait + 30)
        if received != sent:
            raise RuntimeError(f"{sent} bytes written, {received} echoed")
        went = direct_at is not None and direct_at - start <= wait
        say(f"switch {switch - start:.3f}" if switch is not None else "switch -")
        say(f"direct {direct_at - start:.3f}" if went else "direct -")
        if went and seconds > 0:
            rate, paths = await throughput(conn, seconds)
            say(f"after_mib_s {rate:.2f}")
            say(f"after_paths {','.join(sorted(paths))}")
    finally:
        await asyncio.wait_for(node.close(), 10)


async def relayed(peer_id, seconds):
    """A relay-only node's echo stream: prints "relay_mib_s" and "relay_paths"."""
    from vorel import _vorel

    config = _vorel.EndpointConfig([ALPN], clear_ip_transports=True)
    node = await _vorel.MeshNode.memory_with_alpns([], config)
    try:
        conn = await asyncio.wait_for(_vorel.net_client(node).connect(peer_id, ALPN), 30)
        rate, paths = await throughput(conn, seconds)
        say(f"relay_mib_s {rate:.2f}")
        say(f"relay_paths {','.join(sorted(paths))}")
    finally:
        await asyncio.wait_for(node.close(), 10)


# The benchmark itself.


def node_runs(jobs, env, timeout):
    """Runs node processes, one for each (host, argv) of `jobs`, all at once, each in its host's
    namespace; gives for each the "name value" lines it printed and, if it failed, why.
    `RUNNING` has them meanwhile, for the benchmark to kill if it is stopped."""
    started = []
    for host, argv in jobs:
        errors = tempfile.TemporaryFile(mode="w+")  # a pipe that nobody reads could fill up
        process = subprocess.Popen(host.command(sys.executable, "-u", __file__, *argv), env=env,
                                   stdout=subprocess.PIPE, stderr=errors, text=True)
        RUNNING.append(process)
        started.append((process, errors))
    end = time.monotonic() + timeout
    outcomes = []
    for process, errors in started:
        try:
            output, _ = process.communicate(timeout=max(0.1, end - time.monotonic()))
            failure = None
            if process.returncode != 0:
                errors.seek(0)
                failure = (errors.read().strip().splitlines() or [f"exit {process.returncode}"])[-1]
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate(timeout=10)
            failure = f"no end within {timeout:.0f} s"
        RUNNING.remove(process)
        errors.close()
        outcomes.append((dict(line.split(" ", 1) for line in output.splitlines() if " " in line),
                         failure))
    return outcomes


def p90(values):
    """Nearest rank: with 5 dials, the slowest."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]


def seconds_text(value):
    return f"{value:.2f}" if value is not None else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dials", type=int, default=5, help="dials per cell (default 5)")
    parser.add_argument("--wait", type=float, default=6.0,
                        help="seconds a dial has to go direct (default 6)")
    parser.add_argument("--seconds", type=float, default=2.0,
                        help="seconds of each throughput stream (default 2)")
    args = parser.parse_args()

    sys.path[:0] = [str(REPO / "tests" / "nat_lab"), str(REPO / "tests" / "python")]
    from lab import KINDS, RELAY_ADDR, Lab, unavailable
    from relay_support import Lines

    why = unavailable()
    if why is None and not os.access(RELAY, os.X_OK):
        why = f"the relay server is not built ({RELAY})"
    if why:
        print(f"bench holepunch: skipped ({why})")
        return

    def interrupted(signum, _frame):
        raise SystemExit(128 + signum)  # so that the lab and its processes are taken down

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)

    began = time.monotonic()
    cells = list(itertools.product(KINDS, KINDS))  # (server kind, dialler kind)
    results = {cell: {"direct": [], "switch": [], "failures": [], "after": None, "before": None}
               for cell in cells}
    notes = []
    processes = []
    try:
        lab = Lab()
    except BaseException:
        # Without a lab there is no close(); its public network is all it can have made.
        subprocess.run(["ip", "netns", "del", f"vl{os.getpid() % 100000}pub"],
                       capture_output=True, timeout=30)
        raise
    try:
        def start(command, env=None):
            process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True, bufsize=1)
            processes.append(process)
            return Lines(process)

        ports = [start(lab.relay_command(RELAY, 0)).after("listening on ", 10.0).rsplit(":", 1)[1]
                 for _ in range(2)]
        env = dict(os.environ)
        env["PYTHONPATH"] = str(REPO / "build" / "python")
        env["VOREL_RELAY_URLS"] = ",".join(f"http://{RELAY_ADDR}:{port}" for port in ports)
        servers, diallers = {}, {}
        for kind in KINDS:
            host = lab.add_host(kind)
            servers[kind] = start(host.command(sys.executable, "-u", __file__, "serve"),
                                  env).after("id ", 30.0)
            diallers[kind] = lab.add_host(kind)
        names = ["the relay", *(f"the server behind {kind}" for kind in KINDS)]

        dial_timeout = 30 + args.wait + args.seconds + 30  # connecting is bounded at 30 s
        # Four dials at a time, one from each dialler host, each to a server of its own: no two
        # share a router or a server, only the relay, and the cells with no direct path wait
        # out their dials' bound side by side instead of one after another.
        for turn in range(len(KINDS)):
            round_cells = [(KINDS[(k + turn) % len(KINDS)], dialler)
                           for k, dialler in enumerate(KINDS)]
            for _ in range(args.dials):
                jobs = [(diallers[dialler], ["dial", servers[server], str(args.wait), "0"])
                        for server, dialler in round_cells]
                for cell, (values, failure) in zip(round_cells, node_runs(jobs, env, dial_timeout)):
                    if failure:
                        results[cell]["failures"].append(failure)
                        continue
                    for name in ("direct", "switch"):
                        if values.get(name, "-") != "-":
                            results[cell][name].append(float(values[name]))

        # Throughput one stream at a time, so that nothing else takes the CPU meanwhile.
        for cell in cells:
            server_kind, dialler_kind = cell
            result = results[cell]
            if len(result["direct"]) * 2 <= args.dials:
                continue
            host, server = diallers[dialler_kind], servers[server_kind]
            [(values, failure)] = node_runs(
                [(host, ["relayed", server, str(args.seconds)])], env, 30 + args.seconds + 30)
            if failure:
                result["failures"].append(f"relay-only stream: {failure}")
            elif "relay_mib_s" in values:
                result["before"] = float(values["relay_mib_s"])
                if values.get("relay_paths") != "udp_relay":
                    notes.append(f"{server_kind} <- {dialler_kind}: the relay-only stream saw "
                                 f"{values.get('relay_paths')}")
            # A dial of its own, not one of the timed ones: once more if it stayed relayed.
            for _ in range(2):
                [(values, failure)] = node_runs(
                    [(host, ["dial", server, str(args.wait), str(args.seconds)])], env,
                    dial_timeout)
                if failure:
                    result["failures"].append(f"direct stream: {failure}")
                elif "after_mib_s" in values:
                    result["after"] = float(values["after_mib_s"])
                    if values.get("after_paths") != DIRECT:
                        notes.append(f"{server_kind} <- {dialler_kind}: the direct stream also "
                                     f"saw {values.get('after_paths')}")
                    break
        # A server that went away makes its cells look relayed: say so, rather than leave that
        # to be read as a finding.
        for name, process in zip(names, processes):
            if process.poll() is not None:
                notes.append(f"{name} ended during the run (exit {process.returncode})")
    finally:
        try:
            for process in processes + RUNNING:
                process.kill()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        finally:
            lab.close()

    width = max(map(len, KINDS))
    print(f"{'server':<{width}}  {'dialler':<{width}}  direct  median s  p90 s"
          f"  before MiB/s  after MiB/s")
    for cell in cells:
        result = results[cell]
        times = result["direct"]
        median = statistics.median(times) if times else None
        before = f"{result['before']:.1f}" if result["before"] is not None else "-"
        after = f"{result['after']:.1f}" if result["after"] is not None else "-"
        print(f"{cell[0]:<{width}}  {cell[1]:<{width}}  {len(times):>2}/{args.dials:<3}"
              f"  {seconds_text(median):>8}  {seconds_text(p90(times) if times else None):>5}"
              f"  {before:>12}  {after:>11}")
    for cell in cells:
        failures = results[cell]["failures"]
        for failure in dict.fromkeys(failures):
            notes.append(f"{cell[0]} <- {cell[1]}: {failures.count(failure)} node run(s) failed:"
                         f" {failure}")
    for note in notes:
        print(note)

    possible = [cell for cell in cells if cell != ("symmetric", "symmetric")]
    went = [cell for cell in possible if len(results[cell]["direct"]) * 2 > args.dials]
    every = [t for cell in cells for t in results[cell]["direct"]]
    switches = [t for cell in cells for t in results[cell]["switch"]]
    if every:
        overall = statistics.median(every)
        print(f"time to direct over {len(every)} direct dials: median {overall:.2f} s"
              f" ({'under' if overall < 1.0 else 'not under'} 1 s), p90 {p90(every):.2f} s;"
              f" path reported direct after a median {statistics.median(switches):.2f} s")
    else:
        print("time to direct: no dial went direct")
    print(f"cells direct: {len(went)} of the {len(possible)} where a direct path is possible"
          f" (run took {time.monotonic() - began:.0f} s)")
    missed = [f"{server} <- {dialler}" for server, dialler in possible
              if (server, dialler) not in went]
    if missed:
        print(f"not direct: {', '.join(missed)}")
    print(f"bench holepunch: ratio {len(went) / len(possible):.2f} (target {TARGET:.2f})")


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else None
    if mode == "serve":
        asyncio.run(serving())
    elif mode == "dial":
        asyncio.run(dialling(sys.argv[2], float(sys.argv[3]), float(sys.argv[4])))
    elif mode == "relayed":
        asyncio.run(relayed(sys.argv[2], float(sys.argv[3])))
    else:
        main()

"""20 nodes on loopback, spread over 4 processes, on one gossip topic: a series of broadcasts,
each from another node, against a naive flood over the same transport in the same run (every node
forwards every new message to every neighbour, on a connected random graph of about the same
degree as the overlay's active views). For both: the delivery ratio (1.00 means every node got
every message once), the median and p99 time for a broadcast to reach every node, and payload
copies per delivered message, from the bytes the 20 endpoints sent (payloads are 16 KiB, so
control traffic hardly counts). The nodes find each other by id alone: a local `vorel-relay`
(built by `make build`) keeps their address records, and the direct loopback paths those name
carry the traffic.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/gossip.py
"""

import asyncio
import multiprocessing
import os
import pathlib
import subprocess
import random
import statistics
import struct
import sys
import time

WORKERS = 4
PER_WORKER = 5
NODES = WORKERS * PER_WORKER
BROADCASTS = 40
PAYLOAD = 16 * 1024
GAP = 0.15  # seconds between broadcasts
SETTLE = 3.0
TOPIC = bytes(range(32))
FLOOD_ALPN = b"bench/flood"
FLOOD_DEGREE = 5
COPIES_TARGET = 0.30
TIME_TARGET = 1.50
HEADER = struct.Struct("<QQ")  # message index, send time (monotonic ns)


RELAY = os.environ.get("VOREL_RELAY_BIN") or str(
    pathlib.Path(__file__).resolve().parents[1] / "build" / "relay" / "vorel-relay")


def loopback_config():
    from vorel import _vorel

    # The default relay map: VOREL_RELAY_URLS, set by the coordinator before the workers start.
    return _vorel.EndpointConfig([], bind_addr="127.0.0.1:0")


def start_relay():
    """A relay on loopback that every node of the run publishes its record to."""
    relay = subprocess.Popen([RELAY, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    line = relay.stdout.readline()
    if not line.startswith("listening on "):
        relay.kill()
        sys.exit(f"bench gossip: the relay did not start ({RELAY})")
    os.environ["VOREL_RELAY_URLS"] = "http://" + line.split()[-1]
    return relay


def sent_bytes(node):
    for line in node.transport_metrics_prometheus().splitlines():
        if line.startswith("mesh_send_ipv4 "):
            return int(line.split()[1])
    return 0


def message(index):
    return HEADER.pack(index, time.monotonic_ns()).ljust(PAYLOAD, b".")


class Worker:
    """The nodes of one process, driven by the coordinator's commands."""

    def __init__(self, pipe):
        self.pipe = pipe
        self.nodes = []
        self.topics = []
        self.flood_links = {}  # node index -> list of send streams
        self.seen = {}  # (node index, kind) -> {message index: receive times}
        self.joins = []

    async def command(self):
        return await asyncio.get_running_loop().run_in_executor(None, self.pipe.recv)

    async def run(self):
        from vorel import _vorel

        self.vorel = _vorel
        for _ in range(PER_WORKER):
            config = loopback_config()
            node = await _vorel.MeshNode.memory_with_alpns([FLOOD_ALPN], config)
            self.nodes.append(node)
            asyncio.ensure_future(self.accept_flood(len(self.nodes) - 1))
        self.pipe.send([node.node_id() for node in self.nodes])
        while True:
            name, args = await self.command()
            if name == "quit":
                break
            self.pipe.send(await getattr(self, name)(*args))
        for node in self.nodes:
            await node.close()

    async def subscribe(self, index, bootstrap):
        """Starts joining; `subscribed` waits for every join of this process."""
        client = self.vorel.gossip_client(self.nodes[index])

        async def join():
            topic = await asyncio.wait_for(client.subscribe(TOPIC, bootstrap), 30)
            self.topics.append((index, topic))
            asyncio.ensure_future(self.receive_gossip(index, topic))

        self.joins.append(asyncio.ensure_future(join()))
        return True

    async def subscribed(self):
        await asyncio.gather(*self.joins)
        return True

    async def receive_gossip(self, index, topic):
        seen = self.seen.setdefault((index, "gossip"), {})
        while True:
            try:
                kind, data = await topic.recv()
            except Exception:  # the node closed
                return
            if kind == "received":
                number, _ = HEADER.unpack_from(data)
                seen.setdefault(number, []).append(time.monotonic_ns())

    async def broadcast(self, index, number):
        topic = next(topic for i, topic in self.topics if i == index)
        await topic.broadcast(message(number))
        return time.monotonic_ns()

    async def flood_connect(self, index, peers):
        client = self.vorel.net_client(self.nodes[index])
        for peer in peers:
            conn = await client.connect(peer, FLOOD_ALPN)
            send = await conn.open_uni()
            self.flood_links.setdefault(index, []).append(send)
            await send.write_all(b"\x00" * 4)  # an empty record: lets the peer answer in kind
            asyncio.ensure_future(self.read_flood(index, conn, answer=False))
        return True

    async def accept_flood(self, index):
        while True:
            try:
                _, conn = await self.nodes[index].accept_vorel()
            except Exception:
                return
            send = await conn.open_uni()
            self.flood_links.setdefault(index, []).append(send)
            await send.write_all(b"\x00" * 4)
            asyncio.ensure_future(self.read_flood(index, conn, answer=True))

    async def read_flood(self, index, conn, answer):
        recv = await conn.accept_uni()
        seen = self.seen.setdefault((index, "flood"), {})
        while True:
            try:
                size = struct.unpack("<I", await recv.read_exact(4))[0]
                data = await recv.read_exact(size) if size else b""
            except Exception:
                return
            if not data:
                continue
            number, _ = HEADER.unpack_from(data)
            first = number not in seen
            seen.setdefault(number, []).append(time.monotonic_ns())
            if first:
                await self.forward(index, data)

    async def forward(self, index, data):
        record = struct.pack("<I", len(data)) + data
        await asyncio.gather(*(send.write_all(record) for send in self.flood_links.get(index, [])))

    async def flood(self, index, number):
        data = message(number)
        self.seen.setdefault((index, "flood"), {})[number] = [time.monotonic_ns()]
        await self.forward(index, data)
        return time.monotonic_ns()

    async def bytes_sent(self):
        return sum(sent_bytes(node) for node in self.nodes)

    async def receipts(self, kind):
        return {index: seen for (index, k), seen in self.seen.items() if k == kind}


def worker_main(pipe):
    asyncio.run(Worker(pipe).run())


class Swarm:
    def __init__(self):
        self.relay = start_relay()
        context = multiprocessing.get_context("spawn")
        self.pipes, self.processes = [], []
        for _ in range(WORKERS):
            ours, theirs = context.Pipe()
            process = context.Process(target=worker_main, args=(theirs,), daemon=True)
            process.start()
            self.pipes.append(ours)
            self.processes.append(process)
        self.ids = [node_id for pipe in self.pipes for node_id in pipe.recv()]

    def call(self, node, name, *args):
        pipe = self.pipes[node // PER_WORKER]
        pipe.send((name, (node % PER_WORKER,) + args))
        return pipe.recv()

    def all(self, name, *args):
        for pipe in self.pipes:
            pipe.send((name, args))
        return [pipe.recv() for pipe in self.pipes]

    def close(self):
        for pipe in self.pipes:
            pipe.send(("quit", ()))
        for process in self.processes:
            process.join(10)
        self.relay.kill()
        self.relay.wait()


def flood_graph(rng):
    """A ring (so it is connected) plus random chords, about FLOOD_DEGREE links per node."""
    edges = {(i, (i + 1) % NODES) for i in range(NODES)}
    while len(edges) < NODES * FLOOD_DEGREE // 2:
        a, b = rng.sample(range(NODES), 2)
        if (a, b) not in edges and (b, a) not in edges:
            edges.add((min(a, b), max(a, b)))
    return edges


def measure(swarm, kind, send_times, bytes_before):
    per_message = {number: [] for number in send_times}
    duplicates = 0
    for part in swarm.all("receipts", kind):
        for seen in part.values():
            for number, times in seen.items():
                if number in per_message:
                    per_message[number].append(min(times))
                    duplicates += len(times) - 1
    delivered = sum(len(times) for times in per_message.values())
    if kind == "flood":  # the origin recorded its own message
        delivered -= len(send_times)
    expected = len(send_times) * (NODES - 1)
    complete = [max(times) - send_times[number] for number, times in per_message.items()
                if len(times) >= NODES - (0 if kind == "flood" else 1)]
    sent = sum(swarm.all("bytes_sent")) - bytes_before
    return {
        "ratio": delivered / expected,
        "median_ms": statistics.median(complete) / 1e6 if complete else float("nan"),
        "p99_ms": (sorted(complete)[max(0, int(len(complete) * 0.99) - 1)] / 1e6
                   if complete else float("nan")),
        "copies": sent / PAYLOAD / max(delivered, 1),
        "duplicates": duplicates,
    }


def run_broadcasts(swarm, name, rng):
    before = sum(swarm.all("bytes_sent"))
    send_times = {}
    for number in range(BROADCASTS):
        origin = rng.randrange(NODES)
        send_times[number] = swarm.call(origin, name, number)
        time.sleep(GAP)
    time.sleep(SETTLE)
    return send_times, before


def main():
    rng = random.Random(2026)
    print(f"seed 2026, {NODES} nodes in {WORKERS} processes, {BROADCASTS} broadcasts of "
          f"{PAYLOAD} bytes")
    swarm = Swarm()
    try:
        root = 0
        edges = flood_graph(rng)
        swarm.call(root, "subscribe", [])
        for node in range(1, NODES):
            swarm.call(node, "subscribe", [swarm.ids[root]])
        swarm.all("subscribed")
        for node in range(NODES):
            peers = [swarm.ids[b] for a, b in edges if a == node]
            if peers:
                swarm.call(node, "flood_connect", peers)
        time.sleep(SETTLE)
        results = {}
        for name in ("broadcast", "flood"):
            send_times, before = run_broadcasts(swarm, name, rng)
            results[name] = measure(swarm, "gossip" if name == "broadcast" else "flood",
                                    send_times, before)
    finally:
        swarm.close()
    for name, label in (("broadcast", "gossip"), ("flood", "naive flood")):
        r = results[name]
        print(f"{label:>12}: delivery {r['ratio']:.2f}, to all nodes median {r['median_ms']:.1f} ms"
              f" p99 {r['p99_ms']:.1f} ms, payload copies per delivery {r['copies']:.2f}"
              f" (duplicates received {r['duplicates']})")
    ours, theirs = results["broadcast"], results["flood"]
    print(f"delivery time against the flood: {ours['median_ms'] / theirs['median_ms']:.2f}"
          f" (target at most {TIME_TARGET:.2f})")
    print(f"bench gossip: ratio {ours['copies'] / theirs['copies']:.2f} (target {COPIES_TARGET:.2f})")


if __name__ == "__main__":
    sys.exit(main())

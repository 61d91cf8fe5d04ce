"""A 256 MiB blob downloaded by one node from another in a separate process on loopback
(`download_blob` by ticket into a persistent node's store: verified against its hash, written to
disk and read back), against the same bytes sent over one raw stream of this system (`write_all`
of 1 MiB chunks on one side, `read` on the other) in the same run. The repetitions of the two
are interleaved; figures are medians. Also reports the receiver's peak RSS growth while the
transfer runs, sampled until the store reports the blob complete (reading the whole blob back
for the caller comes after and necessarily holds it), and, for scale, a plain durable write of
the same size to the receiver's folder.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/blob_transfer.py
"""

import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from vorel import _vorel

RAW_ALPN = b"bench/raw"
SIZE = 256 * 1024 * 1024
CHUNK = 1024 * 1024
REPETITIONS = 3
TARGET = 0.80
RSS_TARGET_MIB = 64


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class RssSampler:
    """The highest resident size seen until stopped, sampled every few milliseconds."""

    def __init__(self):
        self.peak = rss_bytes()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_bytes())
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


# The providing process.

async def provide():
    node = await _vorel.MeshNode.memory_with_alpns([RAW_ALPN])
    blobs = _vorel.blobs_client(node)
    chunk = os.urandom(CHUNK)
    body = chunk * (SIZE // CHUNK)
    digest = await blobs.add_bytes(body)
    del body
    print(blobs.create_ticket(digest), digest, node.node_addr_info().to_bytes().hex(), flush=True)

    async def serve_raw(conn):
        while True:
            try:
                send, recv = await conn.accept_bi()
            except Exception:
                return
            await recv.read(1)
            for _ in range(SIZE // CHUNK):
                await send.write_all(chunk)
            await send.finish()

    while True:
        _alpn, conn = await node.accept_vorel()
        asyncio.ensure_future(serve_raw(conn))


# The receiving process: one fresh persistent node per repetition.

async def fetch_blob(ticket, digest, workdir, index):
    node = await _vorel.MeshNode.persistent(os.path.join(workdir, f"receiver-{index}"))
    blobs = _vorel.blobs_client(node)
    baseline = rss_bytes()
    sampler = RssSampler()
    complete = asyncio.ensure_future(blobs.blob_observe_complete(digest))
    start = time.perf_counter()
    download = asyncio.ensure_future(blobs.download_blob(ticket))
    await complete
    stored = time.perf_counter() - start
    peak = sampler.stop()
    content = await download
    elapsed = time.perf_counter() - start
    assert len(content) == SIZE, len(content)
    del content
    await node.close()
    return elapsed, stored, peak - baseline


async def fetch_into_memory(ticket, digest):
    """Seconds until an in-memory node holds the whole blob."""
    node = await _vorel.MeshNode.memory()
    blobs = _vorel.blobs_client(node)
    complete = asyncio.ensure_future(blobs.blob_observe_complete(digest))
    start = time.perf_counter()
    download = asyncio.ensure_future(blobs.download_blob(ticket))
    await complete
    elapsed = time.perf_counter() - start
    download.cancel()
    await node.close()
    return elapsed


async def fetch_raw(address):
    node = await _vorel.MeshNode.memory()
    client = _vorel.net_client(node)
    start = time.perf_counter()
    conn = await client.connect_node_addr(_vorel.NodeAddr.from_bytes(bytes.fromhex(address)),
                                          RAW_ALPN)
    send, recv = await conn.open_bi()
    await send.write_all(b"?")
    await send.finish()
    total = 0
    while (data := await recv.read(CHUNK)) is not None:
        total += len(data)
    elapsed = time.perf_counter() - start
    assert total == SIZE, total
    await node.close()
    return elapsed


def durable_write(workdir):
    """Seconds to write the blob's size to a file of the receiver's folder and sync it: what the
    disk itself allows a store that keeps the bytes."""
    chunk = os.urandom(CHUNK)
    path = os.path.join(workdir, "plain-copy")
    start = time.perf_counter()
    with open(path, "wb") as out:
        for _ in range(SIZE // CHUNK):
            out.write(chunk)
        out.flush()
        os.fdatasync(out.fileno())
    elapsed = time.perf_counter() - start
    os.unlink(path)
    return elapsed


async def receive(ticket, digest, address):
    blob_times, stored_times, raw_times, memory_times, growths = [], [], [], [], []
    disk_times = []
    with tempfile.TemporaryDirectory(prefix="vorel-bench-") as workdir:
        for index in range(REPETITIONS):
            elapsed, stored, growth = await fetch_blob(ticket, digest, workdir, index)
            blob_times.append(elapsed)
            stored_times.append(stored)
            growths.append(growth)
            raw_times.append(await fetch_raw(address))
            memory_times.append(await fetch_into_memory(ticket, digest))
            disk_times.append(durable_write(workdir))
    print(json.dumps({"blob": blob_times, "stored": stored_times, "raw": raw_times,
                      "memory": memory_times, "growth": growths, "disk": disk_times}), flush=True)


def main():
    if sys.argv[1:2] == ["--provide"]:
        asyncio.run(provide())
        return
    if sys.argv[1:2] == ["--receive"]:
        asyncio.run(receive(*sys.argv[2:5]))
        return
    script = os.path.abspath(__file__)
    provider = subprocess.Popen([sys.executable, script, "--provide"], stdout=subprocess.PIPE,
                                text=True, env=dict(os.environ))
    try:
        ticket, digest, address = provider.stdout.readline().split()
        out = subprocess.run([sys.executable, script, "--receive", ticket, digest, address],
                             stdout=subprocess.PIPE, text=True, check=True, timeout=600)
        results = json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        provider.kill()
        provider.wait()
    mib = SIZE / (1024 * 1024)
    blob_rate = mib / statistics.median(results["blob"])
    stored_rate = mib / statistics.median(results["stored"])
    raw_rate = mib / statistics.median(results["raw"])
    memory_rate = mib / statistics.median(results["memory"])
    disk_rate = mib / statistics.median(results["disk"])
    growth = max(results["growth"]) / (1024 * 1024)
    print(f"{'blob download':>16}: {blob_rate:8.1f} MiB/s")
    print(f"{'of which stored':>16}: {stored_rate:8.1f} MiB/s (until the store reports the blob"
          f" complete and durable, before it is read back for the caller)")
    print(f"{'raw stream':>16}: {raw_rate:8.1f} MiB/s")
    print(f"{'in-memory node':>16}: {memory_rate:8.1f} MiB/s (until it holds the whole blob)")
    print(f"{'durable write':>16}: {disk_rate:8.1f} MiB/s (the same size written to a file of the"
          f" receiver's folder and synced: the disk's own rate)")
    print(f"stored against the durable write: ratio {stored_rate / disk_rate:.2f} (no target)")
    print(f"in-memory node against the persistent node's store: ratio"
          f" {memory_rate / stored_rate:.2f} (target 1.00)")
    print(f"whole download, read back included, against the raw stream: ratio"
          f" {blob_rate / raw_rate:.2f} (no target)")
    print(f"receiver peak RSS growth during the transfer: {growth:.1f} MiB"
          f" (target at most {RSS_TARGET_MIB})")
    print(f"bench blob_transfer: ratio {stored_rate / raw_rate:.2f} (target {TARGET:.2f}: stored,"
          " complete and durable, against the raw stream)")


if __name__ == "__main__":
    main()

"""A 1 GiB file sent by `add_path` on one node and received with `download_to_path` (and a
`progress` callable) by a persistent node in another process on loopback. Reports the
receiver's peak RSS growth while the download runs (sampled every few milliseconds, from the
call until it returns, the file written and synced), the rate, and the progress calls made.
The ratio is the 64 MiB target over the growth: 1.00 or more meets it.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/file_download.py
"""

import asyncio
import os
import subprocess
import sys
import tempfile
import time

from blob_transfer import RssSampler, rss_bytes
from vorel import _vorel

SIZE = 1 << 30
PIECE = 4 << 20
RSS_TARGET_MIB = 64


async def provide(path):
    node = await _vorel.MeshNode.persistent(os.path.join(os.path.dirname(path), "provider"))
    blobs = _vorel.blobs_client(node)
    print(blobs.create_ticket(await blobs.add_path(path)), flush=True)
    await asyncio.Event().wait()


async def receive(ticket, folder):
    node = await _vorel.MeshNode.persistent(os.path.join(folder, "receiver"))
    blobs = _vorel.blobs_client(node)
    calls = []
    baseline = rss_bytes()
    sampler = RssSampler()
    start = time.perf_counter()
    await blobs.download_to_path(ticket, os.path.join(folder, "copy.bin"),
                                 progress=lambda done, total: calls.append((done, total)))
    elapsed = time.perf_counter() - start
    peak = sampler.stop()
    await node.close()
    assert os.path.getsize(os.path.join(folder, "copy.bin")) == SIZE
    assert calls and calls[-1] == (SIZE, SIZE), calls[-1:]
    return elapsed, peak - baseline, len(calls)


def main():
    if sys.argv[1:2] == ["--provide"]:
        asyncio.run(provide(sys.argv[2]))
        return
    with tempfile.TemporaryDirectory(prefix="vorel-bench-") as folder:
        source = os.path.join(folder, "source.bin")
        with open(source, "wb") as out:
            piece = os.urandom(PIECE)
            for _ in range(SIZE // PIECE):
                out.write(piece)
        provider = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--provide",
                                     source], stdout=subprocess.PIPE, text=True,
                                    env=dict(os.environ))
        try:
            ticket = provider.stdout.readline().strip()
            elapsed, growth, calls = asyncio.run(receive(ticket, folder))
        finally:
            provider.kill()
            provider.wait()
    growth_mib = growth / (1 << 20)
    print(f"1 GiB to a file: {SIZE / (1 << 20) / elapsed:8.1f} MiB/s, {calls} progress calls in"
          f" {elapsed:.1f} s")
    print(f"receiver peak RSS growth during the download: {growth_mib:.1f} MiB"
          f" (target at most {RSS_TARGET_MIB})")
    print(f"bench file_download: ratio {RSS_TARGET_MIB / max(growth_mib, 1e-3):.2f} (target 1.00:"
          f" {RSS_TARGET_MIB} MiB over the peak RSS growth)")


if __name__ == "__main__":
    main()

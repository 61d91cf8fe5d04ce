"""`add_path` of a 1 GiB file into a persistent node's store (read, hashed into the verified
tree, copied into the store and made durable) against a plain copy of the same file made durable
with fsync (the least any import that copies the file into the store has to do, and on a slow
disk the bound on it), in the same run; the repetitions are interleaved and the figures are
medians. The file is read once beforehand so that both start from the page cache. Also reports
the importing process's peak RSS growth, and, for scale, `b3sum --num-threads 1` of the file.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/blob_import.py
"""

import asyncio
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 1024 * 1024 * 1024
CHUNK = 4 * 1024 * 1024
REPETITIONS = 3
TARGET = 0.80
RSS_TARGET_MIB = 64


def import_once(path, store_dir):
    """Runs in a fresh process: the import's time and the process's peak RSS growth."""
    from vorel import _vorel

    async def run():
        node = await _vorel.MeshNode.persistent(store_dir)
        blobs = _vorel.blobs_client(node)
        baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        start = time.perf_counter()
        digest = await blobs.add_path(path)
        elapsed = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        await node.close()
        return digest, elapsed, peak - baseline

    digest, elapsed, growth = asyncio.run(run())
    print(json.dumps({"hash": digest, "seconds": elapsed, "growth": growth}), flush=True)


def b3sum_once(path):
    start = time.perf_counter()
    out = subprocess.run(["b3sum", "--num-threads", "1", "--no-names", path],
                         stdout=subprocess.PIPE, text=True, check=True)
    return out.stdout.strip(), time.perf_counter() - start


def durable_copy_once(path, target):
    """What any import that copies the file must at least do: copy it and sync the copy."""
    start = time.perf_counter()
    shutil.copyfile(path, target)
    with open(target, "rb+") as copy:
        os.fsync(copy.fileno())
    elapsed = time.perf_counter() - start
    os.remove(target)
    return elapsed


def main():
    if sys.argv[1:2] == ["--import"]:
        import_once(sys.argv[2], sys.argv[3])
        return
    if shutil.which("b3sum") is None:
        sys.exit("bench blob_import: b3sum is not installed")
    ours, theirs, copies, growths = [], [], [], []
    with tempfile.TemporaryDirectory(prefix="vorel-bench-", dir=os.environ.get("TMPDIR")) as work:
        path = os.path.join(work, "input")
        chunk = os.urandom(CHUNK)
        with open(path, "wb") as out:
            for _ in range(SIZE // CHUNK):
                out.write(chunk)
        expected, _ = b3sum_once(path)  # warms the page cache
        for index in range(REPETITIONS):
            store = os.path.join(work, f"store-{index}")
            result = subprocess.run([sys.executable, os.path.abspath(__file__), "--import", path,
                                     store], stdout=subprocess.PIPE, text=True, check=True,
                                    timeout=600)
            imported = json.loads(result.stdout.strip().splitlines()[-1])
            assert imported["hash"] == expected, (imported["hash"], expected)
            ours.append(imported["seconds"])
            growths.append(imported["growth"])
            shutil.rmtree(store)
            _, seconds = b3sum_once(path)
            theirs.append(seconds)
            copies.append(durable_copy_once(path, os.path.join(work, "copy")))
    mib = SIZE / (1024 * 1024)
    our_rate = mib / statistics.median(ours)
    b3sum_rate = mib / statistics.median(theirs)
    copy_rate = mib / statistics.median(copies)
    growth = max(growths) / (1024 * 1024)
    print(f"{'add_path':>28}: {our_rate:8.1f} MiB/s")
    print(f"{'b3sum --num-threads 1':>28}: {b3sum_rate:8.1f} MiB/s")
    print(f"{'copy + fsync (the floor)':>28}: {copy_rate:8.1f} MiB/s")
    print(f"against b3sum: ratio {our_rate / b3sum_rate:.2f} (no target: no durable import"
          " reaches a hash alone)")
    print(f"peak RSS growth of the import: {growth:.1f} MiB (target at most {RSS_TARGET_MIB})")
    print(f"bench blob_import: ratio {our_rate / copy_rate:.2f} (target {TARGET:.2f}: add_path"
          " against a durable copy of the same file)")


if __name__ == "__main__":
    main()

"""BLAKE3 throughput of `blake3_digest` against the reference `b3sum --num-threads 1`.

Both hash the same 256 MiB in the same run; each side takes its best of several repetitions
(the machine is shared, so the best time is the least disturbed one). b3sum hashes a file in
the page cache, so its figure includes process start-up, which is small next to 256 MiB.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from vorel import _vorel

SIZE = 256 * 1024 * 1024
REPEATS = 5
TARGET = 0.90


def best_time(run):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    b3sum = shutil.which("b3sum")
    if b3sum is None:
        sys.exit("bench hash: b3sum not found (Debian package b3sum)")
    data = os.urandom(SIZE)
    with tempfile.NamedTemporaryFile(prefix="vorel-bench-", suffix=".bin") as f:
        f.write(data)
        f.flush()
        reference_seconds, reference_out = best_time(
            lambda: subprocess.run([b3sum, "--num-threads", "1", "--no-names", f.name],
                                   check=True, capture_output=True, text=True).stdout.strip())
        ours_seconds, digest = best_time(lambda: _vorel.blake3_digest(data))
    if digest.hex() != reference_out:
        sys.exit(f"bench hash: digests differ: {digest.hex()} != {reference_out}")
    mib = SIZE / (1024 * 1024)
    ours, reference = mib / ours_seconds, mib / reference_seconds
    print(f"blake3_digest:            {ours:8.0f} MiB/s")
    print(f"b3sum --num-threads 1:    {reference:8.0f} MiB/s")
    print(f"bench hash: ratio {ours / reference:.2f} (target {TARGET:.2f})")


if __name__ == "__main__":
    main()

"""Awaited no-op native operations per second through the awaitable bridge, against a pure-Python
reference in the same run: an asyncio future completed from a Python worker thread with
call_soon_threadsafe.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/bridge.py
"""

import asyncio
import queue
import statistics
import threading
import time

import _bridge_test as native

SEQUENTIAL_OPS = 5000
CONCURRENT_TASKS = 64
OPS_PER_TASK = 200
REPETITIONS = 7


class PythonReference:
    """A worker thread that completes futures handed to it, one call_soon_threadsafe each."""

    def __init__(self):
        self.requests = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            item = self.requests.get()
            if item is None:
                return
            loop, future = item
            loop.call_soon_threadsafe(_complete, future)

    def noop(self):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self.requests.put((loop, future))
        return future

    def close(self):
        self.requests.put(None)
        self.thread.join()


def _complete(future):
    if not future.cancelled():
        future.set_result(None)


async def sequential(noop):
    start = time.perf_counter()
    for _ in range(SEQUENTIAL_OPS):
        await noop()
    return SEQUENTIAL_OPS / (time.perf_counter() - start)


async def concurrent(noop):
    async def worker():
        for _ in range(OPS_PER_TASK):
            await noop()

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(CONCURRENT_TASKS)))
    return CONCURRENT_TASKS * OPS_PER_TASK / (time.perf_counter() - start)


def main():
    reference = PythonReference()
    asyncio.run(sequential(native.noop))  # warm up: starts the runtime's workers
    results = {}
    for name, mode in (("sequential", sequential), ("64 concurrent", concurrent)):
        # Interleave the two so that machine noise hits both alike.
        ours, theirs = [], []
        for _ in range(REPETITIONS):
            ours.append(asyncio.run(mode(native.noop)))
            theirs.append(asyncio.run(mode(reference.noop)))
        results[name] = (statistics.median(ours), statistics.median(theirs))
    reference.close()
    for name, (ours, theirs) in results.items():
        print(f"{name:>14}: bridge {ours:10.0f} ops/s   python reference {theirs:10.0f} ops/s"
              f"   ratio {ours / theirs:.2f}")
    ratio = min(ours / theirs for ours, theirs in results.values())
    print(f"bench bridge: ratio {ratio:.2f} (target 1.00)")


if __name__ == "__main__":
    main()

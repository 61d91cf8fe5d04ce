"""Document writes from Python: 100,000 `set_bytes` calls on one document from 64 concurrent
writers, on a persistent node (SQLite store) and on an in-memory node, against Python's own
`sqlite3` writing the same number of rows with the same durability (WAL, synchronous=NORMAL,
one commit per row) from one thread in the same run. Each write is a new key with a 16-byte
value; each write is a call of its own that returns once the write is stored, as a user's is.

The bench line is the persistent node's rate against the target of 25,000 writes a second.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/docs_write.py
"""

import asyncio
import os
import sqlite3
import tempfile
import time

from vorel import _vorel

WRITES = 100_000
WRITERS = 64
VALUE = b"v" * 16
TARGET_RATE = 25_000


def config():
    return _vorel.EndpointConfig([], relay_mode="disabled", bind_addr="127.0.0.1:0")


async def node_rate(node):
    docs = _vorel.docs_client(node)
    doc = await docs.create()
    author = await docs.create_author()
    per_writer = WRITES // WRITERS

    async def writer(index):
        for n in range(per_writer):
            await doc.set_bytes(author, b"w%02d/%06d" % (index, n), VALUE)

    start = time.perf_counter()
    await asyncio.gather(*(writer(i) for i in range(WRITERS)))
    elapsed = time.perf_counter() - start
    await node.close()
    return per_writer * WRITERS / elapsed


def sqlite_rate(folder):
    db = sqlite3.connect(os.path.join(folder, "reference.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE entries(key BLOB PRIMARY KEY, value BLOB)")
    start = time.perf_counter()
    for n in range(WRITES):
        db.execute("INSERT INTO entries VALUES(?, ?)", (b"k/%06d" % n, VALUE))
    elapsed = time.perf_counter() - start
    db.close()
    return WRITES / elapsed


async def measure(folder):
    persistent = await node_rate(await _vorel.MeshNode.persistent_with_alpns(
        os.path.join(folder, "node"), [], config()))
    memory = await node_rate(await _vorel.MeshNode.memory_with_alpns([], config()))
    return persistent, memory


def main():
    with tempfile.TemporaryDirectory() as folder:
        persistent, memory = asyncio.run(measure(folder))
        reference = sqlite_rate(folder)
    print(f"persistent node: {persistent:8.0f} writes/s   in-memory node: {memory:8.0f} writes/s"
          f"   Python sqlite3, one commit per row: {reference:8.0f} rows/s")
    print(f"persistent node against Python sqlite3: {persistent / reference:.2f} (no target)")
    print(f"bench docs_write: ratio {persistent / TARGET_RATE:.2f} of {TARGET_RATE:,} writes/s"
          " (target 1.00)")


if __name__ == "__main__":
    main()

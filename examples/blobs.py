"""Content-addressed blobs between two nodes on loopback: one node adds a file and a collection,
the other downloads both, once by ticket and once by hash, and every byte it receives is
checked against the hash before it is stored.

Run with `make demo`.
"""

import asyncio
import os
import tempfile
import time

from vorel import _vorel


async def timed(label, size, awaitable):
    start = time.perf_counter()
    result = await awaitable
    seconds = time.perf_counter() - start
    rate = size / (1024 * 1024) / seconds if seconds > 0 else float("inf")
    print(f"  {label}: {size:,} bytes in {seconds * 1000:.1f} ms ({rate:.1f} MiB/s)")
    return result


async def main():
    provider = await _vorel.MeshNode.memory()
    with tempfile.TemporaryDirectory(prefix="vorel-demo-") as workdir:
        fetcher = await _vorel.MeshNode.persistent(os.path.join(workdir, "fetcher"))
        try:
            fetcher.add_node_addr(provider)
            theirs = _vorel.blobs_client(provider)
            ours = _vorel.blobs_client(fetcher)

            path = os.path.join(workdir, "report.bin")
            with open(path, "wb") as out:
                out.write(os.urandom(8 * 1024 * 1024 + 123))
            file_hash = await theirs.add_path_with_named_tag(path, "demo/report")
            print(f"provider added a file of {os.path.getsize(path):,} bytes: {file_hash}")
            entries = [("readme.txt", b"two files in one collection\n"),
                       ("data.bin", os.urandom(300_000))]
            collection = await theirs.add_collection(entries)
            print(f"provider added a collection of {len(entries)} entries: {collection}")
            for tag in await theirs.tag_list_prefix("demo/"):
                print(f"  tag {tag.name} -> {tag.hash[:16]}... ({tag.format})")

            print("fetcher downloads the file by ticket:")
            ticket = theirs.create_ticket(file_hash)
            print(f"  ticket: {ticket[:48]}...")
            content = await timed("file", os.path.getsize(path), ours.download_blob(ticket))
            status = await ours.blob_status(file_hash)
            print(f"  stored: {status.status}, {status.size:,} bytes")

            print("fetcher downloads the collection by hash:")
            total = sum(len(data) for _, data in entries)
            received = await timed("collection", total, ours.download_collection_hash(
                collection, provider.node_id()))
            for (name, data), (_, expected) in zip(received, entries):
                print(f"  {name}: {len(data):,} bytes, intact: {data == expected}")
            for name, digest, size in await ours.list_collection(collection):
                print(f"  listed {name}: {digest[:16]}... {size:,} bytes")
            assert content == open(path, "rb").read()
        finally:
            await fetcher.close()
            await provider.close()


if __name__ == "__main__":
    asyncio.run(main())

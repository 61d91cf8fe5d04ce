"""Two nodes on loopback sharing one document of 100,000 entries, each then writing 1,000 entries
the other lacks: the bytes and time of one reconciliation (B's `start_sync` with A, until B's
`sync_finished`), against a naive exchange in the same run over a raw stream between the same
two nodes: B sends the 32-byte id of every entry it holds, A answers with the ids it lacks and
the entries B lacks, and B sends the entries A lacked. An entry on the naive wire is its author,
key, timestamp, content length, content hash and 128 bytes standing for the two signatures a
signed entry carries; an id is the SHA-256 of author | key | timestamp. The naive time includes
listing and hashing every entry on both sides, as that side has no other way to know its set.

Both figures are read from the same transport counters (UDP bytes sent by each endpoint), so
both include the same QUIC overhead. Neither moves entry contents: both nodes download nothing
(policy `nothing_except []`), so the reconciliation's bytes are those of finding and sending the
2,000 missing entries. Setup (writing 100,000 entries on A, B's first full sync, then `leave` on
both and the 1,000 new writes on each side) is timed and printed but not part of the ratio.

Usage: PYTHONPATH=build/python:build/tests/python /usr/bin/python3 bench/docs_sync.py
"""

import asyncio
import hashlib
import struct
import sys
import time

from vorel import _vorel

SHARED = 100_000
ONLY_EACH = 1_000
VALUE_SIZE = 16
BATCH = 500  # concurrent writes during setup
FULL_SYNC_WAIT = 120.0
SYNC_WAIT = 60.0
NAIVE_ALPN = b"bench/docs-naive"
SIGNATURES = 2 * 64
TARGET = 0.10
COUNT = struct.Struct("<Q")
KEY_SIZE = len(b"k/%06d" % 0)  # every key of the run has this size
# On the sync wire: namespace, author, key length and key, timestamp, length, hash, signatures.
SIGNED_ENTRY = 32 + 32 + 2 + KEY_SIZE + 8 + 8 + 32 + SIGNATURES
NAIVE_ENTRY = 32 + 2 + KEY_SIZE + 8 + 8 + 32 + SIGNATURES


def loopback_config():
    return _vorel.EndpointConfig([], relay_mode="disabled", bind_addr="127.0.0.1:0")


def counters(node):
    """(UDP bytes sent, UDP bytes received) by the node's endpoint."""
    values = {}
    for line in node.transport_metrics_prometheus().splitlines():
        if line and not line.startswith("#"):
            name, value = line.split()
            values[name] = int(value)
    return values["mesh_send_ipv4"], values["mesh_recv_data_ipv4"]


def sent_by_each(nodes, before):
    return [counters(node)[0] - start[0] for node, start in zip(nodes, before)]


async def write_keys(doc, author, keys):
    for start in range(0, len(keys), BATCH):
        await asyncio.gather(*(doc.set_bytes(author, key, key.ljust(VALUE_SIZE, b"."))
                               for key in keys[start:start + BATCH]))


async def wait_for_kind(receiver, kind, seconds):
    async def scan():
        while True:
            event = await receiver.recv()
            if event is None:
                raise RuntimeError(f"the subscription ended before {kind}")
            if event.kind == kind:
                return event

    return await asyncio.wait_for(scan(), seconds)


# The naive exchange.

def entry_id(entry):
    return hashlib.sha256(bytes.fromhex(entry.author_id) + entry.key +
                          COUNT.pack(entry.timestamp)).digest()


def encode_entry(entry):
    return (bytes.fromhex(entry.author_id) + struct.pack("<H", len(entry.key)) + entry.key +
            COUNT.pack(entry.timestamp) + COUNT.pack(entry.content_len) +
            bytes.fromhex(entry.content_hash) + bytes(SIGNATURES))


async def listed(doc):
    """{id: entry} of everything the document holds."""
    return {entry_id(entry): entry for entry in await doc.query_key_prefix(b"")}


async def read_block(recv, item_size=None):
    """A count and its items, fixed-size ids or length-framed entries."""
    count = COUNT.unpack(await recv.read_exact(COUNT.size))[0]
    if item_size is not None:
        data = await recv.read_exact(count * item_size)
        return [data[i:i + item_size] for i in range(0, len(data), item_size)]
    items = []
    for _ in range(count):
        head = await recv.read_exact(32 + 2)  # author, key length
        key_len = struct.unpack_from("<H", head, 32)[0]
        items.append(head + await recv.read_exact(key_len + 8 + 8 + 32 + SIGNATURES))
    return items


def block(items):
    return COUNT.pack(len(items)) + b"".join(items)


async def naive_answer(node, doc):
    """A's side: one exchange on the first connection that comes."""
    _alpn, conn = await node.accept_vorel()
    send, recv = await conn.accept_bi()
    theirs = await read_block(recv, 32)
    ours = await listed(doc)
    theirs_set = set(theirs)
    lacking = [item for item in theirs if item not in ours]
    missing = [encode_entry(entry) for item, entry in ours.items() if item not in theirs_set]
    await send.write_all(block(lacking) + block(missing))
    received = await read_block(recv)
    await send.write_all(b"\x01")  # everything arrived
    await send.finish()
    await conn.closed()  # B closes once it read the above; closing first could lose it
    return len(lacking), len(missing), len(received)


async def naive_ask(node, peer_id, doc):
    """B's side: sends its ids, receives what it lacks, sends what A lacks."""
    conn = await _vorel.net_client(node).connect(peer_id, NAIVE_ALPN)
    send, recv = await conn.open_bi()
    ours = await listed(doc)
    await send.write_all(block(list(ours)))
    lacking = await read_block(recv, 32)
    received = await read_block(recv)
    await send.write_all(block([encode_entry(ours[item]) for item in lacking]))
    await send.finish()
    await recv.read_exact(1)
    conn.close(0, b"done")
    return len(received)


async def naive_exchange(a, b, doc_a, doc_b):
    before = [counters(a), counters(b)]
    start = time.perf_counter()
    answered = asyncio.ensure_future(naive_answer(a, doc_a))
    received_by_b = await asyncio.wait_for(naive_ask(b, a.node_id(), doc_b), SYNC_WAIT)
    lacking, missing, received_by_a = await asyncio.wait_for(answered, SYNC_WAIT)
    seconds = time.perf_counter() - start
    assert (lacking, missing, received_by_a, received_by_b) == (ONLY_EACH,) * 4, \
        (lacking, missing, received_by_a, received_by_b)
    return seconds, sent_by_each([a, b], before)


# Setup and the measured run.

async def count(doc):
    return len(await doc.query_key_prefix(b""))


async def main():
    a = await _vorel.MeshNode.memory_with_alpns([NAIVE_ALPN], loopback_config())
    b = await _vorel.MeshNode.memory_with_alpns([NAIVE_ALPN], loopback_config())
    try:
        a.add_node_addr(b)
        b.add_node_addr(a)
        author_a, author_b = a.node_id(), b.node_id()

        start = time.perf_counter()
        doc_a = await _vorel.docs_client(a).create()
        await write_keys(doc_a, author_a, [b"k/%06d" % i for i in range(SHARED)])
        written = time.perf_counter() - start
        print(f"setup: {SHARED:,} entries written on A in {written:.1f} s")
        doc_b = await _vorel.docs_client(b).join(await doc_a.share_with_addr("write"))
        # The measured figures are about finding and sending entries, not their contents.
        for doc in (doc_a, doc_b):
            await doc.set_download_policy("nothing_except", [])
        # A subscriber falling 1,024 events behind is cut off, and B gets one event per entry
        # here, faster than Python takes them; A's events are a handful, and its side of the run
        # ends only once B's has.
        events = await doc_a.subscribe()
        full = time.perf_counter()
        await doc_b.start_sync([a.node_id()])
        await wait_for_kind(events, "sync_finished", FULL_SYNC_WAIT)
        held = await count(doc_b)
        print(f"setup: B's first sync brought {held:,} entries in "
              f"{time.perf_counter() - full:.1f} s")
        assert held == SHARED, held
        await doc_a.leave()
        await doc_b.leave()
        await write_keys(doc_a, author_a, [b"a/%06d" % i for i in range(ONLY_EACH)])
        await write_keys(doc_b, author_b, [b"b/%06d" % i for i in range(ONLY_EACH)])
        held = (await count(doc_a), await count(doc_b))
        assert held == (SHARED + ONLY_EACH,) * 2, held
        print(f"setup: done in {time.perf_counter() - start:.1f} s; each side holds {held[0]:,} "
              f"entries, {ONLY_EACH:,} of them only there")

        naive_seconds, naive_sent = await naive_exchange(a, b, doc_a, doc_b)

        events = await doc_b.subscribe()
        before = [counters(a), counters(b)]
        start = time.perf_counter()
        await doc_b.start_sync([a.node_id()])
        await wait_for_kind(events, "sync_finished", SYNC_WAIT)
        sync_seconds = time.perf_counter() - start
        sync_sent = sent_by_each([a, b], before)
        held = (await count(doc_a), await count(doc_b))
        assert held == (SHARED + 2 * ONLY_EACH,) * 2, held
        await asyncio.sleep(1.0)
        after = sum(sent_by_each([a, b], before)) - sum(sync_sent)
    finally:
        await b.close()
        await a.close()

    print(f"both sides hold {held[0]:,} entries after the reconciliation")
    print("bytes are UDP payload sent by each endpoint, QUIC framing and handshakes included, "
          "for both figures")
    print(f"reconciliation: {sync_seconds * 1000:.1f} ms, {sum(sync_sent):,} bytes "
          f"(A to B {sync_sent[0]:,}, B to A {sync_sent[1]:,}); "
          f"{after:,} bytes more in the second after")
    print(f"naive exchange: {naive_seconds * 1000:.1f} ms, {sum(naive_sent):,} bytes "
          f"(A to B {naive_sent[0]:,}, B to A {naive_sent[1]:,})")
    # Both must move the 2,000 entries themselves: what is left is the cost of finding them.
    moved = 2 * ONLY_EACH
    print(f"of which entries: reconciliation {moved * SIGNED_ENTRY:,} bytes ({SIGNED_ENTRY} per "
          f"signed entry, namespace included), naive {moved * NAIVE_ENTRY:,} ({NAIVE_ENTRY} each); "
          f"ids sent by the naive side {(SHARED + ONLY_EACH + ONLY_EACH) * 32:,}")
    print(f"time against the naive exchange: {sync_seconds / naive_seconds:.2f}")
    print(f"bench docs_sync: ratio {sum(sync_sent) / sum(naive_sent):.2f} (target {TARGET:.2f})")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))

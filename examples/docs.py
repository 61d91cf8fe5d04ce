"""A replicated document between two nodes on loopback: node A writes two keys and shares the
document with a write ticket; node B joins, prints the live events of its first sync and reads
the values; then B writes a key that A receives live, A deletes one that B sees disappear, and
both print their latest entries to show they hold the same document.

Run with `make demo`.
"""

import asyncio

from vorel import _vorel

WAIT = 5.0  # seconds any single step may take


def short(text):
    return text[:8] if text else "-"


def describe(event, names):
    """The fields this kind of event sets, in a few words."""
    if event.entry is not None:
        entry = event.entry
        size = f"{entry.content_len} bytes" if entry.content_len else "deleted"
        text = f"key {entry.key.decode()!r} ({size})"
        return text + (f" from {names[event.from_peer]}" if event.from_peer else "")
    if event.hash is not None:
        return f"content {short(event.hash)}..."
    return f"peer {names[event.peer]}" if event.peer else ""


async def events_until(name, receiver, last_kind, names):
    """Prints `name`'s events until one of `last_kind` came and the content of every entry
    received meanwhile is stored (it is fetched after the entry, so it may arrive later)."""

    async def scan():
        seen_last, missing = False, set()
        while not seen_last or missing:
            event = await receiver.recv()
            if event is None:
                raise RuntimeError(f"{name}'s subscription ended")
            print(f"  {name} event {event.kind:<21} {describe(event, names)}".rstrip())
            if event.kind == "insert_remote" and event.entry.content_len > 0:
                missing.add(event.entry.content_hash)
            elif event.kind == "content_ready":
                missing.discard(event.hash)
            seen_last = seen_last or event.kind == last_kind

    await asyncio.wait_for(scan(), WAIT)


async def show(name, doc, names):
    print(f"  {name} holds:")
    for entry in await asyncio.wait_for(doc.query_latest_prefix(b""), WAIT):
        value = await asyncio.wait_for(doc.read_entry_content(entry.content_hash), WAIT)
        print(f"    {entry.key.decode():<8} = {value.decode()!r:<12} by {names[entry.author_id]}")


async def main():
    a, b = await _vorel.MeshNode.memory(), await _vorel.MeshNode.memory()
    names = {a.node_id(): "A", b.node_id(): "B"}
    try:
        a.add_node_addr(b)
        b.add_node_addr(a)
        # A node's id doubles as its default author: no separate key to create.
        author_a, author_b = a.node_id(), b.node_id()

        doc_a = await asyncio.wait_for(_vorel.docs_client(a).create(), WAIT)
        await asyncio.wait_for(doc_a.set_bytes(author_a, b"greeting", b"hello"), WAIT)
        await asyncio.wait_for(doc_a.set_bytes(author_a, b"color", b"blue"), WAIT)
        ticket = await asyncio.wait_for(doc_a.share_with_addr("write"), WAIT)
        print(f"A created document {short(doc_a.doc_id())}... with two keys, "
              f"ticket {ticket[:32]}...")
        events_a = await asyncio.wait_for(doc_a.subscribe(), WAIT)

        print("B joins with the ticket:")
        doc_b, events_b = await asyncio.wait_for(
            _vorel.docs_client(b).join_and_subscribe(ticket), WAIT)
        await events_until("B", events_b, "sync_finished", names)
        for key in (b"greeting", b"color"):
            value = await asyncio.wait_for(doc_b.get_exact(author_a, key), WAIT)
            print(f"  B reads {key.decode()} = {value!r}")

        print("B writes a key, A receives it live:")
        await asyncio.wait_for(doc_b.set_bytes(author_b, b"reply", b"hi from B"), WAIT)
        await events_until("A", events_a, "insert_remote", names)

        print("A deletes 'color', B sees the deletion arrive:")
        await asyncio.wait_for(doc_a.delete(author_a, b"color"), WAIT)
        await events_until("B", events_b, "insert_remote", names)

        print("both sides now hold the same latest entries:")
        await show("A", doc_a, names)
        await show("B", doc_b, names)
    finally:
        await b.close()
        await a.close()


if __name__ == "__main__":
    asyncio.run(main())

"""Documents between nodes on loopback: sharing and joining in both modes, live events in order,
download policies, concurrent writes and deletions converging, a persistent node reopened, and
processes killed right after a write or in the middle of a sync."""

import asyncio
import os
import signal
import stat
import subprocess
import sys
import textwrap

import pytest

from vorel import _vorel

import helpers


def bounded(awaitable, seconds=10):  # syncs between two nodes get longer than one node's calls
    return helpers.bounded(awaitable, seconds)


async def docs_node(directory=None, secret_key=None):
    config = _vorel.EndpointConfig([], relay_mode="disabled", bind_addr="127.0.0.1:0",
                                   secret_key=secret_key)
    if directory is None:
        node = await _vorel.MeshNode.memory_with_alpns([], config)
    else:
        node = await _vorel.MeshNode.persistent_with_alpns(str(directory), [], config)
    return node, _vorel.docs_client(node)


async def two_nodes():
    (a, a_docs), (b, b_docs) = await docs_node(), await docs_node()
    a.add_node_addr(b)
    b.add_node_addr(a)
    return (a, a_docs), (b, b_docs)


async def events_until(receiver, kind, seconds=10):
    """Every event up to and including the first of `kind`."""

    async def scan():
        seen = []
        while True:
            event = await receiver.recv()
            assert event is not None, f"the subscription ended after {[e.kind for e in seen]}"
            seen.append(event)
            if event.kind == kind:
                return seen

    return await bounded(scan(), seconds)


def entries_of(entries):
    return sorted((e.author_id, e.key, e.content_hash, e.timestamp) for e in entries)


async def sync_from(doc, events, peer):
    await doc.start_sync([peer])
    return await events_until(events, "pending_content_ready")


@pytest.mark.parametrize("mode", ["read", "write"])
def test_a_joined_document_syncs_only_when_asked_and_its_mode_holds(run, mode):
    async def main():
        (a, a_docs), (b, b_docs) = await two_nodes()
        doc = await a_docs.create()
        await doc.set_bytes(a.node_id(), b"greeting", b"hello")
        joined = await b_docs.join(await doc.share(mode))
        assert joined.doc_id() == doc.doc_id()
        assert await joined.query_key_prefix(b"") == []

        events = await joined.subscribe()
        await sync_from(joined, events, a.node_id())
        assert await joined.get_exact(a.node_id(), b"greeting") == b"hello"

        if mode == "read":
            with pytest.raises(_vorel.MeshError, match="read-only"):
                await joined.set_bytes(b.node_id(), b"greeting", b"mine")
            assert [e.key for e in await joined.query_key_prefix(b"")] == [b"greeting"]
            with pytest.raises(_vorel.MeshError, match="read-only"):
                await joined.share("write")
        else:
            at_a = await doc.subscribe()
            await joined.set_bytes(b.node_id(), b"greeting", b"mine")
            inserted = await events_until(at_a, "insert_remote")
            assert inserted[-1].from_peer == b.node_id()
            assert (await doc.query_latest_exact(b"greeting")).author_id == b.node_id()

    run(main())


def test_join_and_subscribe_reports_each_entry_before_its_content_and_the_run_before_its_downloads(run):
    async def main():
        (a, a_docs), (b, b_docs) = await two_nodes()
        doc = await a_docs.create()
        hashes = {await doc.set_bytes(a.node_id(), f"k{i}".encode(), f"v{i}".encode()) for i in range(5)}
        _, events = await b_docs.join_and_subscribe(await doc.share_with_addr("read"))
        seen = await events_until(events, "pending_content_ready")
        kinds = [e.kind for e in seen]
        assert kinds.count("insert_remote") == 5 and kinds.count("sync_finished") == 1
        inserted_at = {e.entry.content_hash: i for i, e in enumerate(seen) if e.kind == "insert_remote"}
        ready_at = {e.hash: i for i, e in enumerate(seen) if e.kind == "content_ready"}
        assert set(ready_at) == hashes
        assert all(inserted_at[h] < ready_at[h] for h in hashes)
        finished = seen[kinds.index("sync_finished")]
        assert finished.peer == a.node_id()
        assert (finished.entry, finished.from_peer, finished.hash) == (None, None, None)
        last = seen[-1]
        assert (last.entry, last.from_peer, last.hash, last.peer) == (None, None, None, None)
        assert kinds.index("sync_finished") < len(kinds) - 1

    run(main())


def test_a_sync_larger_than_a_subscribers_queue_reaches_a_reader_whole(run):
    async def main():
        (a, a_docs), (b, b_docs) = await two_nodes()
        doc = await a_docs.create()
        count = 3000
        for batch in range(0, count, 500):
            await asyncio.gather(*(doc.set_bytes(a.node_id(), b"k%05d" % i, b"v")
                                   for i in range(batch, batch + 500)))
        _, events = await b_docs.join_and_subscribe(await doc.share_with_addr("read"))
        seen = await events_until(events, "pending_content_ready", 60)
        kinds = [e.kind for e in seen]
        assert (kinds.count("insert_remote"), kinds.count("content_ready")) == (count, count)

    run(main(), timeout=90)


def test_join_by_namespace_id_and_a_known_peer(run):
    async def main():
        (a, a_docs), (b, b_docs) = await two_nodes()
        doc = await a_docs.create()
        await doc.set_bytes(a.node_id(), b"k", b"v")
        await doc.share("read")  # the document goes live on A
        joined, events = await b_docs.join_and_subscribe_namespace(doc.doc_id(), a.node_id())
        await events_until(events, "pending_content_ready")
        assert await joined.get_exact(a.node_id(), b"k") == b"v"

    run(main())


def test_nothing_except_fetches_only_the_content_under_its_prefixes(run):
    async def main():
        (a, a_docs), (b, b_docs) = await two_nodes()
        doc = await a_docs.create()
        wanted = {await doc.set_bytes(a.node_id(), b"a/1", b"one"),
                  await doc.set_bytes(a.node_id(), b"a/2", b"two")}
        await doc.set_bytes(a.node_id(), b"b/1", b"skipped")
        joined = await b_docs.join(await doc.share("read"))
        await joined.set_download_policy("nothing_except", [b"a/"])
        events = await joined.subscribe()
        seen = await sync_from(joined, events, a.node_id())
        assert {e.hash for e in seen if e.kind == "content_ready"} == wanted
        assert len(await joined.query_key_prefix(b"")) == 3
        assert await joined.get_exact(a.node_id(), b"a/2") == b"two"
        with pytest.raises(_vorel.MeshError):
            await joined.get_exact(a.node_id(), b"b/1")

    run(main())


def test_concurrent_writes_and_deletions_converge(run):
    async def main():
        (a, a_docs), (b, b_docs) = await two_nodes()
        doc = await a_docs.create()
        at_b = await b_docs.join(await doc.share("write"))
        events = await at_b.subscribe()
        for node, handle in [(a, doc), (b, at_b)]:
            for key in [b"d/1", b"d/2", b"x"]:
                await handle.set_bytes(node.node_id(), key, node.node_id().encode() + key)
        await sync_from(at_b, events, a.node_id())
        # Apart, both write the same key and delete under a prefix the other writes under.
        await doc.leave()
        await at_b.leave()
        await doc.set_bytes(a.node_id(), b"x", b"a again")
        await at_b.set_bytes(b.node_id(), b"x", b"b again")
        assert await doc.delete(a.node_id(), b"d/") == 2
        await at_b.set_bytes(b.node_id(), b"d/3", b"b writes on")
        await at_b.set_bytes(b.node_id(), b"d/1", b"b overwrites")
        assert await at_b.delete(b.node_id(), b"d/2") == 1
        await sync_from(at_b, events, a.node_id())

        listed_a = entries_of(await doc.query_key_prefix(b""))
        listed_b = entries_of(await at_b.query_key_prefix(b""))
        assert listed_a == listed_b
        assert {(e[0] == b.node_id(), e[1]) for e in listed_a} == {
            (False, b"x"), (True, b"x"), (True, b"d/1"), (True, b"d/3")}
        latest_a = await doc.query_latest_exact(b"x")
        latest_b = await at_b.query_latest_exact(b"x")
        assert (latest_a.author_id, latest_a.timestamp) == (latest_b.author_id, latest_b.timestamp)
        assert await doc.get_exact(a.node_id(), b"d/1") is None

    run(main())


def test_a_persistent_node_keeps_its_documents_authors_and_policies(run, tmp_path):
    secret = bytes(range(1, 33))

    async def first_life():
        node, docs = await docs_node(tmp_path, secret)
        doc = await docs.create()
        author = await docs.create_author()
        await doc.set_bytes(node.node_id(), b"mine", b"node author")
        await doc.set_bytes(author, b"theirs", b"second author")
        await doc.set_download_policy("nothing_except", [b"p/"])
        await node.close()
        return node.node_id(), doc.doc_id(), author

    node_id, doc_id, author = run(first_life())
    for name in ["docs.kvdb", "default-author"]:
        assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == 0o600, name
    assert (tmp_path / "default-author").read_text() == node_id

    async def second_life():
        node, docs = await docs_node(tmp_path, secret)
        doc = await docs.open_namespace_hex(doc_id)
        assert doc is not None
        assert await doc.get_exact(node_id, b"mine") == b"node author"
        assert await doc.get_exact(author, b"theirs") == b"second author"
        policy = await doc.get_download_policy()
        assert (policy.mode, policy.prefixes) == ("nothing_except", [b"p/"])
        await doc.set_bytes(author, b"theirs", b"still writable")
        await node.close()

    run(second_life())


def test_a_write_whose_caller_stopped_waiting_is_stored_whole_or_not_at_all(run):
    # A cancelled write may already be queued for the store: it is then stored as it was asked.
    async def main():
        node, docs = await docs_node()
        doc = await docs.create()
        author = node.node_id()
        writes = [asyncio.ensure_future(doc.set_bytes(author, b"c/%04d" % n, b"value %d" % n))
                  for n in range(400)]
        await asyncio.sleep(0)
        for w in writes[::2]:
            w.cancel()
        await asyncio.gather(*writes, return_exceptions=True)
        for n in range(400):
            got = await doc.get_exact(author, b"c/%04d" % n)
            assert got in (None, b"value %d" % n), (n, got)
            if n % 2:
                assert got == b"value %d" % n, n
        await node.close()

    run(main())


def test_writes_in_flight_when_the_node_closes_are_stored_or_fail_and_none_is_claimed(run,
                                                                                   tmp_path):
    # Many concurrent writers share the store's turns; closing the node meanwhile may fail the
    # writes still queued, but a write reported done must be there when the node reopens.
    async def first_life():
        node, docs = await docs_node(tmp_path)
        doc = await docs.create()
        author = node.node_id()

        async def write(n):
            await doc.set_bytes(author, b"k/%04d" % n, b"v%d" % n)
            return n

        writes = [asyncio.ensure_future(write(n)) for n in range(600)]
        while sum(w.done() for w in writes) < 100:
            await asyncio.sleep(0.001)
        await node.close()
        outcomes = await asyncio.gather(*writes, return_exceptions=True)
        done = [n for n in outcomes if isinstance(n, int)]
        failed = [o for o in outcomes if not isinstance(o, int)]
        assert all("closed" in str(e) for e in failed), failed[:3]
        return doc.doc_id(), author, done

    doc_id, author, done = run(first_life())
    assert len(done) >= 100

    async def second_life():
        node, docs = await docs_node(tmp_path)
        doc = await docs.open_namespace_hex(doc_id)
        for n in done:
            assert await doc.get_exact(author, b"k/%04d" % n) == b"v%d" % n, n
        await node.close()

    run(second_life())


CHILD_PRELUDE = textwrap.dedent("""
    import asyncio, sys
    from vorel import _vorel

    async def node_at(directory):
        config = _vorel.EndpointConfig([], relay_mode="disabled", bind_addr="127.0.0.1:0")
        return await _vorel.MeshNode.persistent_with_alpns(directory, [], config)
""")


def spawn_child(body):
    return subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ))


def read_line(child, seconds=20):
    """The child's next line, or a failure once it has not come in time."""
    import selectors

    with selectors.DefaultSelector() as selector:
        selector.register(child.stdout, selectors.EVENT_READ)
        assert selector.select(seconds), "the child process said nothing in time"
    return child.stdout.readline().strip()


def test_a_write_acknowledged_before_the_process_is_killed_is_kept(run, tmp_path):
    child = spawn_child(f"""
        async def main():
            node = await node_at({str(tmp_path)!r})
            docs = _vorel.docs_client(node)
            doc = await docs.create()
            await doc.set_bytes(node.node_id(), b"acknowledged", b"durable")
            print(doc.doc_id(), node.node_id(), flush=True)
            await asyncio.sleep(60)
        asyncio.run(main())
    """)
    try:
        doc_id, author = read_line(child).split()
        child.send_signal(signal.SIGKILL)
        child.wait(10)
    finally:
        child.kill()

    async def reopened():
        node, docs = await docs_node(tmp_path)
        doc = await docs.open_namespace_hex(doc_id)
        assert await doc.get_exact(author, b"acknowledged") == b"durable"
        await node.close()

    run(reopened())


def test_a_node_killed_in_the_middle_of_a_sync_completes_it_after_a_restart(run, tmp_path):
    async def main():
        source, source_docs = await docs_node()
        doc = await source_docs.create()
        for batch in range(20):
            await asyncio.gather(*(doc.set_bytes(source.node_id(), f"k/{batch}/{i}".encode(),
                                                 b"x" * 64) for i in range(1000)))
        ticket = await doc.share_with_addr("read")

        child = spawn_child(f"""
            async def main():
                node = await node_at({str(tmp_path)!r})
                docs = _vorel.docs_client(node)
                _, events = await docs.join_and_subscribe({ticket!r})
                while (await events.recv()).kind != "insert_remote":
                    pass
                print("syncing", flush=True)
                await asyncio.sleep(60)
            asyncio.run(main())
        """)
        try:
            assert await asyncio.to_thread(read_line, child) == "syncing"
            child.send_signal(signal.SIGKILL)
            await asyncio.to_thread(child.wait, 10)
        finally:
            child.kill()

        node, docs = await docs_node(tmp_path)
        node.add_node_addr(source)
        resumed = await docs.open_namespace_hex(doc.doc_id())
        assert resumed is not None
        partial = await resumed.query_key_prefix(b"")
        assert len(partial) <= 20000
        events = await resumed.subscribe()
        await resumed.start_sync([source.node_id()])
        await events_until(events, "sync_finished", 30)
        assert entries_of(await resumed.query_key_prefix(b"")) == entries_of(
            await doc.query_key_prefix(b""))
        await node.close()

    run(main(), timeout=90)

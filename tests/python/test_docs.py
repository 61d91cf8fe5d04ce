"""DocsClient, DocHandle and DocEventReceiver on one loopback node: argument checks, what the
core refuses, writing, reading and deleting, the queries across authors, the download policy,
local events, and a closed node."""

import asyncio
import inspect
import re

import pytest

from helpers import bounded, loopback_config
from vorel import _vorel

MODE_ERROR = "mode must be 'everything', 'nothing_except', or 'everything_except', got '{}'"
DOC_CLASSES = [
    _vorel.DocsClient,
    _vorel.DocHandle,
    _vorel.DocEntry,
    _vorel.DocEvent,
    _vorel.DocDownloadPolicy,
    _vorel.DocEventReceiver,
]


async def docs_node():
    """(node, its DocsClient)."""
    node = await _vorel.MeshNode.memory_with_alpns([], loopback_config())
    return node, _vorel.docs_client(node)


async def new_doc():
    """(node, client, a new document, a new author)."""
    node, docs = await docs_node()
    doc = await bounded(docs.create())
    author = await bounded(docs.create_author())
    return node, docs, doc, author


async def next_of_kind(receiver, kind):
    """The first event of `kind`, skipping the others."""

    async def scan():
        while True:
            event = await receiver.recv()
            assert event is not None, "the subscription ended"
            if event.kind == kind:
                return event

    return await bounded(scan())


def test_docs_client_takes_a_mesh_node_only():
    for value in [None, 42, "node", loopback_config()]:
        with pytest.raises(TypeError, match="argument 'node'"):
            _vorel.docs_client(value)


@pytest.mark.parametrize("cls", DOC_CLASSES, ids=lambda cls: cls.__name__)
def test_objects_are_made_by_the_module_only(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls", DOC_CLASSES, ids=lambda cls: cls.__name__)
def test_every_method_has_a_signature_and_a_docstring(cls):
    methods = {name: m for name, m in vars(cls).items() if not name.startswith("_") and callable(m)}
    for name, method in methods.items():
        assert next(iter(inspect.signature(method).parameters)) == "self", name
        assert method.__doc__ and method.__doc__.strip(), name
    assert inspect.signature(_vorel.docs_client).parameters.keys() == {"node"}
    assert _vorel.docs_client.__doc__ == "Extract a DocsClient from an MeshNode."


def _refused(argument):
    return TypeError, f"argument '{argument}'"


# (call on (client, doc, author), exception, message pattern): all raised before any awaitable.
CALL_ERRORS = [
    (lambda c, d, a: c.join(b"ticket"), *_refused("ticket_str")),
    (lambda c, d, a: c.join_and_subscribe(None), *_refused("ticket_str")),
    (lambda c, d, a: c.join_and_subscribe_namespace(b"ns", "peer"), *_refused("namespace_id_hex")),
    (lambda c, d, a: c.join_and_subscribe_namespace("ns", 5), *_refused("peer_node_id_hex")),
    (lambda c, d, a: c.open_namespace("00" * 32), *_refused("namespace_id")),
    (lambda c, d, a: c.open_namespace(b""), ValueError, "^namespace id must be 32 bytes$"),
    (lambda c, d, a: c.open_namespace([0] * 33), ValueError, "^namespace id must be 32 bytes$"),
    (lambda c, d, a: c.open_namespace([256] * 32), OverflowError, "argument 'namespace_id'"),
    (lambda c, d, a: c.open_namespace_hex(bytes(32)), *_refused("namespace_id_hex")),
    (lambda c, d, a: c.open_or_import_read_namespace("00" * 32), *_refused("namespace_id")),
    (lambda c, d, a: c.open_or_import_write_namespace(None), *_refused("namespace_secret")),
    (lambda c, d, a: d.set_bytes(a.encode(), b"k", b"v"), *_refused("author_hex")),
    (lambda c, d, a: d.set_bytes(a, "k", b"v"), *_refused("key")),
    (lambda c, d, a: d.set_bytes(a, b"k", "v"), *_refused("value")),
    (lambda c, d, a: d.delete(a, "p"), *_refused("prefix")),
    (lambda c, d, a: d.del_(None, b"p"), *_refused("author_hex")),
    (lambda c, d, a: d.get_exact(a, "k"), *_refused("key")),
    (lambda c, d, a: d.query_key_exact("k"), *_refused("key")),
    (lambda c, d, a: d.query_key_exact(b"k", "1"), *_refused("limit")),
    (lambda c, d, a: d.query_key_prefix(b"k", limit=1.0), *_refused("limit")),
    (lambda c, d, a: d.query_latest_prefix(b"k", -1), OverflowError, "argument 'limit'"),
    (lambda c, d, a: d.query_latest_exact("k"), *_refused("key")),
    (lambda c, d, a: d.read_entry_content(b"00"), *_refused("content_hash_hex")),
    (lambda c, d, a: d.share(None), *_refused("mode")),
    (lambda c, d, a: d.share_with_addr(b"read"), *_refused("mode")),
    (lambda c, d, a: d.start_sync("peer"), *_refused("peers")),
    (lambda c, d, a: d.start_sync(None), *_refused("peers")),
    (lambda c, d, a: d.start_sync([b"peer"]), *_refused("peers")),
    (lambda c, d, a: d.set_download_policy(b"everything", []), *_refused("mode")),
    (lambda c, d, a: d.set_download_policy("everything", b"a"), *_refused("prefixes")),
    (lambda c, d, a: d.set_download_policy("everything", ["a"]), *_refused("prefixes")),
    (lambda c, d, a: d.set_download_policy("all", []), ValueError,
     f"^{re.escape(MODE_ERROR.format('all'))}$"),
    (lambda c, d, a: d.set_download_policy("Everything", [b"a"]), ValueError,
     f"^{re.escape(MODE_ERROR.format('Everything'))}$"),
]


def test_arguments_are_checked_at_the_call(run):
    async def main():
        _, docs, doc, author = await new_doc()
        for call, exc, message in CALL_ERRORS:
            with pytest.raises(exc, match=message):
                call(docs, doc, author)

    run(main())


# (call on (client, doc), message pattern): accepted at the call, refused by the core.
CORE_ERRORS = [
    (lambda c, d: c.open_or_import_read_namespace(b""), "^namespace id must be 32 bytes$"),
    (lambda c, d: c.open_or_import_read_namespace(bytes(33)), "^namespace id must be 32 bytes$"),
    (lambda c, d: c.open_or_import_write_namespace(bytes(31)),
     "^namespace secret must be 32 bytes$"),
    (lambda c, d: c.open_namespace_hex("ab" * 31),
     re.escape("namespace_id must be 32 bytes (64 hex chars)")),
    (lambda c, d: c.open_namespace_hex("abc"), "^Odd number of digits$"),
    (lambda c, d: c.join("not a ticket"), ""),
    (lambda c, d: c.join_and_subscribe_namespace("ab" * 31, "cd" * 32), ""),
    (lambda c, d: d.share("READ"), "^mode must be 'read' or 'write'$"),
    (lambda c, d: d.share_with_addr("none"), "^mode must be 'read' or 'write'$"),
    (lambda c, d: d.set_bytes("not an author", b"k", b"v"), ""),
    (lambda c, d: d.read_entry_content("zz"), ""),
    (lambda c, d: d.start_sync(["not an endpoint id"]), ""),
]


@pytest.mark.parametrize("call, message", CORE_ERRORS)
def test_what_only_the_core_judges_fails_when_awaited(run, call, message):
    async def main():
        _, docs, doc, _ = await new_doc()
        pending = call(docs, doc)  # nothing raised yet
        with pytest.raises(_vorel.MeshError, match=message):
            await bounded(pending)

    run(main())


@pytest.mark.parametrize("mode", ["read", "Read", "write", "Write"])
def test_share_takes_either_case_of_the_mode(run, mode):
    async def main():
        _, _, doc, _ = await new_doc()
        for share in (doc.share, doc.share_with_addr):
            ticket = await bounded(share(mode))
            assert isinstance(ticket, str) and ticket

    run(main())


def test_open_finds_documents_held_locally_only(run):
    async def main():
        node, docs, doc, _ = await new_doc()
        doc_id = doc.doc_id()
        assert re.fullmatch("[0-9a-f]{64}", doc_id)
        by_hex = await bounded(docs.open_namespace_hex(doc_id))
        by_bytes = await bounded(docs.open_namespace(bytes.fromhex(doc_id)))
        assert by_hex.doc_id() == by_bytes.doc_id() == doc_id
        # The operation holds the client: dropping the DocsClient at once loses nothing.
        assert await bounded(_vorel.docs_client(node).open_namespace(list(bytes.fromhex(doc_id))))
        unknown = "ab" * 32 if doc_id != "ab" * 32 else "cd" * 32
        assert await bounded(docs.open_namespace_hex(unknown)) is None
        assert await bounded(docs.open_namespace(bytes.fromhex(unknown))) is None

    run(main())


def test_imported_namespaces_are_writable_with_the_secret_only(run):
    async def main():
        _, docs, doc, author = await new_doc()
        writable = await bounded(docs.open_or_import_write_namespace(bytes(range(32))))
        await bounded(writable.set_bytes(author, b"k", b"v"))
        reopened = await bounded(docs.open_namespace_hex(writable.doc_id()))
        assert await bounded(reopened.get_exact(author, b"k")) == b"v"

        same = await bounded(docs.open_or_import_read_namespace(bytes.fromhex(doc.doc_id())))
        assert same.doc_id() == doc.doc_id()
        read_only = await bounded(docs.open_or_import_read_namespace([0xAB] * 32))
        assert read_only.doc_id() == "ab" * 32
        for pending in [read_only.set_bytes(author, b"k", b"v"), read_only.share("write")]:
            with pytest.raises(_vorel.MeshError, match="read-only"):
                await bounded(pending)
        assert await bounded(read_only.share("read"))

        joined, events = await bounded(docs.join_and_subscribe(await bounded(doc.share("write"))))
        assert (joined.doc_id(), type(events)) == (doc.doc_id(), _vorel.DocEventReceiver)

    run(main())


@pytest.mark.parametrize("remove", ["delete", "del_"])
def test_values_are_written_read_and_deleted_by_author_and_prefix(run, remove):
    async def main():
        _, docs, doc, author = await new_doc()
        other = await bounded(docs.create_author())
        content_hash = await bounded(doc.set_bytes(author, b"notes/a", b"first"))
        assert content_hash == _vorel.blake3_hex(b"first")
        await bounded(doc.set_bytes(author, list(b"notes/b"), bytearray(b"second")))
        await bounded(doc.set_bytes(author, b"other", b"kept"))
        await bounded(doc.set_bytes(other, b"notes/a", b"not this author's"))

        assert await bounded(doc.get_exact(author, b"notes/a")) == b"first"
        assert await bounded(doc.get_exact(author, b"notes/b")) == b"second"
        assert await bounded(doc.get_exact(author, b"never")) is None
        assert await bounded(doc.read_entry_content(content_hash)) == b"first"

        assert await bounded(getattr(doc, remove)(author, b"notes/")) == 2
        assert await bounded(doc.get_exact(author, b"notes/a")) is None
        assert await bounded(doc.get_exact(author, b"other")) == b"kept"
        assert await bounded(doc.get_exact(other, b"notes/a")) == b"not this author's"

    run(main())


def test_queries_across_two_authors(run):
    async def main():
        _, docs, doc, first = await new_doc()
        second = await bounded(docs.create_author())
        await bounded(doc.set_bytes(first, b"k", b"old"))
        await bounded(doc.set_bytes(second, b"k", b"newer"))
        await bounded(doc.set_bytes(first, b"k2", b"other key"))

        latest = await bounded(doc.query_latest_exact(b"k"))
        assert (latest.author_id, latest.key) == (second, b"k")
        assert (latest.content_hash, latest.content_len) == (_vorel.blake3_hex(b"newer"), 5)
        assert await bounded(doc.query_latest_exact(b"missing")) is None

        by_author = await bounded(doc.query_key_exact(b"k"))
        assert [e.author_id for e in by_author] == sorted([first, second])
        limited = await bounded(doc.query_key_exact(b"k", limit=1))
        assert [e.author_id for e in limited] == [min(first, second)]

        everything = await bounded(doc.query_key_prefix(b"k"))
        assert sorted((e.key, e.author_id) for e in everything) == sorted(
            [(b"k", first), (b"k", second), (b"k2", first)])
        assert len(await bounded(doc.query_key_prefix(b"k", 2))) == 2

        listing = await bounded(doc.query_latest_prefix(b""))
        assert [(e.key, e.author_id) for e in listing] == [(b"k", second), (b"k2", first)]
        assert len(await bounded(doc.query_latest_prefix(b"", limit=1))) == 1

        # The newest write of "k" becomes a deletion: the key is gone from the latest views.
        assert await bounded(doc.delete(second, b"k")) == 1
        assert await bounded(doc.query_latest_exact(b"k")) is None
        assert [e.key for e in await bounded(doc.query_latest_prefix(b""))] == [b"k2"]

    run(main())


@pytest.mark.parametrize("mode, prefixes, expected", [
    ("everything_except", [], ("everything", [])),
    ("nothing_except", [], ("nothing_except", [])),
    ("everything", [b"a"], ("everything", [])),
    ("nothing_except", [b"a", [98, 99]], ("nothing_except", [b"a", b"bc"])),
    ("everything_except", (bytearray(b"x"),), ("everything_except", [b"x"])),
])
def test_download_policy_reads_back(run, mode, prefixes, expected):
    async def main():
        _, _, doc, _ = await new_doc()
        assert await bounded(doc.set_download_policy(mode, prefixes)) is None
        policy = await bounded(doc.get_download_policy())
        with pytest.raises(AttributeError):
            policy.mode = "everything"
        return policy.mode, policy.prefixes

    assert run(main()) == expected


def test_subscription_sees_local_inserts(run):
    async def main():
        _, _, doc, author = await new_doc()
        receiver = await bounded(doc.subscribe())
        await bounded(doc.set_bytes(author, b"key", b"value"))
        event = await next_of_kind(receiver, "insert_local")
        assert (event.from_peer, event.hash, event.peer) == (None, None, None)
        entry = event.entry
        assert type(entry) is _vorel.DocEntry
        assert (entry.author_id, entry.key, entry.content_len) == (author, b"key", 5)
        assert entry.content_hash == _vorel.blake3_hex(b"value")
        assert isinstance(entry.timestamp, int) and entry.timestamp > 0
        for record, name in [(event, "kind"), (entry, "key")]:
            with pytest.raises(AttributeError):
                setattr(record, name, None)

    run(main())


def test_a_closed_node_ends_subscriptions_and_fails_the_clients_operations(run):
    async def main():
        node, docs, doc, _ = await new_doc()
        receiver = await bounded(doc.subscribe())
        waiting = asyncio.ensure_future(receiver.recv())
        await bounded(node.close())
        assert await bounded(waiting) is None
        assert await bounded(receiver.recv()) is None
        for pending in [docs.create(), docs.create_author(), doc.subscribe()]:
            with pytest.raises(_vorel.MeshError, match="^node is closed$"):
                await bounded(pending)

    run(main())


@pytest.mark.parametrize("call", [
    lambda d, a: d.set_bytes(a, b"k", b"v"),
    lambda d, a: d.get_exact(a, b"k"),
    lambda d, a: d.leave(),
    lambda d, a: d.get_download_policy(),
], ids=["set_bytes", "get_exact", "leave", "get_download_policy"])
def test_a_closed_node_fails_a_documents_operations(run, call):
    async def main():
        node, _, doc, author = await new_doc()
        await bounded(node.close())
        with pytest.raises(_vorel.MeshError, match="^node is closed$"):
            await bounded(call(doc, author))

    run(main())


def test_a_closed_node_is_reported_before_a_malformed_argument(run):
    async def main():
        node, docs, doc, _ = await new_doc()
        await bounded(node.close())
        for pending in [
            doc.set_bytes("not an author", b"k", b"v"),
            doc.get_exact("not an author", b"k"),
            doc.read_entry_content("zz"),
            doc.share("READ"),
            doc.start_sync(["not an endpoint id"]),
            docs.open_namespace_hex("abc"),
            docs.join_and_subscribe_namespace("ab" * 31, "cd"),
            docs.open_or_import_read_namespace(b""),
        ]:
            with pytest.raises(_vorel.MeshError, match="^node is closed$"):
                await bounded(pending)

    run(main())

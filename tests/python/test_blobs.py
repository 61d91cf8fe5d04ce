"""BlobsClient over loopback nodes: adding and reading, collections, tags, status, tickets and
downloads from another node, persistence, and a closed node."""

import asyncio
import os
import time

import pytest

from helpers import bounded, loopback_config
from vorel import _vorel

EMPTY_HASH = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
CHUNK = 1024
UNKNOWN = _vorel.blake3_hex(b"never stored anywhere")
FIRST, SECOND = b"first entry", bytes(range(256)) * 9  # the second spans several chunks


def blake3(data):
    return _vorel.blake3_hex(bytes(data))


async def blob_node(directory=None):
    """(node, its BlobsClient), in memory or kept under `directory`."""
    if directory is None:
        node = await _vorel.MeshNode.memory_with_alpns([], loopback_config())
    else:
        node = await _vorel.MeshNode.persistent_with_alpns(directory, [], loopback_config())
    return node, _vorel.blobs_client(node)


async def provider_and_fetcher():
    """Two nodes, the second of which knows how to reach the first."""
    provider, provider_blobs = await blob_node()
    fetcher, fetcher_blobs = await blob_node()
    fetcher.add_node_addr(provider)
    return provider, provider_blobs, fetcher_blobs


def test_bytes_are_stored_under_their_blake3_hash(run):
    sizes = [0, 1, CHUNK, CHUNK + 1, 16 * CHUNK + 7]

    async def main():
        node, blobs = await blob_node()
        for size in sizes:
            data = bytes(i % 251 for i in range(size))
            hash_hex = await blobs.add_bytes(data)
            assert hash_hex == blake3(data)
            assert await blobs.read_to_bytes(hash_hex) == data
        assert await blobs.add_bytes(b"") == EMPTY_HASH
        assert await blobs.add_bytes([1, 2, 255]) == blake3([1, 2, 255])
        # The operation holds the client: dropping the BlobsClient at once loses nothing.
        assert await _vorel.blobs_client(node).add_bytes(bytearray(b"abc")) == blake3(b"abc")

    run(main())


def test_files_are_copied_into_the_store(run, tmp_path):
    path = tmp_path / "report.txt"
    content = b"report, first version\n" * 100

    async def main():
        _, blobs = await blob_node()
        path.write_bytes(content)
        plain = await blobs.add_path(str(path))
        tagged = await blobs.add_path_with_named_tag(path, "reports/latest")
        path.write_bytes(b"overwritten")
        assert plain == tagged == blake3(content)
        assert await blobs.read_to_bytes(plain) == content
        tag = await blobs.tag_get("reports/latest")
        assert (tag.name, tag.hash, tag.format) == ("reports/latest", plain, "raw")
        with pytest.raises(_vorel.MeshError):
            await blobs.add_path(str(tmp_path / "missing"))

    run(main())


@pytest.mark.parametrize("persistent", [False, True])
def test_a_stored_blob_is_exported_to_a_file_whole_or_not_at_all(run, tmp_path, persistent):
    content = os.urandom(3 * (1 << 20) + 12345)  # several pieces, the last one short
    target = tmp_path / "out" / "blob.bin"

    async def main():
        _, blobs = await blob_node(str(tmp_path / "store") if persistent else None)
        hash_hex = await blobs.add_bytes(content)
        (tmp_path / "out").mkdir()
        assert await blobs.export(hash_hex, str(target)) is None
        assert target.read_bytes() == content
        empty = await blobs.add_bytes(b"")
        await blobs.export(empty, target)  # over the old file, which it replaces whole
        assert target.read_bytes() == b""

        target.write_bytes(b"kept")
        with pytest.raises(_vorel.MeshError, match="is not complete"):
            await blobs.export(blake3(b"never stored"), str(target))
        with pytest.raises(_vorel.MeshError):
            await blobs.export(hash_hex, str(tmp_path / "missing" / "blob.bin"))
        assert target.read_bytes() == b"kept"
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["blob.bin"]

    run(main())


def test_downloads_go_to_files_and_folders_and_names_stay_inside(run, tmp_path):
    big = os.urandom(2 * (1 << 20) + 1)

    async def main():
        provider, provider_blobs, fetcher_blobs = await provider_and_fetcher()
        raw = await provider_blobs.add_bytes(big)
        await fetcher_blobs.download_to_path(provider_blobs.create_ticket(raw), str(tmp_path / "big"))
        assert (tmp_path / "big").read_bytes() == big
        # A hash names a raw blob held here whole; one not held needs a ticket.
        await fetcher_blobs.download_to_path(raw, str(tmp_path / "again"))
        assert (tmp_path / "again").read_bytes() == big
        with pytest.raises(_vorel.MeshError, match="is not complete here; downloading it needs a"):
            await fetcher_blobs.download_to_path(UNKNOWN, str(tmp_path / "never"))
        assert not (tmp_path / "never").exists()

        (tmp_path / "src").mkdir()
        (tmp_path / "src" / "b.bin").write_bytes(big)
        folder = await provider_blobs.add_files_as_collection(
            [("a.txt", tmp_path / "big"), ("sub/b.txt", str(tmp_path / "src" / "b.bin"))])
        assert folder == await provider_blobs.add_collection([("a.txt", big), ("sub/b.txt", big)])
        await fetcher_blobs.download_to_path(provider_blobs.create_collection_ticket(folder),
                                             str(tmp_path / "folder"))
        assert (tmp_path / "folder" / "a.txt").read_bytes() == big
        assert (tmp_path / "folder" / "sub" / "b.txt").read_bytes() == big
        with pytest.raises(_vorel.MeshError):
            await provider_blobs.add_files_as_collection([("gone", str(tmp_path / "missing"))])

        # A sender's names are refused where they would reach outside the folder.
        absolute = str(tmp_path / "escaped")  # where a name taken as a path would land
        for name in ("../escaped", absolute, "sub/../../escaped", "", "a//b", "a\\..\\b"):
            hostile = await provider_blobs.add_collection([(name, b"x")])
            with pytest.raises(_vorel.MeshError, match="not a relative path inside the folder"):
                await fetcher_blobs.download_to_path(
                    provider_blobs.create_collection_ticket(hostile), str(tmp_path / "h" / "in"))
        assert not (tmp_path / "h").exists() and not (tmp_path / "escaped").exists()

    run(main(), timeout=60)


def test_progress_is_reported_from_the_loop_and_ends_at_the_total(run, tmp_path):
    size = 24 * (1 << 20) + 5
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "data.bin").write_bytes(os.urandom(size))
    (tmp_path / "src" / "small.txt").write_bytes(b"small")

    def recorder():
        calls = []
        loop = asyncio.get_running_loop()

        def progress(done, total):
            assert asyncio.get_running_loop() is loop  # called on the loop's own thread
            calls.append((time.monotonic(), done, total))
        return calls, progress

    def check(calls, started, total):
        assert calls and calls[-1][1:] == (total, total), calls[-3:]
        done = [c[1] for c in calls]
        assert done == sorted(done) and all(d <= t for _, d, t in calls if t)
        assert len(calls) <= (calls[-1][0] - started) / 0.1 + 2  # at most ten a second

    async def main():
        provider, provider_blobs, fetcher_blobs = await provider_and_fetcher()
        calls, progress = recorder()
        started = time.monotonic()
        raw = await provider_blobs.add_path(tmp_path / "src" / "data.bin", progress=progress)
        check(calls, started, size)

        calls, progress = recorder()
        started = time.monotonic()
        await fetcher_blobs.download_to_path(provider_blobs.create_ticket(raw),
                                             str(tmp_path / "copy"), progress=progress)
        check(calls, started, size)
        assert (tmp_path / "copy").stat().st_size == size

        folder = await provider_blobs.add_files_as_collection(
            [("data.bin", tmp_path / "src" / "data.bin"), ("small.txt", tmp_path / "src" / "small.txt")])
        calls, progress = recorder()
        started = time.monotonic()
        await fetcher_blobs.download_to_path(provider_blobs.create_collection_ticket(folder),
                                             str(tmp_path / "folder"), progress=progress)
        assert calls[-1][1] == calls[-1][2] >= size + 5  # the entries, and the list of names
        check(calls, started, calls[-1][2])

        with pytest.raises(TypeError, match="progress must be callable"):
            await provider_blobs.add_path(tmp_path / "src" / "small.txt", progress=1)

        def refuse(done, total):
            raise ValueError("stop here")
        with pytest.raises(ValueError, match="stop here"):
            await provider_blobs.add_path(tmp_path / "src" / "small.txt", progress=refuse)

    run(main(), timeout=60)


def test_arguments_are_checked_at_the_call(run):
    calls = [
        (lambda b: b.add_bytes("text"), TypeError, "data"),
        (lambda b: b.add_bytes([256]), OverflowError, "data"),
        (lambda b: b.add_path(5), TypeError, "path"),
        (lambda b: b.add_path_with_named_tag("f", b"tag"), TypeError, "tag_name"),
        (lambda b: b.read_to_bytes(b"ab"), TypeError, "hash_hex"),
        (lambda b: b.create_ticket(None), TypeError, "hash_hex"),
        (lambda b: b.add_bytes_as_collection(1, b""), TypeError, "name"),
        (lambda b: b.add_collection("a"), TypeError, "entries"),
        (lambda b: b.add_collection([("a",)]), TypeError, "entries"),
        (lambda b: b.add_collection([("a", "text")]), TypeError, "entries"),
        (lambda b: b.add_files_as_collection([("a", 1)]), TypeError, "entries"),
        (lambda b: b.download_hash(UNKNOWN, "id", None), TypeError, "format"),
        (lambda b: b.tag_set("name", UNKNOWN, b"raw"), TypeError, "format"),
        (lambda b: _vorel.blobs_client(b), TypeError, "node"),
    ]

    async def main():
        _, blobs = await blob_node()
        for call, exc, argument in calls:
            with pytest.raises(exc, match=f"argument '{argument}'"):
                call(blobs)

    run(main())


def test_collections_are_tagged_and_listed(run):
    async def main():
        _, blobs = await blob_node()
        single = await blobs.add_bytes_as_collection("a.txt", FIRST)
        tag = await blobs.tag_get("vorel-python/a.txt")
        assert (tag.hash, tag.format) == (single, "hash_seq")
        assert [t.name for t in await blobs.tag_list_hash_seq()] == ["vorel-python/a.txt"]
        assert await blobs.list_collection(single) == [("a.txt", blake3(FIRST), len(FIRST))]

        pair = await blobs.add_collection([("one", FIRST), ("two", list(SECOND))])
        assert await blobs.list_collection(pair) == [
            ("one", blake3(FIRST), len(FIRST)), ("two", blake3(SECOND), len(SECOND))]
        tags = [(t.name, t.format) for t in await blobs.tag_list() if t.hash == pair]
        assert tags == [("vorel-collection/" + pair[:16], "hash_seq")]

    run(main())


def test_tags_set_get_list_and_delete(run):
    async def main():
        _, blobs = await blob_node()
        first, second = blake3(FIRST), blake3(SECOND)  # a tag may name a blob not stored
        # Only the exact text selects a hash sequence.
        await blobs.tag_set("t/upper", first, "HASH_SEQ")
        await blobs.tag_set("t/seq", second, "hash_seq")
        await blobs.tag_set("u", first, "raw")
        assert [(t.name, t.hash, t.format) for t in await blobs.tag_list_prefix("t/")] == [
            ("t/seq", second, "hash_seq"), ("t/upper", first, "raw")]
        assert await blobs.tag_get("t/") is None
        assert (await blobs.tag_delete("missing"), await blobs.tag_delete("t/seq")) == (0, 1)
        assert await blobs.tag_get("t/seq") is None
        await blobs.tag_set("t/other", second, "raw")
        assert await blobs.tag_delete_prefix("t/") == 2
        assert await blobs.tag_list_prefix("t/") == []
        assert [t.name for t in await blobs.tag_list()] == ["u"]

    run(main())


def test_status_of_unknown_and_stored_blobs(run):
    async def main():
        _, blobs = await blob_node()
        stored = await blobs.add_bytes(SECOND)
        results = []
        for hash_hex in (UNKNOWN, stored):
            status = await blobs.blob_status(hash_hex)
            snapshot = await blobs.blob_observe_snapshot(hash_hex)
            local = await blobs.blob_local_info(hash_hex)
            has = await blobs.blob_has(hash_hex.upper())  # hash text of either case
            results.append(((status.status, status.size), has,
                            (snapshot.is_complete, snapshot.size),
                            (local.is_complete, local.local_bytes)))
        await bounded(blobs.blob_observe_complete(stored))  # already complete: resolves at once
        return results

    unknown, stored = run(main())
    assert unknown == (("not_found", 0), False, (False, 0), (False, 0))
    assert stored == (("complete", len(SECOND)), True, (True, len(SECOND)), (True, len(SECOND)))


@pytest.mark.parametrize("bad_hash", ["zz", EMPTY_HASH[:63], EMPTY_HASH + "0", "g" * 64, ""])
def test_malformed_hash_text_is_a_mesh_error(run, bad_hash):
    async def main():
        _, blobs = await blob_node()
        for call in (blobs.read_to_bytes, blobs.blob_status, blobs.blob_has):
            with pytest.raises(_vorel.MeshError, match="^invalid hash text: "):
                await call(bad_hash)
        with pytest.raises(_vorel.MeshError, match="^invalid hash text: "):
            blobs.create_ticket(bad_hash)

    run(main())


def test_tickets_name_this_node_and_refuse_garbage(run):
    async def main():
        node, blobs = await blob_node()
        stored = await blobs.add_bytes(FIRST)
        raw, collection = blobs.create_ticket(stored), blobs.create_collection_ticket(stored)
        assert raw != collection
        for ticket in ("not a ticket", raw[:-4]):
            with pytest.raises(_vorel.MeshError):
                await blobs.download_blob(ticket)

    run(main())


async def _by_raw_ticket(provider, fetcher, provider_id, hashes):
    return await fetcher.download_blob(provider.create_ticket(hashes["first"]))


async def _by_collection_ticket(provider, fetcher, provider_id, hashes):
    return await fetcher.download_blob(provider.create_collection_ticket(hashes["pair"]))


async def _raw_hash(provider, fetcher, provider_id, hashes):
    return await fetcher.download_hash(hashes["second"], provider_id, "raw")


async def _collection_content(provider, fetcher, provider_id, hashes):
    return await fetcher.download_hash(hashes["pair"], provider_id, "hash_seq")


async def _collection_entries(provider, fetcher, provider_id, hashes):
    return await fetcher.download_collection_hash(hashes["pair"], provider_id)


@pytest.mark.parametrize(
    "download, expected, kept",
    [
        (_by_raw_ticket, FIRST, (True, False)),
        (_by_collection_ticket, FIRST + SECOND, (True, True)),
        (_raw_hash, SECOND, (False, True)),
        (_collection_content, FIRST + SECOND, (True, True)),
        (_collection_entries, [("one", FIRST), ("two", SECOND)], (True, True)),
    ],
    ids=["raw ticket", "collection ticket", "raw hash", "collection content", "collection entries"],
)
def test_downloads_from_another_node(run, download, expected, kept):
    async def main():
        provider, provider_blobs, fetcher_blobs = await provider_and_fetcher()
        hashes = {
            "first": await provider_blobs.add_bytes(FIRST),
            "second": await provider_blobs.add_bytes(SECOND),
            "pair": await provider_blobs.add_collection([("one", FIRST), ("two", SECOND)]),
        }
        got = await bounded(download(provider_blobs, fetcher_blobs, provider.node_id(), hashes))
        local = tuple([await fetcher_blobs.blob_has(hashes[k]) for k in ("first", "second")])
        return got, local

    assert run(main()) == (expected, kept)


def test_download_from_a_node_without_the_blob_names_what_was_tried(run):
    async def main():
        provider, _, fetcher_blobs = await provider_and_fetcher()
        with pytest.raises(_vorel.MeshError) as failure:
            await bounded(fetcher_blobs.download_hash(UNKNOWN, provider.node_id(), "raw"))
        return str(failure.value), provider.node_id()

    message, provider_id = run(main())
    assert message.startswith(f"download of {UNKNOWN} failed: ")
    assert f"(tried: [{provider_id}]" in message


def test_observing_completion_resolves_when_a_download_lands(run):
    async def main():
        provider, provider_blobs, fetcher_blobs = await provider_and_fetcher()
        stored = await provider_blobs.add_bytes(SECOND)
        observed = asyncio.ensure_future(fetcher_blobs.blob_observe_complete(stored))
        await asyncio.sleep(0.05)
        assert not observed.done()
        await bounded(fetcher_blobs.download_hash(stored, provider.node_id(), "raw"))
        await bounded(observed)
        snapshot = await fetcher_blobs.blob_observe_snapshot(stored)
        return snapshot.is_complete, snapshot.size

    assert run(main()) == (True, len(SECOND))


def test_a_persistent_node_keeps_blobs_and_tags(run, tmp_path):
    directory = tmp_path / "node"

    async def main():
        node, blobs = await blob_node(directory)
        stored = await blobs.add_bytes(SECOND)
        collection = await blobs.add_bytes_as_collection("a.txt", FIRST)
        await blobs.tag_set("kept", stored, "raw")
        await node.close()

        node, blobs = await blob_node(directory)
        content = await blobs.read_to_bytes(stored)
        tags = {t.name: (t.hash, t.format) for t in await blobs.tag_list()}
        entries = await blobs.list_collection(collection)
        await node.close()
        return stored, collection, content, tags, entries

    stored, collection, content, tags, entries = run(main())
    assert content == SECOND
    assert tags["kept"] == (stored, "raw")
    assert tags["vorel-python/a.txt"] == (collection, "hash_seq")
    assert entries == [("a.txt", blake3(FIRST), len(FIRST))]


def test_a_closed_node_fails_every_operation(run):
    async def main():
        node, blobs = await blob_node()
        stored = await blobs.add_bytes(FIRST)
        await node.close()
        operations = [
            blobs.add_bytes(b"x"),
            blobs.read_to_bytes(stored),
            blobs.tag_list(),
            blobs.blob_status(stored),
            blobs.blob_observe_complete(UNKNOWN),
        ]
        for operation in operations:
            with pytest.raises(_vorel.MeshError, match="^node is closed$"):
                await bounded(operation)

    run(main())


def test_a_closed_node_is_reported_before_a_malformed_argument(run):
    async def main():
        node, blobs = await blob_node()
        await node.close()
        operations = [
            blobs.read_to_bytes("zz"),
            blobs.list_collection("zz"),
            blobs.tag_set("kept", "zz", "raw"),
            blobs.download_hash("zz", "not a node id", "raw"),
            blobs.download_collection_hash(UNKNOWN, "not a node id"),
        ]
        for operation in operations:
            with pytest.raises(_vorel.MeshError, match="^node is closed$"):
                await bounded(operation)
        with pytest.raises(_vorel.MeshError, match="^node is closed$"):
            blobs.create_ticket("zz")

    run(main())

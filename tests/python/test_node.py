"""MeshNode: construction, the framework-ALPN accept queue, close, persistence."""

import asyncio
import logging
import os
import stat

import pytest

from rpc_support import dial, loopback_config
from vorel import _vorel


def test_connections_arrive_with_their_alpn(run):
    async def main():
        node = await _vorel.MeshNode.memory_with_alpns([b"a/1", b"b/1"], loopback_config())
        _, conn = await dial(node, b"b/1")
        alpn, accepted = await asyncio.wait_for(node.accept_vorel(), 5)
        assert alpn == b"b/1"
        assert type(accepted).__name__ == "MeshConnection"
        await node.close()
        with pytest.raises(_vorel.MeshError, match="^vorel accept channel closed$"):
            await node.accept_vorel()
        await node.shutdown()  # a second close completes at once

    run(main())


def test_connections_nobody_accepts_are_bounded(run, caplog):
    # A flood of connections nobody takes: the ones beyond the bound are refused, and the
    # core's warning about each reaches Python's logging.
    queued, may_wait = 256, 64
    caplog.set_level(logging.WARNING, logger="vorel")
    client_id = None

    async def main():
        node = await _vorel.MeshNode.memory_with_alpns([b"a/1"], loopback_config())
        client = await _vorel.create_endpoint_with_config(loopback_config([b"a/1"]))
        nonlocal client_id
        client_id = client.endpoint_id()
        held = [await client.connect_node_addr(node.node_addr_info(), b"a/1")
                for _ in range(queued + may_wait)]
        refused = [await client.connect_node_addr(node.node_addr_info(), b"a/1") for _ in range(2)]
        causes = [await asyncio.wait_for(c.closed(), 5) for c in refused]
        still_open = sum(c.connection_info().is_connected for c in held)
        alpn, _ = await asyncio.wait_for(node.accept_vorel(), 5)  # the queue still serves
        await asyncio.sleep(0.2)  # the log bridge hands records over within milliseconds
        return causes, still_open, alpn

    causes, still_open, alpn = run(main(), timeout=60)
    assert [(c["code"], c["reason"]) for c in causes] == [(503, b"accept queue full")] * 2
    assert still_open == queued + may_wait
    assert alpn == b"a/1"
    refusals = [r for r in caplog.records if r.name == "vorel.node"
                and r.getMessage() == f"accept queue full: refusing a connection from {client_id}"]
    assert len(refusals) == 2, [(r.name, r.getMessage()) for r in caplog.records]
    assert [r.peer_id for r in refusals] == [client_id] * 2  # the record's context, as `extra`


def test_without_framework_alpns_accept_waits_until_close(run):
    async def main():
        node = await _vorel.MeshNode.memory()
        waiting = asyncio.ensure_future(node.accept_vorel())
        await asyncio.sleep(0.05)
        assert not waiting.done()
        await node.close()
        with pytest.raises(_vorel.MeshError, match="vorel accept channel closed"):
            await asyncio.wait_for(waiting, 5)

    run(main())


def test_identity_address_and_secret_key(run):
    async def main():
        secret = bytes(range(32))
        config = loopback_config()
        config.secret_key = secret
        node = await _vorel.MeshNode.memory_with_alpns([], config)
        node_id = node.node_id()
        assert len(node_id) == 64 and node_id == node_id.lower()
        assert node.export_secret_key() == secret
        assert node.node_addr_info().endpoint_id == node_id
        assert node_id in node.node_addr()
        assert node.has_hooks() is False
        client = _vorel.net_client(node)
        assert client.endpoint_id() == node_id
        await node.close()

    run(main())


def test_add_node_addr_lets_one_node_dial_another(run):
    async def main():
        server = await _vorel.MeshNode.memory_with_alpns([b"x/1"], loopback_config())
        client = await _vorel.MeshNode.memory_with_alpns([], loopback_config())
        client.add_node_addr(server)
        conn = await asyncio.wait_for(_vorel.net_client(client).connect(server.node_id(), b"x/1"), 5)
        alpn, _ = await asyncio.wait_for(server.accept_vorel(), 5)
        assert alpn == b"x/1"
        with pytest.raises(TypeError, match="argument 'other'"):
            client.add_node_addr(conn)

    run(main())


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: _vorel.MeshNode.memory_with_alpns("vorel/1"), TypeError, "argument 'vorel_alpns'"),
        (lambda: _vorel.MeshNode.memory_with_alpns(["vorel/1"]), TypeError, "argument 'vorel_alpns'"),
        (lambda: _vorel.MeshNode.memory_with_alpns([b"v/1"], "cfg"), TypeError, "argument 'endpoint_config'"),
        (lambda: _vorel.MeshNode.persistent(5), TypeError, "argument 'path'"),
        (lambda: _vorel.net_client("node"), TypeError, "argument 'node'"),
        (lambda: _vorel.start_reactor("node", 4), TypeError, "argument 'node'"),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_bad_failure_mode_is_refused_at_the_call(run):
    async def main():
        config = loopback_config()
        config.hook_failure_mode = "sometimes"
        with pytest.raises(ValueError):
            _vorel.MeshNode.memory_with_alpns([], config)

    run(main())


def test_persistent_node_directory_is_private(run, tmp_path):
    directory = tmp_path / "nested" / "node"

    async def main():
        node = await _vorel.MeshNode.persistent_with_alpns(str(directory), [b"x/1"], loopback_config())
        await node.close()
        other = await _vorel.MeshNode.persistent(directory)  # an existing directory, as a PathLike
        await other.close()

    run(main())
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700

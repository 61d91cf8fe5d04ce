"""NetClient over loopback: identity, addresses, connect and accept, close."""

import asyncio

import pytest

from net_support import ALPN, connected, endpoint
from vorel import _vorel


def test_accessors(run):
    async def main():
        client = await endpoint()
        addr = client.endpoint_addr_info()
        return client, addr, client.endpoint_addr()

    client, addr, text = run(main())
    assert len(client.endpoint_id()) == 64 and client.endpoint_id() == client.endpoint_id().lower()
    assert addr.endpoint_id == client.endpoint_id() and addr.relay_url is None
    assert addr.direct_addresses and addr.direct_addresses[0].startswith("127.0.0.1:")
    assert text == (f'CoreNodeAddr {{ endpoint_id: "{addr.endpoint_id}", relay_url: None, '
                    f'direct_addresses: ["{addr.direct_addresses[0]}"] }}')
    assert len(client.export_secret_key()) == 32
    assert client.has_hooks() is False and client.has_monitoring() is False


def test_create_endpoint_takes_bytes_only(run):
    async def main():
        with pytest.raises(TypeError):
            _vorel.create_endpoint("test/1")
        client = await _vorel.create_endpoint(list(ALPN))
        return client.endpoint_id()

    assert len(run(main())) == 64


def test_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        _vorel.create_endpoint(ALPN)


def test_connect_and_accept_see_each_other(run):
    async def main():
        client, server, dialled, accepted = await connected()
        return (dialled.remote_id() == server.endpoint_id(),
                accepted.remote_id() == client.endpoint_id())

    assert run(main()) == (True, True)


def test_connect_by_id_uses_addresses_already_known(run):
    async def main():
        client, server, first, _ = await connected()
        second_accept = asyncio.ensure_future(server.accept())
        second = await client.connect(server.endpoint_id(), ALPN)
        await second_accept
        return second.remote_id() == server.endpoint_id()

    assert run(main())


@pytest.mark.parametrize(
    "node_id",
    ["ab" * 31 + "a",  # 63 hex characters
     "zz" * 32,
     ""],
)
def test_connect_with_a_bad_id_fails_through_the_awaitable(run, node_id):
    async def main():
        client = await endpoint()
        awaitable = client.connect(node_id, ALPN)
        with pytest.raises(_vorel.MeshError):
            await awaitable

    run(main())


def test_connect_to_an_unknown_peer_is_a_mesh_error(run):
    async def main():
        client, stranger = await endpoint(), await endpoint()
        with pytest.raises(_vorel.MeshError) as err:
            await client.connect(stranger.endpoint_id(), ALPN)
        assert type(err.value) is _vorel.MeshError  # not the ConnectionError subclass

    run(main())


@pytest.mark.parametrize(
    "addr",
    [lambda good: _vorel.NodeAddr("nothex", None, good.direct_addresses),
     lambda good: _vorel.NodeAddr(good.endpoint_id, None, ["not an address"]),
     lambda good: _vorel.NodeAddr(good.endpoint_id, "no scheme", good.direct_addresses)],
)
def test_connect_node_addr_refuses_unparsable_addresses(run, addr):
    async def main():
        client, server = await endpoint(), await endpoint()
        with pytest.raises(_vorel.MeshError):
            await client.connect_node_addr(addr(server.endpoint_addr_info()), ALPN)

    run(main())


def test_connect_node_addr_needs_a_node_addr(run):
    async def main():
        client = await endpoint()
        with pytest.raises(TypeError, match="addr"):
            client.connect_node_addr({"endpoint_id": client.endpoint_id()}, ALPN)

    run(main())


def test_close_ends_accept_and_wakes_closed(run):
    async def main():
        client = await endpoint()
        waiting = asyncio.ensure_future(client.accept())
        watcher = asyncio.ensure_future(client.closed())
        await asyncio.sleep(0.05)
        await client.close()
        await asyncio.wait_for(watcher, 5)
        with pytest.raises(_vorel.MeshError) as err:
            await waiting
        assert str(err.value) == "endpoint closed, no incoming connection"
        with pytest.raises(_vorel.MeshError):
            await client.accept()
        assert len(client.endpoint_id()) == 64  # accessors keep answering

    run(main())

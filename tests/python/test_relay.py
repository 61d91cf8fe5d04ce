"""Peers that share nothing but a relay URL: found by id alone, reached through the relay."""

import asyncio
import hashlib
import os
import pathlib

import pytest

from vorel import _vorel

import relay_peer
from fault_peer import FLAG_END_STREAM, FLAG_HEADER, FLAG_TRAILER, RPC_ALPN, STREAM_ALPN, serve
from helpers import frame
from relay_support import (ConnectProxy, PeerProcess, RelayServer, relay_env,
                           self_signed_certificate)

HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture
def relay(monkeypatch):
    """A relay on loopback, named by this process's default relay map."""
    server = RelayServer()
    monkeypatch.setenv("VOREL_RELAY_URLS", server.url)
    yield server
    server.kill()


@pytest.fixture
def peer(relay):
    """`relay_peer.py` in its own process, reachable only through `relay`."""
    process = PeerProcess(HERE / "relay_peer.py", relay_env(relay.url))
    process.id = process.value("id")
    process.blob = process.value("blob")
    process.doc = process.value("doc")
    process.value("ready")
    yield process
    process.kill()


async def relay_only_node(alpns=(RPC_ALPN, STREAM_ALPN)):
    config = _vorel.EndpointConfig(list(alpns), clear_ip_transports=True, enable_monitoring=True)
    return await _vorel.MeshNode.memory_with_alpns(list(alpns), config)


async def call(conn, payload):
    reply = await conn.unary_call(frame(b"/relay/echo", FLAG_HEADER),
                                  frame(payload, FLAG_END_STREAM))
    assert reply[1:] == (0, b"ok", FLAG_TRAILER)
    return reply[0]


async def echo_through(conn, size):
    """Streams `size` random bytes to the echo service; the digests sent and received."""
    send, recv = await conn.open_bi()
    sent, received = hashlib.sha256(), hashlib.sha256()

    async def write():
        left = size
        while left:
            chunk = os.urandom(min(left, 1 << 20))
            sent.update(chunk)
            await send.write_all(chunk)
            left -= len(chunk)
        await send.finish()

    async def read():
        count = 0
        while (chunk := await recv.read(1 << 20)) is not None:
            received.update(chunk)
            count += len(chunk)
        return count

    _, count = await asyncio.gather(write(), read())
    assert count == size
    return sent.hexdigest(), received.hexdigest()


async def first_received(topic, wanted):
    while True:
        kind, data = await topic.recv()
        if kind == "received" and data == wanted:
            return


async def until_event(events, kind):
    while (event := await events.recv()).kind != kind:
        pass


def test_relay_only_peers_call_stream_download_gossip_and_sync_by_id(run, relay, peer):
    async def main():
        node = await relay_only_node()
        try:
            addr = node.node_addr_info()
            assert (addr.relay_url, addr.direct_addresses) == (relay.url, [])
            client = _vorel.net_client(node)

            conn = await client.connect(peer.id, RPC_ALPN)
            payloads = [os.urandom(n) for n in (1, 1000, 70_000)] * 16
            assert await asyncio.gather(*(call(conn, p) for p in payloads)) == payloads
            info = client.remote_info(peer.id)
            assert (info.connection_type, info.relay_url) == ("udp_relay", relay.url)

            sent, received = await echo_through(await client.connect(peer.id, STREAM_ALPN), 64 << 20)
            assert sent == received

            blobs = _vorel.blobs_client(node)
            await blobs.download_hash(peer.blob, peer.id, "raw")
            assert await blobs.read_to_bytes(peer.blob) == relay_peer.BLOB

            topic = await _vorel.gossip_client(node).subscribe(relay_peer.TOPIC, [peer.id])
            echoed = asyncio.ensure_future(first_received(topic, b"echo:hello"))
            while not echoed.done():  # the swarm may take a moment to form around the bootstrap
                await topic.broadcast(b"hello")
                await asyncio.wait([echoed], timeout=1.0)

            docs = _vorel.docs_client(node)
            doc, events = await docs.join_and_subscribe_namespace(peer.doc, peer.id)
            await until_event(events, "pending_content_ready")
            assert await doc.get_exact(peer.id, relay_peer.DOC_KEY) == relay_peer.DOC_VALUE

            metrics = client.transport_metrics()
            assert metrics.send_relay > 64 << 20 and metrics.recv_data_relay > 64 << 20
            assert metrics.paths_relay >= 1 and metrics.send_ipv4 == metrics.send_ipv6 == 0
        finally:
            await node.close()

    run(main(), timeout=180)


def test_a_restarted_relay_takes_its_clients_back(run, relay, peer):
    async def main():
        node = await relay_only_node()
        try:
            client = _vorel.net_client(node)
            conn = await client.connect(peer.id, RPC_ALPN)
            assert await call(conn, b"before") == b"before"
            relay.restart()
            # Both sides reconnect and publish again; a fresh connection by id then works.
            deadline = asyncio.get_running_loop().time() + 30
            while True:
                try:
                    fresh = await asyncio.wait_for(client.connect(peer.id, RPC_ALPN), 5)
                    assert await asyncio.wait_for(call(fresh, b"after"), 5) == b"after"
                    return
                except (_vorel.MeshError, asyncio.TimeoutError):
                    assert asyncio.get_running_loop().time() < deadline
                    await asyncio.sleep(0.5)
        finally:
            await node.close()

    run(main(), timeout=60)


def test_a_node_is_found_by_id_through_its_record(run, relay):
    async def main():
        # Direct paths allowed on both sides: the record's addresses win the race on loopback.
        server = await _vorel.MeshNode.memory_with_alpns(
            [RPC_ALPN], _vorel.EndpointConfig([RPC_ALPN], bind_addr="127.0.0.1:0"))
        client_node = await _vorel.MeshNode.memory_with_alpns(
            [RPC_ALPN], _vorel.EndpointConfig([RPC_ALPN], bind_addr="127.0.0.1:0",
                                              enable_monitoring=True))
        try:
            client = _vorel.net_client(client_node)
            accepted = asyncio.ensure_future(server.accept_vorel())
            conn = await client.connect(server.node_id(), RPC_ALPN)
            alpn, _ = await asyncio.wait_for(accepted, 10)
            assert alpn == RPC_ALPN
            info = client.remote_info(server.node_id())
            assert info.connection_type == "udp_direct"
            assert conn.transport_snapshot().peer_addr[0] == "127.0.0.1"
        finally:
            await client_node.close()
            await server.close()

    run(main(), timeout=30)


def test_an_unknown_id_fails_without_hanging(run, relay):
    async def main():
        node = await relay_only_node()
        try:
            nobody = _vorel.ed25519_generate_keypair()[1].hex()
            with pytest.raises(_vorel.MeshError):
                await _vorel.net_client(node).connect(nobody, RPC_ALPN)
        finally:
            await node.close()

    run(main(), timeout=60)


def test_creation_waits_for_a_relay_that_is_down_and_cancelling_cleans_up(run, monkeypatch):
    down = RelayServer()
    down.kill()  # its port now refuses connections
    monkeypatch.setenv("VOREL_RELAY_URLS", down.url)

    async def main():
        pending = asyncio.ensure_future(_vorel.MeshNode.memory())
        done, _ = await asyncio.wait([pending], timeout=1.5)
        assert not done, "a node came online without its relay"
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending

    run(main())


def test_with_an_empty_relay_map_creation_is_immediate(run, monkeypatch):
    monkeypatch.delenv("VOREL_RELAY_URLS", raising=False)

    async def main():
        node = await asyncio.wait_for(_vorel.MeshNode.memory(), 5)
        assert node.node_addr_info().relay_url is None
        await node.close()

    run(main())


def test_tickets_carry_the_relay(run, relay):
    async def main():
        provider = await relay_only_node()
        fetcher = await relay_only_node()
        try:
            data = os.urandom(100_000)
            blobs = _vorel.blobs_client(provider)
            ticket = blobs.create_ticket(await blobs.add_bytes(data))
            assert await _vorel.blobs_client(fetcher).download_blob(ticket) == data

            doc = await _vorel.docs_client(provider).create()
            doc_ticket = await doc.share_with_addr("read")
            joined, events = await _vorel.docs_client(fetcher).join_and_subscribe(doc_ticket)
            await until_event(events, "sync_finished")
        finally:
            await fetcher.close()
            await provider.close()

    run(main(), timeout=60)


async def call_by_id(config_settings=None):
    """Two relay-only nodes of this process; the second calls the first by id."""
    settings = config_settings or {}
    server = await _vorel.MeshNode.memory_with_alpns(
        [RPC_ALPN], _vorel.EndpointConfig([RPC_ALPN], clear_ip_transports=True, **settings))
    client = await _vorel.MeshNode.memory_with_alpns(
        [RPC_ALPN], _vorel.EndpointConfig([RPC_ALPN], clear_ip_transports=True, **settings))
    try:
        accepted = asyncio.ensure_future(server.accept_vorel())
        conn = await _vorel.net_client(client).connect(server.node_id(), RPC_ALPN)
        send, _ = await conn.open_bi()
        await send.write_all(b"x")
        _, incoming = await asyncio.wait_for(accepted, 10)
        _, recv = await incoming.accept_bi()
        assert await recv.read_exact(1) == b"x"
        return conn.transport_snapshot().relay_url
    finally:
        await client.close()
        await server.close()


def test_a_tls_relay_checks_its_certificate(run, monkeypatch, tmp_path):
    cert, key = self_signed_certificate(tmp_path)
    server = RelayServer("--tls-cert", str(cert), "--tls-key", str(key), scheme="https")
    try:
        monkeypatch.setenv("VOREL_RELAY_URLS", server.url)
        monkeypatch.setenv("SSL_CERT_FILE", str(cert))
        assert run(call_by_id(), timeout=30) == server.url

        async def untrusted():
            # Trusting nothing but another certificate, a node never comes online.
            (tmp_path / "other").mkdir()
            other, _ = self_signed_certificate(tmp_path / "other")
            monkeypatch.setenv("SSL_CERT_FILE", str(other))
            pending = asyncio.ensure_future(_vorel.MeshNode.memory())
            done, _ = await asyncio.wait([pending], timeout=2.0)
            assert not done
            pending.cancel()

        run(untrusted())
    finally:
        server.kill()


def test_relay_connections_go_through_an_http_proxy(run, relay):
    proxy = ConnectProxy()
    try:
        url = run(call_by_id({"proxy_url": proxy.url}), timeout=30)
        assert url == relay.url
        assert proxy.targets and set(proxy.targets) == {f"127.0.0.1:{relay.port}"}
    finally:
        proxy.close()


def test_the_relay_map_comes_from_the_mode_and_the_home_is_a_relay_that_answers(
        run, relay, monkeypatch):
    down = RelayServer()
    down.kill()
    cases = [  # (relay_mode, variables set, expected home relay)
        (None, {"VOREL_RELAY_URLS": f"{down.url}, {relay.url}"}, relay.url),
        ("default", {"VOREL_RELAY_URLS": relay.url}, relay.url),
        ("staging", {"VOREL_RELAY_URLS": down.url, "VOREL_STAGING_RELAY_URLS": relay.url},
         relay.url),
        ("disabled", {"VOREL_RELAY_URLS": relay.url}, None),
    ]

    async def home(mode):
        # No port mapping: the test's node must not ask this machine's gateway for one.
        config = _vorel.EndpointConfig([RPC_ALPN], relay_mode=mode, portmapper_config="disabled")
        node = await _vorel.MeshNode.memory_with_alpns([RPC_ALPN], config)
        try:
            return node.node_addr_info().relay_url
        finally:
            await node.close()

    for mode, variables, expected in cases:
        for name, value in variables.items():
            monkeypatch.setenv(name, value)
        assert run(home(mode)) == expected, mode
        for name in variables:
            monkeypatch.delenv(name)


@pytest.fixture
def silent_address():
    """A UDP address that takes datagrams and answers none."""
    import socket

    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    yield f"127.0.0.1:{silent.getsockname()[1]}"
    silent.close()


def test_every_direct_address_is_tried_until_one_answers(run, silent_address):
    # The dial moves on from an address that answers nothing rather than waiting on it alone.
    async def main():
        config = _vorel.EndpointConfig([RPC_ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0")
        server = await _vorel.MeshNode.memory_with_alpns([RPC_ALPN], config)
        client_node = await _vorel.MeshNode.memory_with_alpns([RPC_ALPN], config)
        try:
            live = server.node_addr_info().direct_addresses
            addr = _vorel.NodeAddr(server.node_id(), None, [silent_address, *live])
            conn = await asyncio.wait_for(
                _vorel.net_client(client_node).connect_node_addr(addr, RPC_ALPN), 10)
            assert conn.connection_info().connection_type == "udp_direct"
        finally:
            await client_node.close()
            await server.close()

    run(main(), timeout=30)


def test_a_direct_address_that_never_answers_falls_back_to_the_relay(run, relay, silent_address):
    async def main():
        server = await _vorel.MeshNode.memory_with_alpns(
            [RPC_ALPN], _vorel.EndpointConfig([RPC_ALPN], bind_addr="127.0.0.1:0"))
        # Relays only on the dialling side: the connection cannot move to a direct path later.
        client_node = await _vorel.MeshNode.memory_with_alpns(
            [RPC_ALPN], _vorel.EndpointConfig([RPC_ALPN], clear_ip_transports=True))
        try:
            stale = _vorel.NodeAddr(server.node_id(), relay.url, [silent_address])
            conn = await _vorel.net_client(client_node).connect_node_addr(stale, RPC_ALPN)
            assert conn.transport_snapshot().relay_url == relay.url
            assert conn.connection_info().connection_type == "udp_relay"
        finally:
            await client_node.close()
            await server.close()

    run(main(), timeout=30)


async def stream_across_path_change(conn, after=8 << 20):
    """Echoes random bytes through one stream until `after` bytes went out on a direct path;
    checks that every byte came back in order, and returns the seconds to the direct path."""
    send, recv = await conn.open_bi()
    sent, received = hashlib.sha256(), hashlib.sha256()
    loop = asyncio.get_running_loop()
    start, moved = loop.time(), None

    async def write():
        nonlocal moved
        direct_bytes = 0
        while direct_bytes < after:
            assert loop.time() - start < 30, "no direct path"
            chunk = os.urandom(256 << 10)
            sent.update(chunk)
            await send.write_all(chunk)
            if conn.connection_info().connection_type == "udp_direct":
                moved = moved or loop.time() - start
                direct_bytes += len(chunk)
        await send.finish()

    async def read():
        while (chunk := await recv.read(1 << 20)) is not None:
            received.update(chunk)

    await asyncio.gather(write(), read())
    assert sent.hexdigest() == received.hexdigest()
    return moved


def test_a_relayed_connection_moves_to_a_direct_path_without_losing_a_byte(run, relay):
    # Dialled through the relay alone, the two ends find each other's addresses by probing and
    # carry on directly: a stream under way when the path moves arrives whole.
    async def main():
        config = _vorel.EndpointConfig([STREAM_ALPN], bind_addr="127.0.0.1:0",
                                       enable_monitoring=True)
        server = await _vorel.MeshNode.memory_with_alpns([STREAM_ALPN], config)
        client_node = await _vorel.MeshNode.memory_with_alpns([STREAM_ALPN], config)
        serving = None
        try:
            async def accept_and_echo():
                _, conn = await server.accept_vorel()
                await serve(conn)

            serving = asyncio.ensure_future(accept_and_echo())
            client = _vorel.net_client(client_node)
            addr = _vorel.NodeAddr(server.node_id(), relay.url, [])
            conn = await client.connect_node_addr(addr, STREAM_ALPN)
            assert await stream_across_path_change(conn) > 0
            assert conn.transport_snapshot().relay_url is None
            assert client.remote_info(server.node_id()).connection_type == "udp_direct"
            metrics = client.transport_metrics()
            assert metrics.holepunch_attempts >= 1
            assert metrics.paths_direct == metrics.num_conns_direct == 1
            assert metrics.paths_relay == 0
            assert metrics.send_relay > 0 and metrics.send_ipv4 > 1 << 20
            # The path found is the one a later dial tries first.
            again = await client.connect(server.node_id(), STREAM_ALPN)
            assert again.connection_info().connection_type == "udp_direct"
        finally:
            if serving:
                serving.cancel()
            await client_node.close()
            await server.close()

    run(main(), timeout=60)


def test_a_node_whose_record_is_refused_still_comes_online_and_dials_out(run, monkeypatch):
    full = RelayServer("--max-records", "1")  # the first node's record fills the store
    monkeypatch.setenv("VOREL_RELAY_URLS", full.url)

    async def main():
        first = await relay_only_node()
        second = await asyncio.wait_for(relay_only_node(), 10)
        try:
            accepted = asyncio.ensure_future(first.accept_vorel())
            conn = await _vorel.net_client(second).connect(first.node_id(), RPC_ALPN)
            await asyncio.wait_for(accepted, 10)
            assert conn.connection_info().connection_type == "udp_relay"
        finally:
            await second.close()
            await first.close()

    try:
        run(main(), timeout=30)
    finally:
        full.kill()

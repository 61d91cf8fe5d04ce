"""Loopback endpoints and connections for the net tests."""

import struct

from vorel import _vorel

from helpers import frame  # noqa: F401 (shared with the tests)

ALPN = b"test/1"


def raw_length(length):
    """A bare length prefix, for frames the encoder would refuse."""
    return struct.pack("<I", length)


async def endpoint(**settings):
    config = _vorel.EndpointConfig([ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0", **settings)
    return await _vorel.create_endpoint_with_config(config)


async def connected(client=None, server=None):
    """(client endpoint, server endpoint, dialled connection, accepted connection)."""
    client = client or await endpoint()
    server = server or await endpoint()
    dialled = await client.connect_node_addr(server.endpoint_addr_info(), ALPN)
    accepted = await server.accept()
    return client, server, dialled, accepted


async def stream_pair(dialled, accepted, first=b"\x00"):
    """A bidirectional stream: (client send, client recv, server send, server recv). The client
    writes `first` so that the server sees the stream."""
    send, recv = await dialled.open_bi()
    await send.write_all(first)
    peer_send, peer_recv = await accepted.accept_bi()
    assert await peer_recv.read_exact(len(first)) == first
    return send, recv, peer_send, peer_recv

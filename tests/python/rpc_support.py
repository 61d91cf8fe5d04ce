"""A node served by a reactor, and clients that call it, over loopback."""

import asyncio

from vorel import _vorel

from helpers import eventually, frame, loopback_config  # noqa: F401 (shared with the tests)

RPC_ALPN = b"vorel/1"
FLAG_TRAILER, FLAG_HEADER, FLAG_NOT_RESPONSE = 0x02, 0x04, 0x08
FLAG_CANCEL, FLAG_END_STREAM = 0x20, 0x40
RESET_CANCELLED, RESET_FRAMING = 0x564F0001, 0x564F0002


async def rpc_node(alpns=(RPC_ALPN,)):
    return await _vorel.MeshNode.memory_with_alpns(list(alpns), loopback_config())


async def dial(node, alpn=RPC_ALPN):
    """A fresh client endpoint connected to `node` on `alpn`: (client, connection)."""
    client = await _vorel.create_endpoint_with_config(loopback_config([alpn]))
    return client, await client.connect_node_addr(node.node_addr_info(), alpn)


async def echo(event):
    """Answers a call with its request payload and a trailer."""
    sender = event.take_sender()
    await sender.submit(frame(event.request_payload, 0), frame(b"ok", FLAG_TRAILER))


async def serve(handle, handler=echo, events=None):
    """Runs `handler` for every call event; records every event in `events` if given."""
    while (event := await handle.next_event()) is not None:
        if events is not None:
            events.append(event)
        if event.kind == "call":
            asyncio.ensure_future(handler(event))


"""A node in a lab namespace, reached through the lab's relay (`VOREL_RELAY_URLS`).

    lab_node.py serve         prints "id <endpoint id>", then echoes every stream it is sent
    lab_node.py dial ID SIZE  dials ID by id, echoes SIZE bytes through one stream, and prints
                              "path <connection type>" and "echoed <bytes that came back intact>"
"""

import asyncio
import os
import sys

from vorel import _vorel

from fault_peer import STREAM_ALPN, say, serve


async def serving():
    node = await _vorel.MeshNode.memory_with_alpns([STREAM_ALPN], _vorel.EndpointConfig([STREAM_ALPN]))
    say(f"id {node.node_id()}")
    while True:
        _, conn = await node.accept_vorel()
        asyncio.ensure_future(serve(conn))


async def dialling(peer_id, size):
    node = await _vorel.MeshNode.memory_with_alpns([], _vorel.EndpointConfig([STREAM_ALPN]))
    conn = await asyncio.wait_for(_vorel.net_client(node).connect(peer_id, STREAM_ALPN), 30)
    say(f"path {conn.connection_info().connection_type}")
    payload = os.urandom(size)
    send, recv = await conn.open_bi()

    async def write():
        await send.write_all(payload)
        await send.finish()

    writer = asyncio.ensure_future(write())
    echoed = await asyncio.wait_for(recv.read_to_end(size), 60)
    await writer
    say(f"echoed {len(echoed) if echoed == payload else -1}")
    await node.close()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(serving())
    else:
        asyncio.run(dialling(sys.argv[2], int(sys.argv[3])))

"""A node in a lab namespace, reached through the lab's relay (`VOREL_RELAY_URLS`).

    lab_node.py serve               prints "id <endpoint id>", then echoes every stream it is sent
    lab_node.py dial ID SIZE WAIT   dials ID by id, echoes SIZE bytes through one stream, waits up
                                    to WAIT seconds for a direct path, and prints "path <connection
                                    type>", "direct_after <seconds from the dial, or ->",
                                    "echoed <bytes that came back intact>", "sent_ipv6 <bytes>" and "peer_host
                                    <the direct path's host, or ->"
    lab_node.py addresses WAIT MODE prints "addresses <direct addresses, comma-separated>" of a
                                    node with portmapper_config MODE after WAIT seconds, then
                                    "mapped_by <the protocols that mapped its port, or ->"
    lab_node.py watch SECONDS       prints "addresses <direct addresses>;reports <net reports>;full
                                    <full net reports>" twice a second for SECONDS
    lab_node.py local serve         "serve" with local discovery on and no relay
    lab_node.py local dial ID ON    dials ID by id with no relay and local discovery ON ("on" or
                                    "off"); prints "path <connection type>" or "error <text>"
    lab_node.py stream ID SECONDS   dials ID by id and streams through one connection for SECONDS,
                                    printing "path <type>" at every change of path, then "echoed
                                    <bytes>" once every byte came back intact
"""

import asyncio
import hashlib
import logging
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


class MappedBy(logging.Handler):
    """Keeps the protocol of the core's "port mapped by PROTOCOL: ADDRESS" records."""

    def __init__(self):
        super().__init__()
        self.protocols = []

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("port mapped by "):
            self.protocols.append(text[len("port mapped by "):].split(":", 1)[0])


async def addresses(wait, mode):
    mapped_by = MappedBy()
    logging.getLogger("vorel.net").addHandler(mapped_by)
    logging.getLogger("vorel").setLevel(logging.DEBUG)
    config = _vorel.EndpointConfig([STREAM_ALPN], portmapper_config=mode)
    node = await _vorel.MeshNode.memory_with_alpns([STREAM_ALPN], config)
    await asyncio.sleep(wait)
    say(f"addresses {','.join(node.node_addr_info().direct_addresses)}")
    say(f"mapped_by {','.join(mapped_by.protocols) or '-'}")
    await node.close()


async def watching(seconds):
    node = await _vorel.MeshNode.memory_with_alpns([STREAM_ALPN], _vorel.EndpointConfig([STREAM_ALPN]))
    metrics = _vorel.net_client(node).transport_metrics
    end = asyncio.get_running_loop().time() + seconds
    while asyncio.get_running_loop().time() < end:
        addresses = ",".join(node.node_addr_info().direct_addresses)
        say(f"addresses {addresses};reports {metrics().net_reports};full {metrics().net_reports_full}")
        await asyncio.sleep(0.5)
    await node.close()


def local_config(alpns, discovery):
    return _vorel.EndpointConfig(alpns, relay_mode="disabled", enable_local_discovery=discovery)


async def local_serving():
    try:
        node = await _vorel.MeshNode.memory_with_alpns([STREAM_ALPN],
                                                       local_config([STREAM_ALPN], True))
    except _vorel.MeshError as error:
        say(f"error {error}")
        return
    say(f"id {node.node_id()}")
    while True:
        _, conn = await node.accept_vorel()
        asyncio.ensure_future(serve(conn))


async def local_dialling(peer_id, discovery):
    node = await _vorel.MeshNode.memory_with_alpns([], local_config([STREAM_ALPN], discovery))
    try:
        conn = await asyncio.wait_for(_vorel.net_client(node).connect(peer_id, STREAM_ALPN), 10)
        say(f"path {path_of(conn)}")
    except _vorel.MeshError as error:
        say(f"error {error}")
    await node.close()


async def connected(peer_id):
    node = await _vorel.MeshNode.memory_with_alpns([], _vorel.EndpointConfig([STREAM_ALPN]))
    conn = await asyncio.wait_for(_vorel.net_client(node).connect(peer_id, STREAM_ALPN), 30)
    return node, conn


def path_of(conn):
    return conn.connection_info().connection_type


async def dialling(peer_id, size, wait):
    loop = asyncio.get_running_loop()
    start = loop.time()
    node, conn = await connected(peer_id)
    payload = os.urandom(size)
    send, recv = await conn.open_bi()

    async def write():
        await send.write_all(payload)
        await send.finish()

    writer = asyncio.ensure_future(write())
    echoed = await asyncio.wait_for(recv.read_to_end(size), 60)
    await writer
    while path_of(conn) != "udp_direct" and loop.time() - start < wait:
        await asyncio.sleep(0.02)
    direct = path_of(conn) == "udp_direct"
    say(f"path {path_of(conn)}")
    say(f"direct_after {loop.time() - start:.2f}" if direct else "direct_after -")
    say(f"echoed {len(echoed) if echoed == payload else -1}")
    say(f"sent_ipv6 {_vorel.net_client(node).transport_metrics().send_ipv6}")
    peer = conn.transport_snapshot().peer_addr
    say(f"peer_host {peer[0] if peer else '-'}")
    await node.close()


async def streaming(peer_id, seconds):
    loop = asyncio.get_running_loop()
    node, conn = await connected(peer_id)
    send, recv = await conn.open_bi()
    sent, received = hashlib.sha256(), hashlib.sha256()
    count = 0
    path = None

    async def write():
        nonlocal count, path
        end = loop.time() + seconds
        while loop.time() < end:
            if path_of(conn) != path:
                path = path_of(conn)
                say(f"path {path}")
            chunk = os.urandom(64 << 10)
            sent.update(chunk)
            await asyncio.wait_for(send.write_all(chunk), 30)
            count += len(chunk)
            await asyncio.sleep(0.01)  # a steady flow, not a flood through the relay
        await send.finish()

    async def read():
        while (chunk := await asyncio.wait_for(recv.read(1 << 20), 30)) is not None:
            received.update(chunk)

    await asyncio.gather(write(), read())
    say(f"echoed {count if sent.digest() == received.digest() else -1}")
    await node.close()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(serving())
    elif sys.argv[1] == "watch":
        asyncio.run(watching(float(sys.argv[2])))
    elif sys.argv[1] == "local" and sys.argv[2] == "serve":
        asyncio.run(local_serving())
    elif sys.argv[1] == "local":
        asyncio.run(local_dialling(sys.argv[3], sys.argv[4] == "on"))
    elif sys.argv[1] == "addresses":
        asyncio.run(addresses(float(sys.argv[2]), sys.argv[3]))
    elif sys.argv[1] == "dial":
        asyncio.run(dialling(sys.argv[2], int(sys.argv[3]), float(sys.argv[4])))
    else:
        asyncio.run(streaming(sys.argv[2], float(sys.argv[3])))

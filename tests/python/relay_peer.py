"""A node that can be reached only through a relay, run in its own process.

Started with `VOREL_RELAY_URLS` naming the relay. It serves calls and echo streams as
`fault_peer.py` does, holds one blob, one shared document and one gossip topic, and prints:

    id <endpoint id hex>
    blob <hash hex>
    doc <namespace id hex>
    ready

Every message it receives on the topic is broadcast back with "echo:" in front.
"""

import asyncio
import sys

from vorel import _vorel

from fault_peer import RPC_ALPN, STREAM_ALPN, say, serve

TOPIC = bytes(range(32))
BLOB = bytes(range(256)) * 4096  # 1 MiB
DOC_KEY, DOC_VALUE = b"greeting", b"hello through the relay"


async def echo_topic(gossip):
    topic = await gossip.subscribe(TOPIC, [])  # completes once a peer joins through us
    while True:
        kind, data = await topic.recv()
        if kind == "received" and not data.startswith(b"echo:"):
            await topic.broadcast(b"echo:" + data)


async def main():
    config = _vorel.EndpointConfig([RPC_ALPN, STREAM_ALPN], clear_ip_transports=True)
    node = await _vorel.MeshNode.memory_with_alpns([RPC_ALPN, STREAM_ALPN], config)
    say(f"id {node.node_id()}")
    say(f"blob {await _vorel.blobs_client(node).add_bytes(BLOB)}")
    docs = _vorel.docs_client(node)
    doc = await docs.create()
    await doc.set_bytes(node.node_id(), DOC_KEY, DOC_VALUE)
    await doc.share("read")
    say(f"doc {doc.doc_id()}")
    asyncio.ensure_future(echo_topic(_vorel.gossip_client(node)))
    say("ready")
    while True:
        _, conn = await node.accept_vorel()
        asyncio.ensure_future(serve(conn))


if __name__ == "__main__":
    asyncio.run(main())

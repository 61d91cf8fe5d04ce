"""A topic swarm of three nodes on loopback: each joins through the one before it, every node
broadcasts a line, and every node prints what it received and which neighbours came and went.

Run with `make demo`.
"""

import asyncio

from vorel import _vorel

TOPIC = bytes(range(32))
EVENTS_WAIT = 3.0  # seconds each node listens for


def short(node_id):
    return node_id[:8]


async def listen(name, topic, names):
    """Prints this node's events until the swarm has been quiet for a while."""
    while True:
        try:
            kind, data = await asyncio.wait_for(topic.recv(), EVENTS_WAIT)
        except asyncio.TimeoutError:
            return
        if kind == "received":
            print(f"  {name} received: {data.decode()}")
        elif data is not None:
            print(f"  {name} sees {kind}: {names.get(data.decode(), short(data.decode()))}")
        else:
            print(f"  {name}: {kind}")


async def main():
    nodes = [await _vorel.MeshNode.memory() for _ in range(3)]
    names = {node.node_id(): f"node {i}" for i, node in enumerate(nodes)}
    try:
        for i in range(1, 3):
            nodes[i].add_node_addr(nodes[i - 1])
        clients = [_vorel.gossip_client(node) for node in nodes]
        # Node 0 waits for someone to join it; each later node joins through the one before.
        first = asyncio.ensure_future(clients[0].subscribe(TOPIC, []))
        topics = [None, await clients[1].subscribe(TOPIC, [nodes[0].node_id()])]
        topics[0] = await first
        topics.append(await clients[2].subscribe(TOPIC, [nodes[1].node_id()]))
        print("three nodes joined the topic", TOPIC[:4].hex() + "...")
        for i, topic in enumerate(topics):
            await topic.broadcast(f"hello from node {i}".encode())
        await asyncio.gather(*(listen(f"node {i}", topic, names) for i, topic in enumerate(topics)))
        print("node 2 leaves the swarm:")
        await nodes[2].close()
        await asyncio.gather(*(listen(f"node {i}", topics[i], names) for i in range(2)))
    finally:
        for node in nodes:
            await node.close()


if __name__ == "__main__":
    asyncio.run(main())

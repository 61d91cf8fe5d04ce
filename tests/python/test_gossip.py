"""GossipClient and GossipTopicHandle over loopback nodes: argument checks, joining a topic's
swarm, broadcasts through one and two hops, and the neighbour events of nodes that leave."""

import asyncio
import gc

import pytest

from helpers import bounded, loopback_config
from vorel import _vorel

TOPIC = bytes(range(32))
LEAVE_SECONDS = 10


async def gossip_node():
    """(node, its GossipClient)."""
    node = await _vorel.MeshNode.memory_with_alpns([], loopback_config())
    return node, _vorel.gossip_client(node)


async def join_through(first, joiner, joiner_gossip, bootstrap=None):
    """`joiner` subscribes to TOPIC with `first` (or `bootstrap`) as its bootstrap peers."""
    joiner.add_node_addr(first)
    peers = [first.node_id()] if bootstrap is None else bootstrap
    return await bounded(joiner_gossip.subscribe(TOPIC, peers))


async def joined_pair():
    """Two nodes whose subscriptions to TOPIC completed through each other:
    (first, first_topic, second, second_topic)."""
    first, first_gossip = await gossip_node()
    second, second_gossip = await gossip_node()
    waiting = asyncio.ensure_future(first_gossip.subscribe(TOPIC, []))
    second_topic = await join_through(first, second, second_gossip)
    return first, await bounded(waiting), second, second_topic


async def events_for(topic, seconds):
    """Every event `topic` yields within `seconds`."""
    events = []
    deadline = asyncio.get_running_loop().time() + seconds
    while (left := deadline - asyncio.get_running_loop().time()) > 0:
        try:
            events.append(await asyncio.wait_for(topic.recv(), left))
        except asyncio.TimeoutError:
            break
    return events


async def next_of_kind(topic, kind, seconds):
    """The data of the first event of `kind`, skipping the others."""

    async def scan():
        while True:
            event_kind, data = await topic.recv()
            if event_kind == kind:
                return data

    return await asyncio.wait_for(scan(), seconds)


def messages(events):
    return [data for kind, data in events if kind == "received"]


def test_arguments_are_checked_at_the_call(run):
    calls = [
        (lambda g: g.subscribe("x" * 32, []), TypeError, "topic_bytes"),
        (lambda g: g.subscribe([256] * 32, []), OverflowError, "topic_bytes"),
        (lambda g: g.subscribe(None, []), TypeError, "topic_bytes"),
        (lambda g: g.subscribe(TOPIC, "peer"), TypeError, "bootstrap_peers"),
        (lambda g: g.subscribe(TOPIC, [b"peer"]), TypeError, "bootstrap_peers"),
        (lambda g: g.subscribe(TOPIC, None), TypeError, "bootstrap_peers"),
        (lambda g: _vorel.gossip_client(g), TypeError, "node"),
        (lambda g: _vorel.gossip_client(42), TypeError, "node"),
    ]

    async def main():
        _, gossip = await gossip_node()
        for call, exc, argument in calls:
            with pytest.raises(exc, match=f"argument '{argument}'"):
                call(gossip)

    run(main())


@pytest.mark.parametrize("cls", [_vorel.GossipClient, _vorel.GossipTopicHandle])
def test_handles_are_made_by_the_module_only(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    "topic, bootstrap, message",
    [
        (TOPIC[:31], [], "^topic_bytes must be exactly 32 bytes$"),
        (TOPIC + b"\0", [], "^topic_bytes must be exactly 32 bytes$"),
        (b"", [], "^topic_bytes must be exactly 32 bytes$"),
        (TOPIC, ["not an endpoint id"], ""),
        (TOPIC, ["ab" * 31], ""),
    ],
    ids=["31 bytes", "33 bytes", "empty", "id text", "short id"],
)
def test_what_only_the_core_judges_fails_when_awaited(run, topic, bootstrap, message):
    async def main():
        _, gossip = await gossip_node()
        pending = gossip.subscribe(topic, bootstrap)  # nothing raised yet
        with pytest.raises(_vorel.MeshError, match=message):
            await bounded(pending)

    run(main())


@pytest.mark.parametrize(
    "bootstrap",
    [lambda first: [first], lambda first: [first, first]],
    ids=["once", "listed twice"],
)
def test_a_lone_subscriber_waits_until_a_second_node_joins_through_it(run, bootstrap):
    async def main():
        first, first_gossip = await gossip_node()
        second, second_gossip = await gossip_node()
        waiting = asyncio.ensure_future(first_gossip.subscribe(TOPIC, []))
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(asyncio.shield(waiting), 0.5)
        assert not waiting.done()
        # The same topic given as a list of ints.
        second.add_node_addr(first)
        second_topic = await bounded(
            second_gossip.subscribe(list(TOPIC), bootstrap(first.node_id())))
        first_topic = await bounded(waiting)
        assert type(first_topic) is type(second_topic) is _vorel.GossipTopicHandle

        # The neighbour events that completed the joins are not handed out.
        assert await first_topic.broadcast(b"from the first") is None
        from_first = await bounded(second_topic.recv())
        await second_topic.broadcast([1, 2, 255])
        from_second = await bounded(first_topic.recv())
        return from_first, from_second

    assert run(main()) == (("received", b"from the first"), ("received", bytes([1, 2, 255])))


def test_broadcast_checks_its_data(run):
    async def main():
        first, first_topic, second, second_topic = await joined_pair()
        for data, exc in [("text", TypeError), ([256], OverflowError), (None, TypeError)]:
            with pytest.raises(exc, match="argument 'data'"):
                first_topic.broadcast(data)
        oversized = first_topic.broadcast(bytes(1024 * 1024 + 1))
        with pytest.raises(_vorel.MeshError):
            await bounded(oversized)
        # Refused messages are not sent: the next event is the next broadcast.
        await first_topic.broadcast(bytearray(b"after the refusal"))
        return await bounded(second_topic.recv())

    assert run(main()) == ("received", b"after the refusal")


def test_a_message_crosses_two_hops_once(run):
    async def main():
        a, a_topic, b, b_topic = await joined_pair()
        c, c_gossip = await gossip_node()
        c_topic = await join_through(b, c, c_gossip)
        message = bytes(range(256)) * 4
        await c_topic.broadcast(message)
        a_events, b_events = await asyncio.gather(events_for(a_topic, 2), events_for(b_topic, 2))
        ids = {"a": a.node_id(), "b": b.node_id(), "c": c.node_id()}
        return message, a_events, b_events, ids

    message, a_events, b_events, ids = run(main())
    assert messages(a_events) == [message]
    assert messages(b_events) == [message]
    # B was in the swarm before C joined through it.
    assert ("neighbor_up", ids["c"].encode()) in b_events
    for own, events in [("a", a_events), ("b", b_events)]:
        for kind, data in events:
            if kind in ("neighbor_up", "neighbor_down"):
                peer = data.decode()
                assert len(peer) == 64 and peer == peer.lower()
                assert peer in set(ids.values()) - {ids[own]}


async def _close_node(second, handles):
    await second.close()


async def _drop_handle(second, handles):
    handles.clear()
    gc.collect()


@pytest.mark.parametrize("leave", [_close_node, _drop_handle], ids=["node closed", "handle dropped"])
def test_a_neighbour_that_leaves_is_reported_down(run, leave):
    async def main():
        first, first_topic, second, second_topic = await joined_pair()
        handles = [second_topic]
        del second_topic
        await leave(second, handles)
        down = await next_of_kind(first_topic, "neighbor_down", LEAVE_SECONDS)
        return down, second.node_id()

    down, second_id = run(main(), timeout=30)
    assert down == second_id.encode()


def test_a_closed_node_ends_its_topics(run):
    async def main():
        first, first_topic, second, second_topic = await joined_pair()
        await second.close()

        async def drain():  # events already queued may come first
            while True:
                await second_topic.recv()

        with pytest.raises(_vorel.MeshError, match="^gossip topic closed$"):
            await asyncio.wait_for(drain(), LEAVE_SECONDS)
        with pytest.raises(_vorel.MeshError):
            await bounded(second_topic.broadcast(b"after the close"))

    run(main(), timeout=30)


def test_a_running_recv_keeps_the_subscription(run):
    async def main():
        first, first_topic, second, second_topic = await joined_pair()
        pending = asyncio.ensure_future(second_topic.recv())  # holds the topic from the call on
        del second_topic
        gc.collect()
        await first_topic.broadcast(b"to a dropped handle")
        received = await bounded(pending)
        del pending
        gc.collect()
        # Once the receive is done, nothing holds the subscription any more.
        down = await next_of_kind(first_topic, "neighbor_down", LEAVE_SECONDS)
        return received, down, second.node_id()

    received, down, second_id = run(main(), timeout=30)
    assert received == ("received", b"to a dropped handle")
    assert down == second_id.encode()


KILLED_PEER = """
import asyncio, sys
from vorel import _vorel

async def main():
    config = _vorel.EndpointConfig([], relay_mode="disabled", bind_addr="127.0.0.1:0")
    node = await _vorel.MeshNode.memory_with_alpns([], config)
    await _vorel.blobs_client(node).download_blob(sys.argv[1])  # learns the first node's address
    topic = await asyncio.wait_for(
        _vorel.gossip_client(node).subscribe(bytes.fromhex(sys.argv[2]), [sys.argv[3]]), 10)
    print(node.node_id(), flush=True)
    await asyncio.sleep(3600)

asyncio.run(main())
"""


def test_a_killed_peer_is_reported_down_and_the_survivors_still_hear_each_other(run):
    """A peer process killed outright says no goodbye: the connection's keep-alive and idle
    time-out report it, and the survivors' overlay keeps carrying messages."""
    import subprocess
    import sys

    async def main():
        config = loopback_config()
        config.transport_max_idle_timeout_ms = 2000
        first = await _vorel.MeshNode.memory_with_alpns([], config)
        first_gossip = _vorel.gossip_client(first)
        blobs = _vorel.blobs_client(first)
        ticket = blobs.create_ticket(await blobs.add_bytes(b"where to find me"))
        waiting = asyncio.ensure_future(first_gossip.subscribe(TOPIC, []))
        child = subprocess.Popen(
            [sys.executable, "-c", KILLED_PEER, ticket, TOPIC.hex(), first.node_id()],
            stdout=subprocess.PIPE, text=True)
        try:
            line = await asyncio.get_running_loop().run_in_executor(None, child.stdout.readline)
            killed_id = line.strip()
            assert len(killed_id) == 64, line
            first_topic = await bounded(waiting)
            third, third_gossip = await gossip_node()
            third_topic = await join_through(first, third, third_gossip)
            child.kill()
            events = []
            while ("neighbor_down", killed_id.encode()) not in events:
                events.append(await bounded(first_topic.recv(), 10))
            # Quiet connections stay up: only the killed peer went down.
            assert ("neighbor_down", third.node_id().encode()) not in events
            await third_topic.broadcast(b"still here")
            assert await next_of_kind(first_topic, "received", 5) == b"still here"
        finally:
            child.kill()
            child.wait()

    run(main())

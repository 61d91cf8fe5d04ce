"""Admission hooks over loopback: allow, deny, time-outs with each failure mode, full channels,
the one-shot sender and receiver, and nodes without hooks."""

import asyncio
import warnings

import pytest

from helpers import eventually
from net_support import endpoint
from vorel import _vorel

ALPN = b"x/1"


async def hooked_node(**settings):
    config = _vorel.EndpointConfig(
        [ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0", enable_hooks=True, **settings
    )
    return await _vorel.MeshNode.memory_with_alpns([ALPN], config)


async def dial(node, client=None):
    client = client or await endpoint()
    return client, await client.connect_node_addr(node.node_addr_info(), ALPN)


def test_allow_hands_the_connection_to_the_node(run):
    async def main():
        node = await hooked_node()
        receiver = await node.take_hook_receiver()
        client, dialled = await dial(node)
        info, sender = await asyncio.wait_for(receiver.recv(), 5)
        assert await sender.send(_vorel.HookDecision.create_allow()) is None
        alpn, accepted = await asyncio.wait_for(node.accept_vorel(), 5)
        return client, info, alpn, accepted.connection_info().is_connected

    client, info, alpn, connected = run(main())
    assert info.remote_endpoint_id == client.endpoint_id() and info.alpn == ALPN
    assert info.is_alive is True
    assert alpn == ALPN and connected


@pytest.mark.parametrize("answer", ["send", "call"])
def test_deny_closes_with_the_decisions_code_and_reason(run, answer):
    async def main():
        node = await hooked_node()
        receiver = await node.take_hook_receiver()
        _, dialled = await dial(node)
        _, sender = await asyncio.wait_for(receiver.recv(), 5)
        decision = _vorel.HookDecision.create_deny(4001, b"no")
        await (sender.send(decision) if answer == "send" else sender(decision))
        return await asyncio.wait_for(dialled.closed(), 5)

    cause = run(main())
    assert cause["kind"].startswith("ApplicationClosed")
    assert (cause["code"], cause["reason"]) == (4001, b"no")


def test_denied_outgoing_connect_fails_with_mesh_error(run):
    async def main():
        node = await hooked_node()
        receiver = await node.take_hook_receiver()
        server = await endpoint()
        connecting = asyncio.ensure_future(
            _vorel.net_client(node).connect_node_addr(server.endpoint_addr_info(), b"test/1")
        )
        _, sender = await asyncio.wait_for(receiver.recv(), 5)
        await sender.send(_vorel.HookDecision.create_deny(4002, b"not you"))
        with pytest.raises(_vorel.MeshError) as refused:
            await asyncio.wait_for(connecting, 5)
        return str(refused.value)

    assert "not you" in run(main())


@pytest.mark.parametrize(
    "mode, closed_with",
    [("fail_open", None), (" Fail-Closed ", (403, b"hook unavailable"))],
)
def test_unanswered_events_follow_the_failure_mode(run, mode, closed_with):
    async def main():
        node = await hooked_node(hook_timeout_ms=50, hook_failure_mode=mode)
        _, dialled = await dial(node)  # the receiver is never taken: nobody answers
        if closed_with is None:
            _, accepted = await asyncio.wait_for(node.accept_vorel(), 5)
            return accepted.connection_info().is_connected
        return await asyncio.wait_for(dialled.closed(), 5)

    outcome = run(main())
    if closed_with is None:
        assert outcome is True
    else:
        assert (outcome["code"], outcome["reason"]) == closed_with


def test_a_dropped_sender_counts_as_no_answer(run):
    async def main():
        node = await hooked_node(hook_timeout_ms=60_000, hook_failure_mode="closed")
        receiver = await node.take_hook_receiver()
        _, dialled = await dial(node)
        event = await asyncio.wait_for(receiver.recv(), 5)
        del event  # the sender goes without an answer: the fallback applies at once
        return await asyncio.wait_for(dialled.closed(), 5)

    cause = run(main())
    assert (cause["code"], cause["reason"]) == (403, b"hook unavailable")


def test_a_full_channel_holds_further_events_until_there_is_room(run):
    async def main():
        node = await hooked_node(hook_timeout_ms=60_000, hook_failure_mode="fail_closed")
        receiver = await node.take_hook_receiver()
        client = await endpoint()
        dialled = [(await dial(node, client))[1] for _ in range(17)]  # one more than fits
        # (events queued, handshakes waiting for room): the channel is full and one waits.
        await eventually(lambda: receiver._event_backlog() == (16, 1))
        held = dialled[16].connection_info().is_connected  # waiting for room, not refused
        for _ in dialled:  # every one of them reaches the hook, the seventeenth too
            _, sender = await asyncio.wait_for(receiver.recv(), 5)
            await sender.send(_vorel.HookDecision.create_deny(4003, b"asked"))
        causes = [await asyncio.wait_for(c.closed(), 5) for c in dialled]
        return held, causes

    held, causes = run(main())
    assert held
    assert all((c["code"], c["reason"]) == (4003, b"asked") for c in causes)


def test_a_flood_of_dials_never_gets_past_a_slow_hook(run):
    async def main():
        node = await hooked_node()  # default failure mode: accept when the hook is not asked
        receiver = await node.take_hook_receiver()
        asked = []

        async def slow_denier():
            while (event := await receiver.recv()) is not None:
                await asyncio.sleep(0.05)
                asked.append(event[0].remote_endpoint_id)
                await event[1].send(_vorel.HookDecision.create_deny(4004, b"no"))

        answering = asyncio.ensure_future(slow_denier())
        clients = [await endpoint() for _ in range(40)]
        dials = await asyncio.gather(*(dial(node, c) for c in clients), return_exceptions=True)
        closed = [await asyncio.wait_for(d[1].closed(), 10) for d in dials if not isinstance(d, Exception)]
        admitted = []
        while True:
            try:
                admitted.append(await asyncio.wait_for(node.accept_vorel(), 0.2))
            except asyncio.TimeoutError:
                break
        answering.cancel()
        return len(asked), closed, admitted

    asked, closed, admitted = run(main(), timeout=30)
    assert admitted == []
    assert asked == 40
    assert all(c["code"] == 4004 for c in closed)


def test_sender_is_one_shot(run):
    async def main():
        node = await hooked_node()
        receiver = await node.take_hook_receiver()
        _, dialled = await dial(node)
        _, sender = await asyncio.wait_for(receiver.recv(), 5)
        first = await sender(_vorel.HookDecision())
        with pytest.raises(RuntimeError) as second:
            await sender.send(_vorel.HookDecision())
        with pytest.raises(TypeError):
            sender.send("allow")
        return first, str(second.value)

    assert run(main()) == (None, "hook decision already sent")


def test_receiver_is_taken_once_and_ends_with_the_node(run):
    async def main():
        node = await hooked_node()
        first, second = await node.take_hook_receiver(), await node.take_hook_receiver()
        pending = asyncio.ensure_future(first.recv())
        await node.close()
        return node.has_hooks(), first, second, await asyncio.wait_for(pending, 5)

    has_hooks, first, second, after_close = run(main())
    assert has_hooks is True and isinstance(first, _vorel.NodeHookReceiver)
    assert second is None and after_close is None


def test_nodes_and_clients_without_hooks(run):
    async def main():
        config = _vorel.EndpointConfig([ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0")
        plain = await _vorel.MeshNode.memory_with_alpns([ALPN], config)
        hooked = await hooked_node()
        bare = await endpoint(enable_hooks=True)
        return (
            plain.has_hooks(), await plain.take_hook_receiver(),
            _vorel.net_client(hooked).has_hooks(), bare.has_hooks(),
        )

    assert run(main()) == (False, None, False, True)


def test_outgoing_connects_of_a_node_never_wait_for_python(run):
    async def main():
        node = await hooked_node(hook_timeout_ms=60_000)
        receiver = await node.take_hook_receiver()
        server = await endpoint()
        connecting = asyncio.ensure_future(
            _vorel.net_client(node).connect_node_addr(server.endpoint_addr_info(), b"test/1")
        )
        info, sender = await asyncio.wait_for(receiver.recv(), 5)  # the handshake, not the dial
        await sender.send(_vorel.HookDecision())
        connection = await asyncio.wait_for(connecting, 5)
        return info.remote_endpoint_id == server.endpoint_id(), connection.connection_info().is_connected

    assert run(main()) == (True, True)


def test_decision_and_event_classes():
    allow, deny = _vorel.HookDecision(), _vorel.HookDecision.create_deny(7, b"why")
    assert (allow.is_allowed, allow.allow, allow.error_code, allow.reason) == (True, True, None, None)
    assert (deny.is_allowed, deny.allow, deny.error_code, deny.reason) == (False, False, 7, b"why")
    assert _vorel.HookDecision.create_allow().is_allowed
    for args, error in [((2**32, b""), OverflowError), ((-1, b""), OverflowError), ((1, "x"), TypeError)]:
        with pytest.raises(error):
            _vorel.HookDecision.create_deny(*args)
    info = _vorel.HookHandshakeInfo(alpn=b"a", is_alive=True)
    assert (info.remote_endpoint_id, info.alpn, info.is_alive) == ("", b"a", True)
    connect = _vorel.HookConnectInfo("ab", b"x")
    assert (connect.remote_endpoint_id, connect.alpn) == ("ab", b"x")
    with pytest.warns(RuntimeWarning, match="^HookManager ignores callbacks"):
        manager = _vorel.HookManager(print, _after_connect=None)
    for setter in (manager.set_before_connect, manager.set_after_connect):
        with pytest.warns(RuntimeWarning, match="use EndpointConfig\\(enable_hooks=True\\)"):
            assert setter(print) is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # None, the default, is silent
        _vorel.HookManager()
        assert manager.set_before_connect(None) is None and manager.set_after_connect(None) is None
        with pytest.raises(RuntimeWarning):  # a caller who made warnings errors gets the error
            manager.set_after_connect(1)
    for cls in (_vorel.HookReceiver, _vorel.HookRegistration, _vorel.NodeHookReceiver):
        with pytest.raises(TypeError):
            cls()

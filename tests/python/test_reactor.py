"""The server reactor end to end over loopback: calls as events, responses, cancellation,
framing violations, closed connections and back-pressure."""

import asyncio

import pytest

from helpers import bounded
from rpc_support import (
    FLAG_CANCEL, FLAG_END_STREAM, FLAG_HEADER, FLAG_TRAILER, RESET_CANCELLED, RESET_FRAMING,
    dial, echo, eventually, frame, rpc_node, serve,
)
from vorel import _vorel


async def started(capacity=16, alpns=(b"vorel/1",)):
    node = await rpc_node(alpns)
    return node, _vorel.start_reactor(node, capacity)


def test_calls_on_one_pooled_stream_share_the_connection(run):
    async def main():
        node, handle = await started()
        events = []
        server = asyncio.ensure_future(serve(handle, echo, events))
        client, conn = await dial(node)
        request = frame(b"h", FLAG_HEADER) + frame(b"ping", FLAG_END_STREAM)
        for _ in range(2):
            reply = await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, request), 5)
            assert reply == (b"ping", 0, b"ok")
        first, second = events
        assert (first.kind, first.header_payload, first.request_payload) == ("call", b"h", b"ping")
        assert first.request_flags == FLAG_END_STREAM and first.header_flags == FLAG_HEADER
        assert second.call_id == first.call_id + 1
        assert second.connection_id == first.connection_id
        assert first.peer_id == client.endpoint_id()
        assert first.take_connection() is not None and first.take_connection() is None
        server.cancel()

    run(main())


def test_a_stream_that_sends_nothing_holds_up_no_other(run):
    async def main():
        node, handle = await started()
        server = asyncio.ensure_future(serve(handle, echo, []))
        _, conn = await dial(node)
        silent_send, _ = await conn.open_bi()
        await silent_send.write_all(b"\x05\x00")  # half a length prefix, then nothing
        request = frame(b"h", FLAG_HEADER) + frame(b"ping", FLAG_END_STREAM)
        reply = await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, request), 5)
        server.cancel()
        return reply

    assert run(main()) == (b"ping", 0, b"ok")


def test_streamed_request_frames_and_responses(run):
    async def main():
        node, handle = await started()
        _, conn = await dial(node)
        send, recv = await conn.open_bi()
        await send.write_all(frame(b"h", FLAG_HEADER) + frame(b"one", 0) + frame(b"two", 0))
        event = await asyncio.wait_for(handle.next_event(), 5)
        requests = event.take_request_receiver()
        assert event.take_request_receiver() is None
        assert await requests.recv() == (b"two", 0)
        await send.write_all(frame(b"three", FLAG_END_STREAM))
        assert await requests.recv() == (b"three", FLAG_END_STREAM)
        assert await requests.recv() is None
        sender = event.take_sender()
        for part in (b"a", b"b"):
            await sender.send_frame(frame(part, 0))
        await sender.send_trailer(frame(b"done", FLAG_TRAILER))
        with pytest.raises(RuntimeError, match="response stream already closed"):
            sender.send_frame(frame(b"late", 0))
        got = [await recv.read_one_frame() for _ in range(3)]
        assert got == [(b"a", 0), (b"b", 0), (b"done", FLAG_TRAILER)]

    run(main())


def test_submit_consumes_the_sender(run):
    async def main():
        node, handle = await started()
        _, conn = await dial(node)
        send, recv = await conn.open_bi()
        await send.write_all(frame(b"h", FLAG_HEADER) + frame(b"x", FLAG_END_STREAM))
        event = await asyncio.wait_for(handle.next_event(), 5)
        assert event.take_request_receiver() is not None
        sender = event.take_sender()
        assert event.take_sender() is None
        await sender.submit(b"", frame(b"t", FLAG_TRAILER))  # an empty response: the trailer alone
        with pytest.raises(RuntimeError, match="response already submitted"):
            sender.submit(b"", b"")
        assert await recv.read_one_frame() == (b"t", FLAG_TRAILER)

    run(main())


def test_cancel_sets_the_flag_and_resets_the_stream(run):
    async def main():
        node, handle = await started()
        _, conn = await dial(node)
        send, recv = await conn.open_bi()
        await send.write_all(frame(b"h", FLAG_HEADER) + frame(b"x", 0))
        event = await asyncio.wait_for(handle.next_event(), 5)
        sender = event.take_sender()
        assert event.cancel_flag.is_cancelled is False
        await send.write_all(frame(b"", FLAG_CANCEL))
        await eventually(lambda: event.cancel_flag.is_cancelled)
        with pytest.raises(_vorel.MeshError) as err:
            await asyncio.wait_for(recv.read(100), 5)
        assert str(RESET_CANCELLED) in str(err.value)
        with pytest.raises(RuntimeError, match="reactor dropped response channel"):
            await sender.send_frame(frame(b"late", 0))

    run(main())


@pytest.mark.parametrize(
    "first_call",
    [
        [frame(b"h", FLAG_HEADER), frame(b"x", 0)],  # header before END_STREAM
        [frame(b"h", FLAG_HEADER), frame(b"x", FLAG_END_STREAM)],  # header before the response
    ],
)
def test_early_header_resets_with_framing_violation(run, first_call):
    async def main():
        node, handle = await started()
        _, conn = await dial(node)
        send, recv = await conn.open_bi()
        await send.write_all(b"".join(first_call))
        event = await asyncio.wait_for(handle.next_event(), 5)
        await send.write_all(frame(b"h2", FLAG_HEADER))
        with pytest.raises(_vorel.MeshError) as err:
            await asyncio.wait_for(recv.read(100), 5)
        assert str(RESET_FRAMING) in str(err.value)
        assert event.take_sender() is not None

    run(main())


def test_connection_closed_event_carries_code_kind_and_reason(run):
    async def main():
        node, handle = await started()
        _, conn = await dial(node)
        send, _ = await conn.open_bi()
        await send.write_all(frame(b"h", FLAG_HEADER) + frame(b"x", FLAG_END_STREAM))
        call = await asyncio.wait_for(handle.next_event(), 5)
        conn.close(7, b"bye")
        closed = await asyncio.wait_for(handle.next_event(), 5)
        assert closed.kind == "connection_closed"
        assert closed.connection_id == call.connection_id and closed.peer_id == call.peer_id
        assert (closed.close_code, closed.close_reason) == (7, b"bye")
        assert closed.close_kind.startswith("ApplicationClosed")
        assert (closed.call_id, closed.header_payload, closed.take_sender()) == (0, None, None)
        assert closed.cancel_flag is None

    run(main())


def test_full_event_channel_holds_back_new_calls_until_one_is_taken(run):
    # The event channel holds one event: the other calls wait for room to announce theirs,
    # neither queued past the bound nor refused, and each event taken lets one more in.
    names = (b"first", b"second", b"third")

    async def main():
        node, handle = await started(capacity=1)
        _, conn = await dial(node)
        for name in names:
            send, _ = await conn.open_bi()
            await send.write_all(frame(name, FLAG_HEADER) + frame(b"x", FLAG_END_STREAM))
        # (events queued, calls waiting for room)
        await eventually(lambda: handle._event_backlog() == (1, 2))
        taken = []
        for waiting in (1, 0):
            taken.append(await bounded(handle.next_event()))
            await eventually(lambda: handle._event_backlog() == (1, waiting))
        taken.append(await bounded(handle.next_event()))
        assert handle._event_backlog() == (0, 0)
        return {event.header_payload for event in taken}

    assert run(main()) == set(names)


def test_other_framework_alpns_produce_no_events(run):
    async def main():
        node, handle = await started(alpns=(b"vorel/1", b"other/1"))
        await dial(node, b"other/1")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(handle.next_event(), 0.3)
        _, conn = await dial(node)  # RPC connections are not held up
        send, _ = await conn.open_bi()
        await send.write_all(frame(b"h", FLAG_HEADER) + frame(b"x", FLAG_END_STREAM))
        assert (await asyncio.wait_for(handle.next_event(), 5)).kind == "call"

    run(main())


def test_fed_reactor_serves_connections_accepted_by_python(run):
    async def main():
        node = await rpc_node()
        handle, feeder = _vorel.create_reactor(8)
        _, conn = await dial(node)
        _, accepted = await asyncio.wait_for(node.accept_vorel(), 5)
        feeder.feed(accepted)
        server = asyncio.ensure_future(serve(handle))
        request = frame(b"h", FLAG_HEADER) + frame(b"fed", FLAG_END_STREAM)
        assert await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, request), 5) == (
            b"fed", 0, b"ok")
        with pytest.raises(TypeError, match="argument 'conn'"):
            feeder.feed(node)
        server.cancel()

    run(main())


def test_many_concurrent_fast_path_calls_all_succeed(run):
    # A client sends its next header on a pooled stream as soon as the trailer arrives, which can
    # be before the server's writer has reported its end: that must start the next call, not
    # count as a framing violation.
    async def main():
        node, handle = await started(capacity=1024)
        server = asyncio.ensure_future(serve(handle))
        _, conn = await dial(node)
        request = frame(b"h", FLAG_HEADER) + frame(bytes(64), FLAG_END_STREAM)

        async def caller():
            for _ in range(15):
                reply = await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, request), 10)
                assert reply == (bytes(64), 0, b"ok")

        await asyncio.gather(*(caller() for _ in range(64)))
        server.cancel()

    run(main(), timeout=60)


def test_next_events_takes_what_is_queued_in_order_without_waiting_for_more(run):
    async def main():
        node, handle = await started()
        _, conn = await dial(node)
        for queued, name in enumerate((b"one", b"two", b"three"), 1):
            send, _ = await conn.open_bi()
            await send.write_all(frame(name, FLAG_HEADER) + frame(b"x", FLAG_END_STREAM))
            await eventually(lambda: handle._event_backlog()[0] == queued)
        first = await bounded(handle.next_events(2))
        rest = await bounded(handle.next_events(10))
        waiting = asyncio.ensure_future(handle.next_events(10))  # nothing queued: waits for one
        send, _ = await conn.open_bi()
        await send.write_all(frame(b"four", FLAG_HEADER) + frame(b"x", FLAG_END_STREAM))
        last = await bounded(waiting)
        return [[event.header_payload for event in batch] for batch in (first, rest, last)]

    assert run(main()) == [[b"one", b"two"], [b"three"], [b"four"]]


@pytest.mark.parametrize("argument, error, text", [
    (0, ValueError, "max_events must be at least 1"),
    ("8", TypeError, "max_events"),
])
def test_next_events_refuses_a_bad_count(run, argument, error, text):
    async def main():
        handle, _ = _vorel.create_reactor(4)
        with pytest.raises(error, match=text):
            await handle.next_events(argument)

    run(main())


def test_next_events_gives_an_empty_list_once_no_event_can_come(run):
    async def main():
        handle, feeder = _vorel.create_reactor(4)
        del feeder
        return await bounded(handle.next_event()), await bounded(handle.next_events(4))

    assert run(main()) == (None, [])

"""VorelCall and the unary fast path against a peer that answers frames by hand."""

import asyncio
import struct

import pytest

from rpc_support import (
    FLAG_END_STREAM, FLAG_HEADER, FLAG_NOT_RESPONSE, FLAG_TRAILER, dial, frame, rpc_node,
)
from vorel import _vorel

REQUEST = frame(b"h", FLAG_HEADER) + frame(b"req", FLAG_END_STREAM)


async def peer(answer):
    """A node whose every stream gets `answer(header, request)` written back after each call;
    returns (node, client connection, list of requests seen)."""
    node = await rpc_node()
    _, conn = await dial(node)
    _, accepted = await asyncio.wait_for(node.accept_vorel(), 5)
    seen = []

    async def serve_stream(send, recv):
        while True:
            try:
                header, _, request, _ = await recv.read_request()
            except Exception:
                return
            seen.append(request)
            await send.write_all(answer(header, request))

    async def accept_streams():
        while True:
            send, recv = await accepted.accept_bi()
            asyncio.ensure_future(serve_stream(send, recv))

    asyncio.ensure_future(accept_streams())
    return node, conn, seen


@pytest.mark.parametrize(
    "answer, expected",
    [
        (frame(b"resp", 0) + frame(b"t", FLAG_TRAILER), (b"resp", 0, b"t")),
        (frame(b"t", FLAG_TRAILER), (b"", 0, b"t")),  # a trailer-only (error) answer
        (frame(b"skip", FLAG_NOT_RESPONSE) + frame(b"real", 1) + frame(b"t", FLAG_TRAILER),
         (b"real", 1, b"t")),
        (frame(b"first", 0) + frame(b"second", 0) + frame(b"t", FLAG_TRAILER), (b"first", 0, b"t")),
    ],
)
def test_fast_path_answers(run, answer, expected):
    async def main():
        _, conn, _ = await peer(lambda h, r: answer)
        assert await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, REQUEST), 5) == expected
        # The stream went back to the pool at the trailer: the next call reuses it.
        assert await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, REQUEST), 5) == expected

    run(main())


def test_fast_path_discards_the_stream_when_no_trailer_comes(run):
    async def main():
        _, conn, _ = await peer(lambda h, r: struct.pack("<I", 0))  # an invalid frame length
        with pytest.raises(_vorel.MeshError, match="^unary_fast_path: read failed before trailer$"):
            await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, REQUEST), 5)
        # The broken stream was discarded, not pooled: the next call opens a fresh one.
        with pytest.raises(_vorel.MeshError, match="read failed before trailer"):
            await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, REQUEST), 5)

    run(main())


def test_fast_path_refuses_an_empty_request(run):
    async def main():
        _, conn, _ = await peer(lambda h, r: frame(b"t", FLAG_TRAILER))
        awaitable = _vorel.VorelCall.unary_fast_path(conn, 0, b"")  # raised when awaited
        with pytest.raises(_vorel.MeshError, match="^unary_fast_path: request_pair is empty$"):
            await awaitable

    run(main())


def test_call_handle_send_recv_release(run):
    async def main():
        _, conn, seen = await peer(lambda h, r: frame(b"resp", 0) + frame(b"t", FLAG_TRAILER))
        call = await asyncio.wait_for(_vorel.VorelCall.acquire(conn, 0), 5)
        await call.send_frame(REQUEST)
        assert await call.recv_frame() == (b"resp", 0, _vorel.RECV_OK)
        assert await call.recv_frame(timeout_ms=1000) == (b"t", FLAG_TRAILER, _vorel.RECV_OK)
        assert await call.recv_frame(timeout_ms=50) == (b"", 0, _vorel.RECV_TIMEOUT)
        call.release()
        assert call.release() is None and call.discard() is None
        for method in (lambda: call.send_frame(REQUEST), lambda: call.recv_frame()):
            with pytest.raises(RuntimeError, match="^call already terminated$"):
                method()
        assert seen == [b"req"]

    run(main())


async def streaming_call():
    """A streaming call whose header reached a peer: (call, the peer's send half)."""
    node = await rpc_node()
    _, conn = await dial(node)
    _, accepted = await asyncio.wait_for(node.accept_vorel(), 5)
    call = await _vorel.VorelCall.acquire_streaming(conn)
    await call.send_frame(frame(b"h", FLAG_HEADER))
    send, _ = await asyncio.wait_for(accepted.accept_bi(), 5)
    return node, call, send


def test_recv_frame_outcomes_at_the_stream_end(run):
    async def main():
        _node, call, send = await streaming_call()
        # The largest length is valid; the peer's window makes the writer wait for our reads.
        writing = asyncio.ensure_future(send.write_all(struct.pack("<I", 16777216) + bytes(16777216)))
        payload, flags, kind = await asyncio.wait_for(call.recv_frame(), 10)
        await writing
        assert (len(payload), flags, kind) == (16777215, 0, _vorel.RECV_OK)
        await send.write_all(struct.pack("<I", 0))
        with pytest.raises(_vorel.MeshError, match="^invalid frame on recv side$"):
            await call.recv_frame()
        await send.finish()
        assert await asyncio.wait_for(call.recv_frame(), 5) == (b"", 0, _vorel.RECV_END_OF_STREAM)
        call.discard()

    run(main())


def test_recv_frame_that_times_out_keeps_the_part_of_a_frame_it_read(run):
    async def main():
        _node, call, send = await streaming_call()
        payload = bytes(range(256)) * 80  # larger than a frame read whole from received bytes
        whole = frame(payload, 0)
        await send.write_all(whole[:7])
        assert await call.recv_frame(timeout_ms=100) == (b"", 0, _vorel.RECV_TIMEOUT)
        await send.write_all(whole[7:])
        assert await asyncio.wait_for(call.recv_frame(), 5) == (payload, 0, _vorel.RECV_OK)
        call.discard()

    run(main())


def test_session_calls_take_turns_on_their_stream(run):
    async def main():
        node = await rpc_node()
        _, conn = await dial(node)
        first = await asyncio.wait_for(_vorel.VorelCall.acquire(conn, 7), 5)
        second = asyncio.ensure_future(_vorel.VorelCall.acquire(conn, 7))
        other = await asyncio.wait_for(_vorel.VorelCall.acquire(conn, 8), 5)
        await asyncio.sleep(0.1)
        assert not second.done()
        first.release()
        assert type(await asyncio.wait_for(second, 5)).__name__ == "VorelCall"
        other.release()

    run(main())


def test_pool_full_after_five_seconds(run):
    async def main():
        node = await rpc_node()
        _, conn = await dial(node)
        held = [await _vorel.VorelCall.acquire(conn, 0) for _ in range(8)]
        with pytest.raises(_vorel.StreamAcquireError) as err:
            await asyncio.wait_for(_vorel.VorelCall.acquire(conn, 0), 10)
        assert err.value.reason == "POOL_FULL"
        assert str(err.value) == (
            "POOL_FULL: stream pool full: acquire timed out waiting for a free stream")
        del held

    run(main(), timeout=30)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda conn: _vorel.VorelCall.acquire("conn", 0), TypeError, "argument 'conn'"),
        (lambda conn: _vorel.VorelCall.acquire(conn, -1), OverflowError, "argument 'session_id'"),
        (lambda conn: _vorel.VorelCall.acquire(conn, 2**32), OverflowError, "argument 'session_id'"),
        (lambda conn: _vorel.VorelCall.unary_fast_path(conn, 0, "text"), TypeError, "argument 'request_pair'"),
    ],
)
def test_argument_errors(run, call, exc, text):
    async def main():
        _, conn, _ = await peer(lambda h, r: b"")
        with pytest.raises(exc, match=text):
            call(conn)

    run(main())


# Cold: the slow call opens its stream and waits in a task. Warm: an idle pooled stream takes it
# at once and the reply is awaited without a task.
@pytest.mark.parametrize("warm", [False, True])
def test_cancelled_fast_path_never_hands_its_stream_to_the_next_call(run, warm):
    async def main():
        def answer(header, request):
            return frame(request, 0) + frame(b"t", FLAG_TRAILER)

        node = await rpc_node()
        _, conn = await dial(node)
        _, accepted = await asyncio.wait_for(node.accept_vorel(), 5)

        async def serve_stream(send, recv):
            while True:
                try:
                    _, _, request, _ = await recv.read_request()
                except Exception:
                    return
                if request == b"slow":
                    await asyncio.sleep(0.3)
                    request = b"stale"
                try:
                    await send.write_all(answer(None, request))
                except Exception:
                    return

        async def accept_streams():
            while True:
                send, recv = await accepted.accept_bi()
                asyncio.ensure_future(serve_stream(send, recv))

        asyncio.ensure_future(accept_streams())
        if warm:
            first = frame(b"h", FLAG_HEADER) + frame(b"first", FLAG_END_STREAM)
            assert await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, first), 5) == (
                b"first", 0, b"t")
        slow = frame(b"h", FLAG_HEADER) + frame(b"slow", FLAG_END_STREAM)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, slow), 0.1)
        fresh = frame(b"h", FLAG_HEADER) + frame(b"fresh", FLAG_END_STREAM)
        reply = await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, fresh), 5)
        assert reply == (b"fresh", 0, b"t")

    run(main())


def test_fast_path_against_a_peer_that_finishes_each_stream(run):
    async def main():
        node = await rpc_node()
        _, conn = await dial(node)
        _, accepted = await asyncio.wait_for(node.accept_vorel(), 5)

        async def answer_each_stream():
            while True:
                send, recv = await accepted.accept_bi()
                _, _, request, _ = await recv.read_request()
                await send.write_response(frame(request, 0), frame(b"t", FLAG_TRAILER))

        asyncio.ensure_future(answer_each_stream())
        for word in (b"one", b"two", b"three"):
            call = frame(b"h", FLAG_HEADER) + frame(word, FLAG_END_STREAM)
            # A stream its peer finished is not reused: no call meets a dead stream.
            assert await asyncio.wait_for(_vorel.VorelCall.unary_fast_path(conn, 0, call), 5) == (
                word, 0, b"t")
            await asyncio.sleep(0.05)  # the end of the stream may trail the trailer

    run(main())


def test_calls_beyond_the_pool_wait_for_returned_streams_each_with_its_own_reply(run):
    """Forty calls at once share the pool's eight streams: the others queue and get streams as
    calls end. A waiting call that is cancelled takes none, and one still waiting after the
    acquire time-out fails with POOL_FULL."""

    async def main():
        _, conn, _ = await peer(lambda header, request: frame(request, 0) + frame(b"t", FLAG_TRAILER))

        def call(body):
            request = frame(b"h", FLAG_HEADER) + frame(body, FLAG_END_STREAM)
            return _vorel.VorelCall.unary_fast_path(conn, 0, request)

        bodies = [b"call %d" % i for i in range(40)]
        replies = await asyncio.wait_for(asyncio.gather(*(call(body) for body in bodies)), 10)
        assert replies == [(body, 0, b"t") for body in bodies]

        held = [await _vorel.VorelCall.acquire(conn, 0) for _ in range(8)]
        cancelled, late = asyncio.ensure_future(call(b"cancelled")), asyncio.ensure_future(call(b"late"))
        await asyncio.sleep(0.1)
        cancelled.cancel()
        with pytest.raises(_vorel.StreamAcquireError) as err:
            await asyncio.wait_for(late, 10)
        assert err.value.reason == "POOL_FULL"
        for handle in held:
            handle.release()
        assert await asyncio.wait_for(call(b"after"), 5) == (b"after", 0, b"t")
        return cancelled.cancelled()

    assert run(main(), timeout=30)

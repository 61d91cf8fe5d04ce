"""MeshSendStream and MeshRecvStream over loopback: reads, frames, requests, stop, priorities."""

import asyncio
import sys

import pytest

from helpers import bounded, eventually
from net_support import connected, endpoint, frame, raw_length, stream_pair
from vorel import _vorel


def with_stream(run, scenario):
    """Runs `scenario(send, recv, peer_send, peer_recv)` on a fresh stream; returns its result."""

    async def main():
        _, _, dialled, accepted = await connected()
        return await scenario(*await stream_pair(dialled, accepted))

    return run(main())


def test_reads_on_a_finished_stream(run):
    async def scenario(send, recv, peer_send, peer_recv):
        await send.write_all(b"abcdef")
        await send.finish()
        chunk = await peer_recv.read(2)
        rest = await peer_recv.read_exact(4)
        end = await peer_recv.read(10)
        with pytest.raises(_vorel.MeshError) as err:
            await peer_recv.read_exact(4)
        return chunk, rest, end, str(err.value)

    assert with_stream(run, scenario) == (
        b"ab", b"cdef", None, "stream ended with 4 bytes remaining")


@pytest.mark.parametrize("limit, expected", [(5, None), (10, b"0123456789")])
def test_read_to_end_and_its_limit(run, limit, expected):
    async def scenario(send, recv, peer_send, peer_recv):
        await peer_send.write_all(b"0123456789")
        await peer_send.finish()
        if expected is not None:
            return await recv.read_to_end(limit)
        with pytest.raises(_vorel.MeshError):
            await recv.read_to_end(limit)

    assert with_stream(run, scenario) == expected


def test_write_response_then_frames_until_the_end(run):
    async def scenario(send, recv, peer_send, peer_recv):
        await peer_send.write_response(frame(b"resp", 0), frame(b"", 2))
        frames = [await recv.read_one_frame() for _ in range(3)]
        finished_again = peer_send.finish()
        with pytest.raises(_vorel.MeshError):
            await finished_again
        return frames

    assert with_stream(run, scenario) == [(b"resp", 0), (b"", 2), None]


def test_write_response_with_an_empty_response_writes_the_trailer_alone(run):
    async def scenario(send, recv, peer_send, peer_recv):
        await peer_send.write_response(b"", frame(b"t", 2))
        return await recv.read_to_end(100)

    assert with_stream(run, scenario) == frame(b"t", 2)


@pytest.mark.parametrize("length", [0, 16777217, 0xFFFFFFFF])
def test_read_one_frame_refuses_bad_lengths(run, length):
    async def scenario(send, recv, peer_send, peer_recv):
        await peer_send.write_all(raw_length(length))
        with pytest.raises(ValueError) as err:
            await recv.read_one_frame()
        return str(err.value)

    assert with_stream(run, scenario) == f"invalid frame length: {length}"


@pytest.mark.parametrize("tail", [b"", b"\x01\x00"])  # clean end, end inside the prefix
def test_read_one_frame_returns_none_when_no_prefix_comes(run, tail):
    async def scenario(send, recv, peer_send, peer_recv):
        await peer_send.write_all(tail)
        await peer_send.finish()
        return await recv.read_one_frame()

    assert with_stream(run, scenario) is None


def test_read_one_frame_body_cut_short_is_a_mesh_error(run):
    async def scenario(send, recv, peer_send, peer_recv):
        await peer_send.write_all(raw_length(10) + b"\x00abc")
        await peer_send.finish()
        with pytest.raises(_vorel.MeshError):
            await recv.read_one_frame()
        return True

    assert with_stream(run, scenario)


async def read_request_of(send, peer_recv, wire, waiting):
    """Writes `wire` and finishes; the read starts after the bytes and the end arrived, or
    before them when `waiting` (it then waits for the frames, parked from the call on)."""
    if not waiting:
        await send.write_all(wire)
        await send.finish()
        await eventually(peer_recv._peer_done)
    reading = asyncio.ensure_future(peer_recv.read_request())
    if waiting:
        await send.write_all(wire)
        await send.finish()
    return await bounded(reading, 10)


@pytest.mark.parametrize("waiting", [False, True])
@pytest.mark.parametrize("body", [b"req", b"r" * 100_000])  # a frame too large to wait for whole
def test_read_request(run, waiting, body):
    async def scenario(send, recv, peer_send, peer_recv):
        return await read_request_of(send, peer_recv, frame(b"/svc/M", 0x04) + frame(body, 0x40),
                                     waiting)

    assert with_stream(run, scenario) == (b"/svc/M", 4, body, 0x40)


@pytest.mark.parametrize(
    "wire, exc, message",
    [
        (frame(b"/svc/M", 0) + frame(b"r", 0), ValueError, "first frame missing HEADER flag"),
        (raw_length(0), ValueError, "zero-length frame"),
        (frame(b"/svc/M", 4) + raw_length(0), ValueError, "zero-length frame"),
        (raw_length(16777217), ValueError, "invalid frame length: 16777217"),
        (frame(b"/svc/M", 4) + raw_length(0xFFFFFFFF), ValueError, "invalid frame length: 4294967295"),
        (frame(b"/svc/M", 4), _vorel.MeshError, "stream ended with 4 bytes remaining"),
    ],
)
@pytest.mark.parametrize("waiting", [False, True])
def test_read_request_refusals(run, wire, exc, message, waiting):
    async def scenario(send, recv, peer_send, peer_recv):
        with pytest.raises(exc) as err:
            await read_request_of(send, peer_recv, wire, waiting)
        return str(err.value)

    assert with_stream(run, scenario) == message


def test_stop_while_reading_is_busy_then_refuses_bad_and_repeated_stops(run):
    async def scenario(send, recv, peer_send, peer_recv):
        reading = asyncio.ensure_future(peer_recv.read_exact(4))
        await eventually(peer_recv._read_in_progress)
        with pytest.raises(_vorel.MeshError) as err:
            peer_recv.stop(7)
        reading.cancel()
        await asyncio.gather(reading, return_exceptions=True)
        await eventually(lambda: not peer_recv._read_in_progress())  # the read let go
        with pytest.raises(_vorel.MeshError):
            peer_recv.stop(2**62)
        peer_recv.stop(7)
        with pytest.raises(_vorel.MeshError):
            peer_recv.stop(7)  # stopped before
        return str(err.value)

    assert with_stream(run, scenario) == "recv stream is busy"


# The transport learns the peer's stop code when the stream closes, so the peer also ends its
# own direction here.
def test_stopped_sees_the_peers_stop_code(run):
    async def scenario(send, recv, peer_send, peer_recv):
        peer_recv.stop(7)
        await peer_send.finish()
        code = await asyncio.wait_for(send.stopped(), 5)
        with pytest.raises(_vorel.MeshError):
            await send.write_all(b"more")
        return code

    assert with_stream(run, scenario) == 7


def test_stopped_is_none_when_the_stream_ends_without_a_stop(run):
    async def scenario(send, recv, peer_send, peer_recv):
        await send.finish()
        assert await peer_recv.read(10) is None
        return await asyncio.wait_for(send.stopped(), 5)

    assert with_stream(run, scenario) is None


def test_priorities(run):
    async def scenario(send, recv, peer_send, peer_recv):
        before = await send.priority()
        await send.set_priority(-5)
        after = await send.priority()
        with pytest.raises(OverflowError):
            send.set_priority(2**31)
        with pytest.raises(TypeError):
            send.set_priority("high")
        return before, after

    assert with_stream(run, scenario) == (0, -5)


def test_dropping_a_pending_write_still_writes_everything(run):
    async def scenario(send, recv, peer_send, peer_recv):
        data = bytes(range(256)) * 1024
        send.write_all(data)  # the future is dropped at once
        await asyncio.sleep(0)
        return await peer_recv.read_exact(len(data)) == data

    assert with_stream(run, scenario)


def test_writes_that_wait_for_room_arrive_whole_and_in_order(run):
    """With a 64 KiB send window, writes of 40 KiB wait until they fit and 200 KiB ones are
    queued piece by piece; concurrent readers see every byte in order."""

    async def main():
        client = await endpoint(transport_send_window=64 * 1024)
        _, _, dialled, accepted = await connected(client=client)
        send, recv, peer_send, peer_recv = await stream_pair(dialled, accepted)
        writes = [bytes([i]) * size for i, size in enumerate([40_000, 200_000, 40_000, 1, 65_536])]

        async def writer():
            for data in writes:
                await send.write_all(data)
            await send.finish()

        sent = asyncio.ensure_future(writer())
        received = await asyncio.wait_for(peer_recv.read_to_end(1 << 20), 20)
        await asyncio.wait_for(sent, 20)
        return received == b"".join(writes)

    assert run(main())


def test_reads_where_no_loop_runs_raise_and_take_nothing(run):
    """Called from a thread without a running loop, `read` and `read_request` raise before they
    take anything: what was received is still there for the next read."""

    async def scenario(send, recv, peer_send, peer_recv):
        request = frame(b"/svc/M", 0x04) + frame(b"req", 0x40)
        await send.write_all(request)
        await asyncio.wait_for(peer_recv.read_exact(1), 10)  # the whole request has arrived

        def without_loop(method):
            with pytest.raises(RuntimeError):
                method()

        await asyncio.to_thread(without_loop, lambda: peer_recv.read(100))
        await asyncio.to_thread(without_loop, peer_recv.read_request)
        return await peer_recv.read(1 << 20)

    assert with_stream(run, scenario) == (frame(b"/svc/M", 0x04) + frame(b"req", 0x40))[1:]


@pytest.mark.parametrize("method, args", [("read", (-1,)), ("read_exact", ("4",)),
                                          ("read_to_end", (None,))])
def test_reader_arguments_are_typed(run, method, args):
    async def scenario(send, recv, peer_send, peer_recv):
        with pytest.raises((TypeError, OverflowError)):
            getattr(recv, method)(*args)
        return True

    assert with_stream(run, scenario)



LARGE = bytes(range(256)) * 4096 + b"end"  # over 1 MiB: a bytes object this large is not copied
CALL_HEADER, TRAILER = frame(b"/svc/M", 0x04), frame(b"ok", 0x02)


async def sent_by(way, dialled, accepted, holder):
    """Sends `holder[0]` one way, empties `holder` and changes a bytearray as soon as the call
    took it, and returns the bytes the peer received."""

    def let_go(payload):
        holder.clear()
        if isinstance(payload, bytearray):
            payload[:4] = b"\xff" * 4

    payload, size = holder[0], len(holder[0])
    # Memory given back would be taken again here, and the peer would see this instead.
    clobber = lambda: [b"\xee" * size for _ in range(4)]  # noqa: E731
    if way == "unary_call":
        call = asyncio.ensure_future(dialled.unary_call(CALL_HEADER, payload))
        let_go(payload)
        del payload
        reused = clobber()
        peer_send, peer_recv = await bounded(accepted.accept_bi())
        got = await bounded(peer_recv.read_to_end(4 << 20))
        await peer_send.write_response(frame(b"", 0x02), b"")
        await bounded(call)
        del reused
        return got
    send, _ = await dialled.open_bi()
    written = (send.write_all(payload) if way == "write_all"
               else send.write_response(payload, TRAILER))
    let_go(payload)
    del payload
    reused = clobber()
    await bounded(written)
    if way == "write_all":
        await send.finish()  # write_response finishes the stream itself
    _, peer_recv = await bounded(accepted.accept_bi())
    got = await bounded(peer_recv.read_to_end(4 << 20))
    del reused
    return got


@pytest.mark.parametrize("way, wire", [
    ("write_all", lambda body: body),
    ("write_response", lambda body: body + TRAILER),
    ("unary_call", lambda body: CALL_HEADER + body),
])
def test_large_bytes_are_sent_as_they_are_and_let_go_once_acknowledged(run, way, wire):
    """A large bytes object reaches the transport without a copy: the caller may drop it at
    once, and the transport lets go of it once the peer has it. A bytearray is copied, so that
    changing it later changes nothing that was sent."""
    body = LARGE if way == "write_all" else frame(LARGE, 0)

    async def main():
        _, _, dialled, accepted = await connected()
        kept = bytes(bytearray(body))
        baseline = sys.getrefcount(kept)
        sent_kept = await sent_by(way, dialled, accepted, [kept])
        await eventually(lambda: sys.getrefcount(kept) == baseline)
        sent_dropped = await sent_by(way, dialled, accepted, [bytes(bytearray(body))])
        sent_changed = await sent_by(way, dialled, accepted, [bytearray(body)])
        return [sent == wire(body) for sent in (sent_kept, sent_dropped, sent_changed)]

    assert run(main()) == [True, True, True]


def test_a_large_echo_through_read_request_and_unary_call_comes_back_whole(run):
    """Large frames are handed to Python in the pieces they arrived in, on both sides."""

    async def main():
        _, _, dialled, accepted = await connected()

        async def serve():
            send, recv = await bounded(accepted.accept_bi())
            header, _, request, flags = await bounded(recv.read_request())
            await send.write_response(frame(request + bytes([flags]), 0), TRAILER)
            return header

        server = asyncio.ensure_future(serve())
        reply = await bounded(dialled.unary_call(CALL_HEADER, frame(LARGE, 0x40)))
        return await bounded(server), reply

    header, reply = run(main())
    assert header == b"/svc/M"
    assert reply == (LARGE + b"\x40", 0, b"ok", 2)

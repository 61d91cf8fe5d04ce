"""MeshConnection over loopback: streams, datagrams, close, statistics and unary calls."""

import asyncio

import pytest

from net_support import ALPN, connected, endpoint, frame, raw_length, stream_pair
from vorel import _vorel

HEADER = frame(b"/svc/Method", 0x04)
REQUEST = frame(b"ping", 0x40)


def test_open_and_accept_streams_of_both_kinds(run):
    async def main():
        _, _, dialled, accepted = await connected()
        first, second = await asyncio.gather(dialled.open_bi(), dialled.open_bi())
        assert first[0] is not second[0]
        for send, _ in (first, second):
            await send.write_all(b"x")
        incoming = [await accepted.accept_bi() for _ in range(2)]
        assert [await recv.read(10) for _, recv in incoming] == [b"x", b"x"]
        uni = await dialled.open_uni()
        await uni.write_all(b"one way")
        await uni.finish()
        peer = await accepted.accept_uni()
        return await peer.read_to_end(100)

    assert run(main()) == b"one way"


def test_waiting_accepts_share_out_streams_and_a_cancelled_one_takes_none(run):
    async def main():
        _, _, dialled, accepted = await connected()
        # accept_bi parks on the connection at the call: all three are parked at once.
        cancelled = asyncio.ensure_future(accepted.accept_bi())
        waiting = [asyncio.ensure_future(accepted.accept_bi()) for _ in range(2)]
        cancelled.cancel()
        for payload in (b"a", b"b"):
            send, _ = await dialled.open_bi()
            await send.write_all(payload)
        pairs = await asyncio.wait_for(asyncio.gather(*waiting), 10)
        got = sorted([await recv.read(10) for _, recv in pairs])
        closing = asyncio.ensure_future(accepted.accept_bi())  # parked
        dialled.close(0, b"bye")
        with pytest.raises(_vorel.MeshError):
            await asyncio.wait_for(closing, 10)
        return cancelled.cancelled(), got

    assert run(main()) == (True, [b"a", b"b"])


@pytest.mark.parametrize("settings", [{}, {"transport_initial_mtu": 9000}])
def test_initial_mtu_sets_the_packet_size(run, settings):
    async def main():
        client, server = await endpoint(**settings), await endpoint(**settings)
        _, _, dialled, accepted = await connected(client, server)
        send, recv, peer_send, peer_recv = await stream_pair(dialled, accepted)
        await send.write_all(bytes(100_000))
        await send.finish()
        assert len(await peer_recv.read_to_end(1 << 20)) == 100_000
        return dialled.current_mtu()

    # Left to the stack, a connection within this host sends packets as large as loopback takes.
    assert run(main()) == settings.get("transport_initial_mtu", 65000)


def test_a_connection_to_an_address_of_this_host_sends_loopback_sized_packets(run):
    # Packets to any of the host's own addresses go through loopback, whatever the address.
    async def main():
        made = [_vorel.EndpointConfig([ALPN], relay_mode="disabled", bind_addr="0.0.0.0:0")
                for _ in range(2)]
        client, server = [await _vorel.create_endpoint_with_config(c) for c in made]
        own = [a for a in server.endpoint_addr_info().direct_addresses
               if not a.startswith("127.")]
        if not own:
            return None
        target = _vorel.NodeAddr(server.endpoint_id(), None, own[:1])
        dialled = await client.connect_node_addr(target, ALPN)
        await server.accept()
        return dialled.current_mtu()

    mtu = run(main())
    if mtu is None:
        pytest.skip("this host has no address but loopback's")
    assert mtu == 65000


def test_datagrams(run):
    async def main():
        _, _, dialled, accepted = await connected()
        size = dialled.max_datagram_size()
        assert size and size > 1000 and dialled.datagram_send_buffer_space() > 0
        dialled.send_datagram(b"hello")
        got = await asyncio.wait_for(accepted.read_datagram(), 5)
        with pytest.raises(_vorel.MeshError):
            dialled.send_datagram(bytes(65536))  # beyond any path: the size estimate may grow
        return got

    assert run(main()) == b"hello"


def test_datagrams_disabled_by_the_peer(run):
    async def main():
        server = await endpoint(transport_datagram_receive_buffer_size=0)
        _, _, dialled, _ = await connected(server=server)
        assert dialled.max_datagram_size() is None
        with pytest.raises(_vorel.MeshError):
            dialled.send_datagram(b"x")

    run(main())


def test_close_reaches_the_peer_as_an_application_close(run):
    async def main():
        _, _, dialled, accepted = await connected()
        with pytest.raises(_vorel.MeshError):
            dialled.close(2**62, b"")
        with pytest.raises(OverflowError):
            dialled.close(-1, b"")
        dialled.close(0, b"bye")
        dialled.close(0, b"again")  # idempotent
        theirs = await asyncio.wait_for(accepted.closed(), 5)
        ours = await asyncio.wait_for(dialled.closed(), 5)
        with pytest.raises(_vorel.MeshError):
            await accepted.read_datagram()
        with pytest.raises(_vorel.MeshError):
            await accepted.open_bi()
        return theirs, ours, accepted.connection_info().is_connected

    theirs, ours, connected_after = run(main())
    assert list(theirs) == ["kind", "code", "reason"]
    assert theirs["kind"].startswith("ApplicationClosed")
    assert (theirs["code"], theirs["reason"]) == (0, b"bye")
    assert ours["kind"].startswith("LocallyClosed") and ours["code"] is None
    assert isinstance(ours["reason"], bytes)
    assert connected_after is False


def test_info_snapshot_and_path_statistics(run):
    async def main():
        _, server, dialled, accepted = await connected()
        send, recv, peer_send, peer_recv = await stream_pair(dialled, accepted)
        info, snapshot = dialled.connection_info(), dialled.transport_snapshot()
        stats = [dialled.bytes_sent(), dialled.bytes_recv(), dialled.congestion_window(),
                 dialled.current_mtu(), dialled.lost_packets(), dialled.congestion_events()]
        return server, info, snapshot, stats, dialled.rtt_ms()

    server, info, snapshot, stats, rtt = run(main())
    assert info.connection_type == "udp_direct" and info.alpn == ALPN and info.is_connected
    assert info.bytes_sent > 0 and info.bytes_received > 0
    assert info.rtt_ns > 0  # the handshake gave a sample
    host, port = snapshot.peer_addr
    assert f"{host}:{port}" == server.endpoint_addr_info().direct_addresses[0]
    assert snapshot.relay_url is None
    assert isinstance(snapshot.rtt_micros, int) and snapshot.rtt_micros >= 0
    assert stats[0] > 0 and stats[1] > 0 and stats[2] > 0 and stats[3] >= 1200
    assert isinstance(rtt, float) and rtt >= 0.0


async def answer_raw(accepted, reply):
    """Reads the call on the next stream and answers with `reply` bytes, then finishes."""
    send, recv = await accepted.accept_bi()
    await recv.read_to_end(1 << 20)
    if reply:
        await send.write_all(reply)
    await send.finish()


@pytest.mark.parametrize(
    "reply, expected",
    [
        (frame(b"pong", 0) + frame(b"ok", 0x02), (b"pong", 0, b"ok", 2)),
        (frame(b"", 0x02), (b"", 0, b"", 2)),
        (frame(b"st", 0x06), (b"", 0, b"st", 6)),
        (frame(b"pong", 0x08), (b"pong", 8, b"", 2)),  # data then a clean end: implicit trailer
        (frame(b"h", 0x04) + frame(b"t", 0x02), (b"h", 4, b"t", 2)),
        # frames too large to wait for whole: read as they come, after what was taken whole
        (frame(b"x" * 100_000, 0) + frame(b"ok", 0x02), (b"x" * 100_000, 0, b"ok", 2)),
        (frame(b"h", 0x04) + frame(b"t" * 50_000, 0x02), (b"h", 4, b"t" * 50_000, 2)),
    ],
)
def test_unary_call_outcomes(run, reply, expected):
    async def main():
        _, _, dialled, accepted = await connected()
        server = asyncio.ensure_future(answer_raw(accepted, reply))
        result = await dialled.unary_call(HEADER, REQUEST)
        await server
        return result

    assert run(main()) == expected


@pytest.mark.parametrize(
    "reply, message",
    [
        (frame(b"a", 0) + frame(b"b", 0) + frame(b"", 2), "received multiple data frames in unary call"),
        (raw_length(0), "received zero-length frame"),
        (raw_length(16777217), "frame size 16777217 exceeds maximum 16777216"),
        (b"", "stream ended before response: "),
        (raw_length(9) + b"\x00ab", "stream ended with "),
    ],
)
def test_unary_call_failures(run, reply, message):
    async def main():
        _, _, dialled, accepted = await connected()
        server = asyncio.ensure_future(answer_raw(accepted, reply))
        with pytest.raises(_vorel.MeshError) as err:
            await dialled.unary_call(HEADER, REQUEST)
        await server
        return str(err.value)

    assert run(main()).startswith(message)


def test_a_cancelled_unary_call_leaves_the_connection_usable(run):
    async def main():
        _, _, dialled, accepted = await connected()
        pending = asyncio.ensure_future(dialled.unary_call(HEADER, REQUEST))
        send, recv = await accepted.accept_bi()  # the call arrived; no reply comes
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        server = asyncio.ensure_future(answer_raw(accepted, frame(b"pong", 0) + frame(b"", 2)))
        result = await asyncio.wait_for(dialled.unary_call(HEADER, REQUEST), 10)
        await server
        return result

    assert run(main()) == (b"pong", 0, b"", 2)


def test_unary_call_sends_both_frames_unaltered(run):
    async def main():
        _, _, dialled, accepted = await connected()

        async def serve():
            send, recv = await accepted.accept_bi()
            got = await recv.read_request()
            await send.write_response(frame(got[2], got[3]), frame(b"", 2))
            return got

        server = asyncio.ensure_future(serve())
        result = await dialled.unary_call(HEADER, REQUEST)
        return await server, result

    got, result = run(main())
    assert got == (b"/svc/Method", 4, b"ping", 0x40)
    assert result == (b"ping", 0x40, b"", 2)


def test_session_unary_call(run):
    async def main():
        _, _, dialled, accepted = await connected()
        send, recv, peer_send, peer_recv = await stream_pair(dialled, accepted)
        await peer_send.write_all(frame(b"data", 1) + frame(b"end", 2))
        first = await _vorel.session_unary_call(send, recv, HEADER, REQUEST)
        left = await recv.read_one_frame()  # the trailer stays for the next read
        sent = await peer_recv.read_exact(len(HEADER) + len(REQUEST))
        await peer_send.write_all(frame(b"only", 0x02))
        second = await _vorel.session_unary_call(send, recv, HEADER, REQUEST)
        return first, left, sent, second

    first, left, sent, second = run(main())
    assert first == (b"data", 1, b"", 0)
    assert left == (b"end", 2)
    assert sent == HEADER + REQUEST
    assert second == (b"", 0, b"only", 2)


@pytest.mark.parametrize(
    "reply, message",
    [
        (raw_length(0), "invalid frame length: 0"),
        (raw_length(16777217), "invalid frame length: 16777217"),
        (raw_length(5) + b"\x00a", "stream ended with 3 bytes remaining"),
    ],
)
def test_session_unary_call_failures(run, reply, message):
    async def main():
        _, _, dialled, accepted = await connected()
        send, recv, peer_send, _ = await stream_pair(dialled, accepted)
        await peer_send.write_all(reply)
        await peer_send.finish()
        with pytest.raises(_vorel.MeshError) as err:
            await _vorel.session_unary_call(send, recv, HEADER, REQUEST)
        return str(err.value)

    assert run(main()) == message


def test_session_unary_call_checks_its_stream_arguments(run):
    async def main():
        _, _, dialled, accepted = await connected()
        send, recv, _, _ = await stream_pair(dialled, accepted)
        with pytest.raises(TypeError, match="send"):
            _vorel.session_unary_call(recv, recv, HEADER, REQUEST)
        with pytest.raises(TypeError, match="recv"):
            _vorel.session_unary_call(send, send, HEADER, REQUEST)

    run(main())


def test_objects_cannot_be_built_from_python():
    for name in ["NetClient", "MeshConnection", "MeshSendStream", "MeshRecvStream",
                 "ConnectionInfo", "TransportSnapshot"]:
        with pytest.raises(TypeError):
            getattr(_vorel, name)()

"""Tunnels from Python: authorize_tunnel's conversions and messages, open_tunnel's ticket check,
and (once the reactor hands tunnel streams over) a TCP service reached through a tunnel."""

import asyncio

import pytest

from net_support import connected
from vorel import _vorel

LOOPBACK = [("tcp", "127.0.0.1", 5900)]


def with_connection(run, body):
    """Runs `body(accepted)` on the accepting side of a fresh loopback connection."""

    async def main():
        _, _, _, accepted = await connected()
        return body(accepted)

    return run(main())


def test_authorize_returns_a_fresh_32_byte_ticket(run):
    def body(conn):
        first = conn.authorize_tunnel(LOOPBACK, 0)
        second = conn.authorize_tunnel([("tcp", "::1", 22), ("tcp", "[::1]", 80)], 120)
        return first, second

    first, second = with_connection(run, body)
    assert type(first) is bytes and len(first) == 32
    assert len(second) == 32 and second != first


@pytest.mark.parametrize(
    "targets, ttl, exc, message",
    [
        ([], 0, ValueError, "authorize_tunnel: targets list is empty"),
        (LOOPBACK, 121, ValueError, "ttl out of range (max = 120000 ms)"),
        (LOOPBACK, 2**64 - 1, ValueError, "ttl out of range (max = 120000 ms)"),
        (LOOPBACK, -1, OverflowError, None),
        (LOOPBACK, 2**64, OverflowError, None),
        ([("udp", "127.0.0.1", 53)], 0, NotImplementedError,
         'tunnel kind "udp" not supported in v1 (TCP only)'),
        ([("TCP", "127.0.0.1", 53)], 0, NotImplementedError,
         'tunnel kind "TCP" not supported in v1 (TCP only)'),
        ([("tcp", "localhost", 80)], 0, ValueError, "bad address: invalid socket address syntax"),
        ([("tcp", "127.0.0.1:80", 80)], 0, ValueError,
         "bad address: invalid socket address syntax"),
        ([("tcp", "127.0.0.1", 65536)], 0, OverflowError, None),
        ([("tcp", "127.0.0.1", -1)], 0, OverflowError, None),
        ("tcp", 0, TypeError, None),
        ([["tcp", "127.0.0.1", 80]], 0, TypeError, None),
        ([("tcp", "127.0.0.1")], 0, TypeError, None),
        ([("tcp", b"127.0.0.1", 80)], 0, TypeError, None),
        (LOOPBACK, 1.5, TypeError, None),
    ],
)
def test_authorize_refuses_bad_arguments(run, targets, ttl, exc, message):
    def body(conn):
        with pytest.raises(exc) as caught:
            conn.authorize_tunnel(targets, ttl)
        return caught.value

    error = with_connection(run, body)
    assert type(error) is exc
    if message is not None:
        assert str(error) == message


def test_targets_are_checked_in_order_stopping_at_the_first_failure(run):
    def body(conn):
        with pytest.raises(NotImplementedError, match='"udp"'):
            conn.authorize_tunnel([("udp", "127.0.0.1", 1), ("tcp", "localhost", 2)], 0)
        with pytest.raises(ValueError, match="bad address"):
            conn.authorize_tunnel([("tcp", "localhost", 2), ("udp", "127.0.0.1", 1)], 0)

    with_connection(run, body)


def test_the_sixty_fifth_outstanding_ticket_is_refused(run):
    def body(conn):
        tickets = {conn.authorize_tunnel(LOOPBACK, 60) for _ in range(64)}
        with pytest.raises(ValueError) as caught:
            conn.authorize_tunnel(LOOPBACK, 60)
        return len(tickets), str(caught.value)

    count, message = with_connection(run, body)
    assert count == 64
    assert message == "too many outstanding tickets on this connection (cap = 64)"


@pytest.mark.parametrize("ticket", [bytes(31), bytes(33), b""])
def test_open_tunnel_refuses_a_ticket_of_the_wrong_length(run, ticket):
    async def main():
        _, _, dialled, _ = await connected()
        with pytest.raises(ValueError) as caught:
            dialled.open_tunnel(ticket)
        return str(caught.value)

    assert run(main()) == f"ticket must be 32 bytes, got {len(ticket)}"


def test_open_tunnel_refuses_a_str_ticket(run):
    async def main():
        _, _, dialled, _ = await connected()
        with pytest.raises(TypeError):
            dialled.open_tunnel("x" * 32)

    run(main())


# --- End to end, through the reactor's hand-off ------------------------------------------------

needs_reactor_feed = pytest.mark.skipif(
    not hasattr(_vorel.ReactorFeeder, "feed"),
    reason="the reactor's connection loop is not merged yet",
)


async def tcp_service(handler):
    server = await asyncio.start_server(handler, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1]


async def echo(reader, writer):
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()
    writer.close()


async def tunnelled(targets):
    """(client connection, server connection, reactor handle, ticket) with a reactor fed the
    accepted connection."""
    _, _, dialled, accepted = await connected()
    handle, feeder = _vorel.create_reactor(8)
    feeder.feed(accepted)
    ticket = accepted.authorize_tunnel(targets, 0)
    return dialled, accepted, (handle, feeder), ticket


async def read_all(recv):
    chunks = []
    while (chunk := await recv.read(65536)) is not None:
        chunks.append(chunk)
    return b"".join(chunks)


@needs_reactor_feed
def test_bytes_both_ways_through_a_tunnel(run):
    async def main():
        server, port = await tcp_service(echo)
        async with server:
            dialled, _, _keep, ticket = await tunnelled([("tcp", "127.0.0.1", port)])
            send, recv = await dialled.open_tunnel(ticket)
            payload = bytes(range(256)) * 1000
            writer = asyncio.ensure_future(send.write_all(payload))
            got = bytearray()
            while len(got) < len(payload):
                chunk = await recv.read(65536)
                assert chunk is not None
                got += chunk
            await writer
            await send.finish()
            assert await recv.read(10) is None
            return bytes(got) == payload

    assert run(main())


@needs_reactor_feed
def test_failover_and_single_redemption(run):
    async def main():
        accepted_count = 0

        async def counting_echo(reader, writer):
            nonlocal accepted_count
            accepted_count += 1
            await echo(reader, writer)

        refused, refused_port = await tcp_service(echo)
        refused.close()
        await refused.wait_closed()
        server, port = await tcp_service(counting_echo)
        async with server:
            targets = [("tcp", "127.0.0.1", refused_port), ("tcp", "127.0.0.1", port)]
            dialled, _, _keep, ticket = await tunnelled(targets)
            send, recv = await dialled.open_tunnel(ticket)
            await send.write_all(b"hello")
            await send.finish()
            first = await read_all(recv)
            send, recv = await dialled.open_tunnel(ticket)
            try:
                second = await read_all(recv)
            except _vorel.MeshError:
                second = b""
            return first, second, accepted_count

    assert run(main()) == (b"hello", b"", 1)


@needs_reactor_feed
def test_the_service_still_answers_after_the_opener_finishes(run):
    async def main():
        async def answer_at_end(reader, writer):
            data = await reader.read()  # until end of input
            writer.write(b"got " + data)
            await writer.drain()
            writer.close()

        server, port = await tcp_service(answer_at_end)
        async with server:
            dialled, _, _keep, ticket = await tunnelled([("tcp", "127.0.0.1", port)])
            send, recv = await dialled.open_tunnel(ticket)
            await send.write_all(b"abc")
            await send.finish()
            return await read_all(recv)

    assert run(main()) == b"got abc"

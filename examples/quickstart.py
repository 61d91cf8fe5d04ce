"""A first look at vorel's native core: the frames that carry every RPC call, one unary call
between two endpoints on loopback, and an echo service on a node served by the reactor and
called through pooled streams and a streaming call.

Run with `make demo`.
"""

import asyncio

from vorel import _vorel
from vorel._vorel import contract

FLAG_TRAILER, FLAG_HEADER, FLAG_END_STREAM = 0x02, 0x04, 0x40


def frames_demo():
    # A unary call on the wire: a call header, one request frame, and (from the server) a
    # response frame followed by the trailer that ends the call.
    wire = b"".join(
        [
            contract.encode_frame(b"/echo.Echo/Say", FLAG_HEADER),
            contract.encode_frame(b"hello, peer", FLAG_END_STREAM),
        ]
    )
    print(f"request bytes on the stream: {wire.hex()}")
    offset = 0
    while offset < len(wire):
        payload, flags, consumed = contract.decode_frame(wire[offset:])
        print(f"  frame: flags=0x{flags:02x} payload={payload!r} ({consumed} bytes)")
        offset += consumed
    trailer = contract.encode_frame(b"", FLAG_TRAILER)
    print(f"an empty trailer frame: {trailer.hex()}")


ALPN = b"vorel/1"


async def serve_one_call(connection):
    # Server side of a unary call: one crossing reads the header and the request, one writes the
    # response and the trailer and finishes the stream.
    send, recv = await connection.accept_bi()
    _, _, request, _ = await recv.read_request()
    response = contract.encode_frame(b"echo: " + request, 0)
    await send.write_response(response, contract.encode_frame(b"", FLAG_TRAILER))


async def unary_call_demo():
    # Two endpoints on loopback, no relays: peers are addressed by their public keys, and the
    # node address carries where to find them.
    config = _vorel.EndpointConfig([ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0")
    server = await _vorel.create_endpoint_with_config(config)
    client = await _vorel.create_endpoint_with_config(config)
    print(f"server endpoint: {server.endpoint_id()}")
    accepting = asyncio.ensure_future(server.accept())
    connection = await client.connect_node_addr(server.endpoint_addr_info(), ALPN)
    served = asyncio.ensure_future(serve_one_call(await accepting))

    header = contract.encode_frame(b"/echo.Echo/Say", FLAG_HEADER)
    request = contract.encode_frame(b"hello, peer", FLAG_END_STREAM)
    payload, flags, trailer, trailer_flags = await connection.unary_call(header, request)
    await served
    print(f"unary call answered: {payload!r} (flags 0x{flags:02x}), trailer flags 0x{trailer_flags:02x}")
    info = connection.connection_info()
    print(f"connection: {info.connection_type}, {info.bytes_sent} bytes sent")
    connection.close(0, b"done")
    await client.close()
    await server.close()


async def echo_handler(event):
    # "/echo.Echo/Say" answers once; "/echo.Echo/Count" streams one frame per request byte.
    sender = event.take_sender()
    request = event.request_payload
    if event.header_payload == b"/echo.Echo/Count":
        for i in range(len(request)):
            await sender.send_frame(contract.encode_frame(request[: i + 1], 0))
        await sender.send_trailer(contract.encode_frame(b"", FLAG_TRAILER))
    else:
        await sender.submit(contract.encode_frame(b"echo: " + request, 0),
                            contract.encode_frame(b"", FLAG_TRAILER))


async def serve_events(handle):
    # next_events hands over every event already queued in one crossing (next_event takes one
    # at a time); an empty list means the reactor has stopped.
    while events := await handle.next_events(64):
        for event in events:
            if event.kind == "call":
                asyncio.ensure_future(echo_handler(event))
            else:
                print(f"server: connection {event.connection_id} closed ({event.close_kind})")


async def rpc_service_demo():
    # A node accepts the framework's ALPN; the reactor turns every call into an event.
    config = _vorel.EndpointConfig([], relay_mode="disabled", bind_addr="127.0.0.1:0")
    node = await _vorel.MeshNode.memory_with_alpns([ALPN], config)
    server = asyncio.ensure_future(serve_events(_vorel.start_reactor(node, 64)))

    client = await _vorel.create_endpoint_with_config(
        _vorel.EndpointConfig([ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0"))
    connection = await client.connect_node_addr(node.node_addr_info(), ALPN)

    # Unary calls in one crossing each, over the connection's pooled streams.
    for word in (b"alpha", b"beta"):
        request = (contract.encode_frame(b"/echo.Echo/Say", FLAG_HEADER)
                   + contract.encode_frame(word, FLAG_END_STREAM))
        response, _, _ = await _vorel.VorelCall.unary_fast_path(connection, 0, request)
        print(f"unary fast path: {response!r}")

    # A server-streaming call on a dedicated stream.
    call = await _vorel.VorelCall.acquire_streaming(connection)
    await call.send_frame(contract.encode_frame(b"/echo.Echo/Count", FLAG_HEADER)
                          + contract.encode_frame(b"abc", FLAG_END_STREAM))
    while True:
        payload, flags, kind = await call.recv_frame(timeout_ms=5000)
        if kind != _vorel.RECV_OK or flags & FLAG_TRAILER:
            break
        print(f"streamed: {payload!r}")
    call.release()

    connection.close(0, b"bye")
    await asyncio.sleep(0.1)  # let the server report the closed connection
    server.cancel()
    await node.close()
    await client.close()


def main():
    print(f"vorel native core {_vorel.VERSION}")
    frames_demo()
    asyncio.run(asyncio.wait_for(unary_call_demo(), 10))
    asyncio.run(asyncio.wait_for(rpc_service_demo(), 10))


if __name__ == "__main__":
    main()

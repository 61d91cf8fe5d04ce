"""A first look at vorel's native core: the frames that carry every RPC call, and one unary
call between two endpoints on loopback.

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


def main():
    print(f"vorel native core {_vorel.VERSION}")
    frames_demo()
    asyncio.run(asyncio.wait_for(unary_call_demo(), 10))


if __name__ == "__main__":
    main()

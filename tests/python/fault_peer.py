"""The far peer of the fault tests, run in its own process so that it can be killed.

It prints one line, its node address as hex bytes, then serves until killed:

- on `RPC_ALPN`, every stream carries one call, answered with its own request payload; a call
  to `HANG` is never answered, and the peer prints `HANG` once it has read it;
- on `STREAM_ALPN`, every stream is echoed back byte for byte until the client finishes it.
"""

import asyncio
import sys

from helpers import frame
from vorel import _vorel

RPC_ALPN, STREAM_ALPN = b"vorel/1", b"faults/echo"
FLAG_TRAILER, FLAG_HEADER, FLAG_END_STREAM = 0x02, 0x04, 0x40
HANG = b"/faults/hang"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def answer_call(send, recv):
    header, _, request, _ = await recv.read_request()
    if header == HANG:
        say(HANG.decode())
        await asyncio.Event().wait()
    await send.write_response(frame(request, 0), frame(b"ok", FLAG_TRAILER))


async def echo(send, recv):
    while (chunk := await recv.read(1 << 16)) is not None:
        await send.write_all(chunk)
    await send.finish()


async def serve(conn):
    handler = answer_call if conn.connection_info().alpn == RPC_ALPN else echo
    while True:
        try:
            send, recv = await conn.accept_bi()
        except _vorel.MeshError:
            return
        asyncio.ensure_future(handler(send, recv))


async def main():
    config = _vorel.EndpointConfig([RPC_ALPN, STREAM_ALPN], relay_mode="disabled",
                                   bind_addr="127.0.0.1:0")
    endpoint = await _vorel.create_endpoint_with_config(config)
    say(endpoint.endpoint_addr_info().to_bytes().hex())
    while True:
        asyncio.ensure_future(serve(await endpoint.accept()))


if __name__ == "__main__":
    asyncio.run(main())

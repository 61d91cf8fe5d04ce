"""A TCP service behind one node, reached by a peer through an authorised tunnel.

The serving node runs a TCP echo service on its loopback interface, which no peer can reach
directly. It grants the peer a one-time ticket for that service on their connection (in a real
application, an RPC handler returns the ticket in its response; here it is handed over
in-process). The peer opens a tunnel with the ticket and talks to the service through it.

Run with: PYTHONPATH=build/python /usr/bin/python3 examples/tunnel.py
"""

import asyncio
import sys

from vorel import _vorel

ALPN = b"vorel/1"


async def echo_service(reader, writer):
    while data := await reader.read(65536):
        writer.write(data.upper())
        await writer.drain()
    writer.close()


async def endpoint():
    config = _vorel.EndpointConfig([ALPN], relay_mode="disabled", bind_addr="127.0.0.1:0")
    return await _vorel.create_endpoint_with_config(config)


async def main():
    service = await asyncio.start_server(echo_service, "127.0.0.1", 0)
    service_port = service.sockets[0].getsockname()[1]
    print(f"echo service on 127.0.0.1:{service_port} (loopback only)")

    server, client = await endpoint(), await endpoint()
    to_server = await client.connect_node_addr(server.endpoint_addr_info(), ALPN)
    from_client = await server.accept()

    # The serving side: its reactor hands tunnel streams to the tunnel handler.
    reactor, feeder = _vorel.create_reactor(16)
    feeder.feed(from_client)
    ticket = from_client.authorize_tunnel([("tcp", "127.0.0.1", service_port)], 30)
    print(f"granted ticket {ticket.hex()[:16]}... to {from_client.remote_id()[:16]}...")

    # The peer: open the tunnel and talk to the service through it.
    send, recv = await to_server.open_tunnel(ticket)
    for line in (b"hello through the tunnel\n", b"bytes both ways\n"):
        await send.write_all(line)
        answer = await recv.read_exact(len(line))
        print(f"sent {line!r}, service answered {answer!r}")
    await send.finish()
    assert await recv.read(1) is None, "the service ends its side once the peer has finished"

    # The ticket was for one tunnel: a second open is refused (the stream simply ends).
    send, recv = await to_server.open_tunnel(ticket)
    try:
        refused = await asyncio.wait_for(recv.read(1), 5)
    except _vorel.MeshError:
        refused = None
    print(f"second use of the ticket: {'refused' if refused is None else 'accepted?!'}")

    service.close()
    del reactor


if __name__ == "__main__":
    if not hasattr(_vorel.ReactorFeeder, "feed"):
        sys.exit("this example needs the reactor's connection loop (ReactorFeeder.feed)")
    asyncio.run(asyncio.wait_for(main(), 30))

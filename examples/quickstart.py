"""A first look at vorel's native core: the frames that carry every RPC call.

Run with `make demo`.
"""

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


def main():
    print(f"vorel native core {_vorel.VERSION}")
    frames_demo()


if __name__ == "__main__":
    main()

"""The frame codec from Python: exact bytes, exact errors, argument conversion."""

import pytest

from vorel._vorel import contract

MAX_FRAME_SIZE = 16777216


@pytest.mark.parametrize(
    "payload, flags, frame",
    [
        (b"ab", 4, b"\x03\x00\x00\x00\x04ab"),
        (b"", 2, b"\x01\x00\x00\x00\x02"),
        (b"", 32, b"\x01\x00\x00\x00\x20"),
        ([0x61, 0x62], 0x44, b"\x03\x00\x00\x00\x44ab"),
        (bytearray(b"x"), 255, b"\x02\x00\x00\x00\xffx"),
        (memoryview(b"xyz")[1:], 0, b"\x03\x00\x00\x00\x00yz"),
    ],
)
def test_encode(payload, flags, frame):
    assert contract.encode_frame(payload, flags) == frame
    assert contract.encode_frame(payload=payload, flags=flags) == frame


def test_encode_errors():
    with pytest.raises(ValueError) as err:
        contract.encode_frame(b"", 0)
    assert str(err.value) == "empty payload only allowed with TRAILER or CANCEL flags"


def test_size_limit_is_on_the_body():
    largest = bytes(MAX_FRAME_SIZE - 1)
    assert len(contract.encode_frame(largest, 0)) == MAX_FRAME_SIZE + 4
    with pytest.raises(ValueError) as err:
        contract.encode_frame(largest + b"\x00", 0)
    assert str(err.value) == "frame body length 16777217 exceeds MAX_FRAME_SIZE 16777216"


@pytest.mark.parametrize(
    "data, message",
    [
        (b"\x01\x00", "insufficient data for frame length header: need 4 bytes, got 2"),
        (b"\x00\x00\x00\x00\x01", "frame body length is zero"),
        (b"\x01\x00\x00\x01", "frame body length 16777217 exceeds MAX_FRAME_SIZE 16777216"),
        (b"\x05\x00\x00\x00\x00a", "incomplete frame: need 9 bytes, got 6"),
    ],
)
def test_decode_errors(data, message):
    with pytest.raises(ValueError) as err:
        contract.decode_frame(data)
    assert str(err.value) == message


def test_decode():
    two = contract.encode_frame(b"hello", 0x40) + contract.encode_frame(b"", 2)
    assert contract.decode_frame(two) == (b"hello", 0x40, 10)
    assert contract.decode_frame(b"\x01\x00\x00\x00\x07") == (b"", 7, 5)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: contract.encode_frame("ab", 4), TypeError, "argument 'payload': expected bytes, got str"),
        (lambda: contract.encode_frame(b"a", 256), OverflowError, "argument 'flags'"),
        (lambda: contract.encode_frame(b"a", -1), OverflowError, "argument 'flags'"),
        (lambda: contract.encode_frame(b"a", 1.0), TypeError, "argument 'flags': expected int, got float"),
        (lambda: contract.encode_frame([1, 300], 0), OverflowError, "argument 'payload'"),
        (lambda: contract.encode_frame([1, "a"], 0), TypeError, "argument 'payload'"),
        (lambda: contract.encode_frame(5, 0), TypeError, "argument 'payload': expected bytes, got int"),
        (lambda: contract.encode_frame(b"a"), TypeError, "missing required argument 'flags' (pos 2)"),
        (lambda: contract.encode_frame(b"a", 1, 2), TypeError, "takes at most 2 arguments (3 given)"),
        (lambda: contract.encode_frame(b"a", 1, bogus=2), TypeError, "'bogus' is an invalid keyword"),
        (lambda: contract.decode_frame(None), TypeError, "argument 'data': expected bytes, got NoneType"),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as err:
        call()
    assert text in str(err.value)


def test_error_paths_leak_nothing():
    import tracemalloc

    def churn():
        for _ in range(2000):
            for call in (
                lambda: contract.encode_frame("ab", 4),
                lambda: contract.encode_frame(b"", 0),
                lambda: contract.encode_frame([1, 300], 0),
                lambda: contract.decode_frame(b"\x05\x00\x00\x00\x00a"),
            ):
                try:
                    call()
                except (TypeError, ValueError, OverflowError):
                    pass
            contract.decode_frame(contract.encode_frame(b"abc", 4))

    churn()  # warm caches
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        churn()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024, f"{grown} bytes kept after 10000 calls"

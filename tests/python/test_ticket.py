"""VorelTicket: stored fields, wire and text forms, and the exact failure texts."""

import pytest

from vorel._vorel import VorelTicket

EID = bytes(range(32)).hex()


def test_fields_are_stored_as_given_and_defaults():
    t = VorelTicket("not hex")
    assert (t.endpoint_id, t.relay_addr, t.direct_addrs, t.credential_type, t.credential_data) == (
        "not hex", None, [], None, None)
    t.credential_data = [1, 2, 3]
    assert t.credential_data == b"\x01\x02\x03"
    t.direct_addrs = ("1.2.3.4:5",)
    assert t.direct_addrs == ["1.2.3.4:5"]
    with pytest.raises(TypeError):
        t.credential_data = "abc"
    with pytest.raises(TypeError):
        VorelTicket(b"00")
    with pytest.raises(TypeError):
        VorelTicket(EID, direct_addrs="1.2.3.4:5")


def test_minimal_ticket_and_relay_layout():
    assert VorelTicket(EID).encode() == bytes(range(32)) + b"\x10\x00"
    relay = VorelTicket(EID, relay_addr="1.2.3.4:443").encode()
    assert relay[32:] == bytes.fromhex("14010203" "0401bb" "00")


def test_round_trips_and_normalises():
    t = VorelTicket(EID.upper(), "[2001:DB8::1]:7", ["1.1.1.1:1", "[::1]:2", "2.2.2.2:3"], "enrollment", None)
    data = t.encode()
    assert data[51:53] == b"\x30\x10"  # after the 18-byte IPv6 relay: count 3, types v4 v6 v4
    back = VorelTicket.decode(data)
    assert back.endpoint_id == EID
    assert back.relay_addr == "[2001:db8::1]:7"
    assert back.direct_addrs == ["1.1.1.1:1", "[::1]:2", "2.2.2.2:3"]
    assert (back.credential_type, back.credential_data) == ("enrollment", b"")
    text = t.to_string()
    assert text.startswith("vorel1")
    assert VorelTicket.from_string(text).encode() == data


def test_open_credential_drops_its_data():
    t = VorelTicket(EID, credential_type="open", credential_data=b"xyz")
    assert t.encode().endswith(b"\x00\x00\x00")
    back = VorelTicket.decode(t.encode())
    assert (back.credential_type, back.credential_data) == ("open", None)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"endpoint_id": "abc"}, "bad endpoint_id hex: Odd number of digits"),
        ({"endpoint_id": "zz"}, "bad endpoint_id hex: Invalid character 'z' at position 0"),
        ({"endpoint_id": "00"}, "endpoint_id must be 32 bytes (64 hex chars)"),
        ({"relay_addr": "localhost:1"}, "bad relay addr: invalid socket address syntax"),
        ({"direct_addrs": ["1.2.3.4:1", "nope"]}, "bad direct addr 'nope': invalid socket address syntax"),
        ({"direct_addrs": ["1.2.3.4:1"] * 16}, "too many direct addresses (max 15)"),
        ({"credential_type": "registry_read"}, "registry_read credential requires 32 bytes (namespace_id)"),
        ({"credential_type": "registry_read", "credential_data": bytes(31)},
         "registry_read credential_data must be exactly 32 bytes"),
        ({"credential_type": "Open"}, "unknown credential_type 'Open'"),
        ({"credential_type": "enrollment", "credential_data": bytes(221)}, "credential payload too large (221 > 220)"),
    ],
)
def test_encode_failures(kwargs, message):
    args = {"endpoint_id": EID, **kwargs}
    t = VorelTicket(**args)
    for method in (t.encode, t.to_string):
        with pytest.raises(ValueError) as info:
            method()
        assert str(info.value) == message
    assert t.endpoint_id == args["endpoint_id"]


@pytest.mark.parametrize(
    "data, message",
    [
        (bytes(33), "ticket too short"),
        (bytes(257), "ticket too large (257 > 256 bytes)"),
        (bytes(32) + b"\x20\x00", "unsupported ticket version 2"),
        (bytes(32) + b"\x1c\x00", "reserved relay type 3"),
        (bytes(32) + b"\x10\x00\x07", "truncated credential TLV header"),
        (bytes(32) + b"\x10\x00\x07\x00\x00", "unknown credential type 0x07"),
        (bytes(32) + b"\x10\x00\x00\x00\x00\xaa\xbb", "trailing bytes after ticket (2 extra)"),
    ],
)
def test_decode_failures(data, message):
    with pytest.raises(ValueError) as info:
        VorelTicket.decode(data)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "text, message",
    [
        ("VOREL1abc", "ticket must start with 'vorel1'"),
        ("vorel", "ticket must start with 'vorel1'"),
        ("vorel10", "invalid base58: provided string contained invalid character '0' at byte 0"),
        ("vorel1é", "invalid base58: provided string contained non-ascii character starting at byte 0"),
        ("vorel1", "ticket too short"),
        # Refused before decoding, which would take minutes at this length.
        ("vorel1" + "2" * 1_000_000, "ticket too large (1000000 base58 characters > 350)"),
    ],
)
def test_from_string_failures(text, message):
    with pytest.raises(ValueError) as info:
        VorelTicket.from_string(text)
    assert str(info.value) == message


def test_decode_wants_bytes():
    with pytest.raises(TypeError):
        VorelTicket.decode(bytearray(34))


def test_text_of_a_zero_identity_starts_with_ones():
    assert VorelTicket("00" * 32).to_string().startswith("vorel1" + "1" * 32)


def test_repr():
    t = VorelTicket("0123abcd" + "0" * 56, None, ["1.1.1.1:1", "2.2.2.2:2"], "open")
    assert repr(t) == "VorelTicket(endpoint_id='0123abcd...', relay=None, direct=2, cred=Some(\"open\"))"
    short = VorelTicket("ab", "1.2.3.4:5")
    assert repr(short) == "VorelTicket(endpoint_id='ab...', relay=Some(\"1.2.3.4:5\"), direct=0, cred=None)"

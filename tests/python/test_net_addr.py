"""NodeAddr: attributes and the dict, byte and debug forms."""

import pytest

from vorel import _vorel


def test_attributes_and_defaults():
    addr = _vorel.NodeAddr("abc")
    assert (addr.endpoint_id, addr.relay_url, addr.direct_addresses) == ("abc", None, [])
    addr = _vorel.NodeAddr("abc", "https://relay.example", ["1.2.3.4:5"])
    assert addr.direct_addresses == ["1.2.3.4:5"]
    addr.direct_addresses.append("x")  # a new list each time
    assert addr.direct_addresses == ["1.2.3.4:5"]
    with pytest.raises(AttributeError):
        addr.endpoint_id = "other"


@pytest.mark.parametrize("args", [(1,), ("a", 2), ("a", None, "1.2.3.4:5"), ("a", None, [1])])
def test_construction_refuses_wrong_types(args):
    with pytest.raises(TypeError):
        _vorel.NodeAddr(*args)


def test_dict_form_round_trips_in_key_order():
    addr = _vorel.NodeAddr("abc", "https://r.example", ["1.2.3.4:5", "[::1]:6"])
    data = addr.to_dict()
    assert list(data) == ["endpoint_id", "relay_url", "direct_addresses"]
    assert data == {"endpoint_id": "abc", "relay_url": "https://r.example",
                    "direct_addresses": ["1.2.3.4:5", "[::1]:6"]}
    back = _vorel.NodeAddr.from_dict({**data, "ignored": 1})
    assert back.to_dict() == data
    assert _vorel.NodeAddr.from_dict({"endpoint_id": "x", "relay_url": None}).to_dict() == {
        "endpoint_id": "x", "relay_url": None, "direct_addresses": []}


@pytest.mark.parametrize(
    "data, exc",
    [
        ([], TypeError),
        ({"endpoint_id": 1}, TypeError),
        ({"endpoint_id": "x", "relay_url": 1}, TypeError),
        ({"endpoint_id": "x", "direct_addresses": "1.2.3.4:5"}, TypeError),
    ],
)
def test_from_dict_refusals(data, exc):
    with pytest.raises(exc):
        _vorel.NodeAddr.from_dict(data)


def test_from_dict_without_id_is_a_mesh_error():
    with pytest.raises(_vorel.MeshError) as err:
        _vorel.NodeAddr.from_dict({})
    assert str(err.value) == "missing endpoint_id"


@pytest.mark.parametrize(
    "addr, form",
    [
        (("x",), b"x\n\n"),
        (("id", "http://r", ["1.2.3.4:5", "[::1]:6"]), b"id\nhttp://r\n1.2.3.4:5\n[::1]:6"),
        (("", None, ["1.2.3.4:5"]), b"\n\n1.2.3.4:5"),
    ],
)
def test_byte_form_round_trips(addr, form):
    node = _vorel.NodeAddr(*addr)
    assert node.to_bytes() == form
    assert _vorel.NodeAddr.from_bytes(form).to_dict() == node.to_dict()


@pytest.mark.parametrize(
    "form, expected",
    [
        (b"id\n\n\n1.2.3.4:5\n", ("id", None, ["1.2.3.4:5"])),
        (b"", ("", None, [])),
        (b"id", ("id", None, [])),
        (b"id\nhttp://r", ("id", "http://r", [])),
    ],
)
def test_byte_form_parsing(form, expected):
    addr = _vorel.NodeAddr.from_bytes(form)
    assert (addr.endpoint_id, addr.relay_url, addr.direct_addresses) == expected


def test_invalid_utf8_is_a_mesh_error():
    with pytest.raises(_vorel.MeshError):
        _vorel.NodeAddr.from_bytes(b"id\xff\n\n")
    with pytest.raises(TypeError):
        _vorel.NodeAddr.from_bytes("id\n\n")


def test_repr_is_the_debug_form():
    addr = _vorel.NodeAddr("ab", "http://r", ["1.2.3.4:5"])
    assert repr(addr) == ('CoreNodeAddr { endpoint_id: "ab", relay_url: Some("http://r"), '
                          'direct_addresses: ["1.2.3.4:5"] }')

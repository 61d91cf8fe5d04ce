"""The contract submodule: identity, canonical-bytes bridges, signing bytes, canonical JSON."""

import hashlib
import json

import pytest

from vorel._vorel import contract

EMPTY_BLAKE3 = bytes.fromhex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262")


def method(name, **extra):
    base = {
        "name": name,
        "pattern": "unary",
        "request_type": "AB",
        "response_type": "cd",
        "idempotent": False,
        "default_timeout": 30,
    }
    base.update(extra)
    return base


def service(**extra):
    base = {"name": "Echo", "version": 1, "methods": [method("b"), method("a")]}
    base.update(extra)
    return json.dumps(base)


def test_functions_are_in_registration_order():
    names = [n for n in vars(contract) if not n.startswith("_")]
    assert names == [
        "compute_contract_id_from_json",
        "canonical_bytes_from_json",
        "canonical_bytes_to_json",
        "compute_type_hash",
        "encode_frame",
        "decode_frame",
        "canonical_signing_bytes_from_json",
        "canonical_json",
    ]


def test_identity_is_the_hash_of_the_checked_bytes():
    contract_id = contract.compute_contract_id_from_json(service())
    assert len(contract_id) == 64 and contract_id == contract_id.lower()
    data = contract.canonical_bytes_from_json("ServiceContract", service())
    assert contract_id == contract.compute_type_hash(data).hex()


def test_identity_ignores_method_order_and_hex_case_but_not_mode_order():
    base = contract.compute_contract_id_from_json(service())
    swapped = json.dumps({"name": "Echo", "version": 1, "methods": [method("a"), method("b", request_type="ab")]})
    assert contract.compute_contract_id_from_json(swapped) == base
    modes = contract.compute_contract_id_from_json(service(serialization_modes=["a", "b"]))
    assert contract.compute_contract_id_from_json(service(serialization_modes=["b", "a"])) != modes


def test_round_trip_through_bytes_is_a_fixed_point():
    text = service(serialization_modes=["native"], producer_language="go", scoped="stream")
    data = contract.canonical_bytes_from_json("ServiceContract", text)
    normalised = contract.canonical_bytes_to_json("ServiceContract", data)
    assert json.loads(normalised)["scoped"] == "session"
    assert [m["name"] for m in json.loads(normalised)["methods"]] == ["a", "b"]
    assert contract.canonical_bytes_from_json("ServiceContract", normalised) == data
    assert contract.canonical_bytes_to_json("ServiceContract", data) == normalised


def test_method_without_requires():
    data = contract.canonical_bytes_from_json("MethodDef", json.dumps(method("m")))
    assert data.endswith(b"\xfd")
    text = contract.canonical_bytes_to_json("MethodDef", data)
    assert text.endswith('"default_timeout":30.0,"requires":null}')


def test_type_hash_of_empty_input():
    assert contract.compute_type_hash(b"") == EMPTY_BLAKE3


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: contract.canonical_bytes_from_json("typedef", "{"), "unknown type: typedef"),
        (lambda: contract.canonical_bytes_to_json("TypeDef", b"\x00\x02\x02\x00\x0c\x00\x0c\x00\x0c\x00"),
         "canonical: 1 trailing bytes after decode (pos=9, len=10)"),
        (lambda: contract.compute_contract_id_from_json(service(serialization_modes=["native"])),
         "ServiceContract declares 'native' in serialization_modes but producer_language is empty; "
         "must be one of python|typescript|java|csharp|go (§11.3.2.3)"),
        (lambda: contract.compute_contract_id_from_json('{"version": 1}'),
         'missing key "name" at line 1, column 14'),
    ],
)
def test_failures_raise_value_error_with_the_exact_text(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_argument_types():
    with pytest.raises(TypeError, match="json_str"):
        contract.compute_contract_id_from_json(b"{}")
    with pytest.raises(TypeError, match="data"):
        contract.canonical_bytes_to_json("TypeDef", bytearray(b"\x00"))
    with pytest.raises(TypeError, match="type_name"):
        contract.canonical_bytes_from_json(1, "{}")
    assert contract.compute_type_hash(data=b"") == EMPTY_BLAKE3


KEY = "ab" * 32


def test_signing_bytes_of_both_credential_kinds():
    producer = {"kind": "producer", "endpoint_id": "abc", "root_pubkey": KEY, "expires_at": 1, "attributes": {}}
    expected = b"abc" + bytes.fromhex(KEY) + (1).to_bytes(8, "big") + b"{}"
    assert contract.canonical_signing_bytes_from_json(json.dumps(producer)) == expected
    consumer = {"kind": "consumer", "credential_type": "ott", "root_pubkey": KEY, "expires_at": 1, "attributes": {}}
    expected = b"\x01\x00" + bytes.fromhex(KEY) + (1).to_bytes(8, "big") + b"{}\x00"
    assert contract.canonical_signing_bytes_from_json(json.dumps(consumer)) == expected


def test_signing_bytes_errors():
    consumer = {"kind": "consumer", "credential_type": "Policy", "root_pubkey": KEY, "expires_at": 1,
                "attributes": {}, "nonce": "00" * 32}
    with pytest.raises(ValueError, match="^unknown credential_type: Policy$"):
        contract.canonical_signing_bytes_from_json(json.dumps(consumer))
    with pytest.raises(ValueError, match="^failed to parse credential JSON: "):
        contract.canonical_signing_bytes_from_json('{"kind": "admin"}')


def test_canonical_json():
    assert contract.canonical_json('{"b":"2","a":"1"}') == b'{"a":"1","b":"2"}'
    assert contract.canonical_json("{ }") == b"{}"
    assert contract.canonical_json(json.dumps({"a": "", "B": "", "aa": ""})) == b'{"B":"","a":"","aa":""}'
    assert contract.canonical_json(json.dumps({"k": "\n\t\x01 a/b é"})) == '{"k":"\\n\\t\\u0001 a/b é"}'.encode()
    for bad in ['{"a":1}', '["a"]', "{"]:
        with pytest.raises(ValueError):
            contract.canonical_json(bad)

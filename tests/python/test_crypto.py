"""Ed25519, BLAKE3, HPKE envelopes and namespace capabilities from Python."""

import pytest

from vorel import _vorel as v

SUITE = "HPKE-Base-X25519-HKDF-SHA256-ChaCha20Poly1305"


def test_blake3_forms_agree():
    assert v.blake3_hex(b"") == v.blake3_digest(b"").hex() == v.contract.compute_type_hash(b"").hex()
    assert v.blake3_hex(b"") == "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
    with pytest.raises(TypeError, match="data"):
        v.blake3_hex("text")


def test_ed25519_sign_and_verify():
    secret, public = v.ed25519_generate_keypair()
    assert len(secret) == len(public) == 32
    assert v.ed25519_public_from_secret(secret) == public
    signature = v.ed25519_sign(secret, b"message")
    assert len(signature) == 64 and v.ed25519_sign(secret, b"message") == signature
    assert v.ed25519_verify(public, b"message", signature)
    assert not v.ed25519_verify(public, b"messagf", signature)
    assert not v.ed25519_verify(public, b"message", bytes([signature[0] ^ 1]) + signature[1:])
    assert not v.ed25519_verify(public, b"message", signature[:63])
    assert not v.ed25519_verify(public[:31], b"message", signature)
    assert not v.ed25519_verify(b"\x02" + bytes(31), b"message", signature)


@pytest.mark.parametrize("call", [
    lambda: v.ed25519_sign(bytes(64), b"m"),
    lambda: v.ed25519_public_from_secret(bytes(31)),
])
def test_ed25519_secret_length(call):
    with pytest.raises(ValueError, match="^secret key must be 32 bytes$"):
        call()


def test_hpke_round_trip_and_failures():
    private, public = v.hpke_generate_keypair()
    assert v.hpke_public_key_from_private(private) == public
    sealed = v.hpke_seal(public, b"ad", b"hello")
    assert isinstance(sealed, v.HpkeEnvelope)
    assert v.hpke_open(private, b"ad", sealed) == b"hello"
    with pytest.raises(ValueError, match="^HPKE open failed: "):
        v.hpke_open(private, b"other", sealed)
    flipped = v.HpkeEnvelope(sealed.encapped_key, bytes([sealed.ciphertext[0] ^ 1]) + sealed.ciphertext[1:])
    with pytest.raises(ValueError, match="^HPKE open failed: "):
        v.hpke_open(private, b"ad", flipped)
    again = v.hpke_seal(public, b"ad", b"hello")
    assert again.encapped_key != sealed.encapped_key and again.ciphertext != sealed.ciphertext
    empty = v.hpke_seal(public, b"", b"")
    assert len(empty.ciphertext) == 16 and v.hpke_open(private, b"", empty) == b""
    with pytest.raises(ValueError, match="^invalid HPKE public key: "):
        v.hpke_seal(public[:31], b"", b"")
    with pytest.raises(ValueError, match="^invalid HPKE private key: "):
        v.hpke_public_key_from_private(bytes(31))
    with pytest.raises(TypeError, match="envelope"):
        v.hpke_open(private, b"", b"not an envelope")


def test_envelope_class():
    assert v.hpke_envelope_alg() == SUITE
    e = v.HpkeEnvelope(list(range(32)), bytes(21))
    assert e.alg == SUITE and e.encapped_key == bytes(range(32)) and e.ciphertext == bytes(21)
    assert repr(e) == f'HpkeEnvelope(alg="{SUITE}", encapped_key_len=32, ciphertext_len=21)'
    data = e.encode_fory()
    assert data == e.encode_canonical()
    for decode in (v.HpkeEnvelope.decode_fory, v.HpkeEnvelope.decode_canonical):
        back = decode(data)
        assert (back.encapped_key, back.ciphertext) == (e.encapped_key, e.ciphertext)
    with pytest.raises(ValueError, match="^HPKE encapped key must be 32 bytes$"):
        v.HpkeEnvelope(bytes(31), bytes(16))
    with pytest.raises(ValueError, match="^HPKE ciphertext must include a 16-byte authentication tag$"):
        v.HpkeEnvelope(bytes(32), bytes(15))
    with pytest.raises(TypeError):
        v.HpkeEnvelope("x" * 32, bytes(16))
    wrong_alg = data.replace(SUITE.encode(), SUITE[:-1].encode() + b"6")
    with pytest.raises(ValueError) as info:
        v.HpkeEnvelope.decode_fory(wrong_alg)
    assert str(info.value) == f"HPKE envelope alg must be {SUITE}, got {SUITE[:-1]}6"
    with pytest.raises(ValueError, match="^HPKE envelope Fory decode failed: "):
        v.HpkeEnvelope.decode_fory(data[:-1])


def test_namespace_capabilities():
    secret = bytes(range(32))
    namespace_id = v.namespace_secret_id(secret)
    write = v.NamespaceCapability.write(secret)
    read = v.NamespaceCapability.read(list(namespace_id))
    assert write.namespace_id() == namespace_id and read.namespace_id() == namespace_id
    assert (write.kind, write.can_write, write.namespace_secret(), write.material()) == ("write", True, secret, secret)
    assert (read.kind, read.can_write, read.namespace_secret()) == ("read", False, None)
    assert repr(write) == "NamespaceCapability.write(<redacted>)"
    assert repr(read) == "NamespaceCapability.read(<redacted>)"
    for capability in (read, write):
        data = capability.encode_fory()
        assert data == capability.encode_canonical() and len(data) == 80
        for decode in (v.NamespaceCapability.decode_fory, v.NamespaceCapability.decode_canonical):
            back = decode(data)
            assert (back.kind, back.material()) == (capability.kind, capability.material())
    with pytest.raises(TypeError):
        v.NamespaceCapability()


@pytest.mark.parametrize("call, message", [
    (lambda: v.NamespaceCapability.read(bytes(31)), "namespace id must be 32 bytes"),
    (lambda: v.NamespaceCapability.write(bytes(33)), "namespace secret must be 32 bytes"),
    (lambda: v.namespace_secret_id(b""), "namespace secret must be 32 bytes"),
])
def test_namespace_length_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_capability_record_checks():
    data = bytearray(v.NamespaceCapability.write(bytes(32)).encode_fory())
    kind_at = 46
    data[kind_at] = 4  # zigzag 2
    with pytest.raises(ValueError) as info:
        v.NamespaceCapability.decode_fory(bytes(data))
    assert str(info.value) == "namespace capability kind must be 0(read) or 1(write), got 2"
    data[kind_at - 1] = 4  # version 2
    with pytest.raises(ValueError) as info:
        v.NamespaceCapability.decode_fory(bytes(data))
    assert str(info.value) == "namespace capability version must be 1, got 2"


def test_module_function_order():
    names = [n for n in vars(v) if n in {
        "VorelTicket", "NamespaceCapability", "HpkeEnvelope", "blake3_hex", "blake3_digest",
        "ed25519_generate_keypair", "ed25519_public_from_secret", "ed25519_sign", "ed25519_verify",
        "namespace_secret_id", "hpke_envelope_alg", "hpke_generate_keypair",
        "hpke_public_key_from_private", "hpke_seal", "hpke_open"}]
    assert names == [
        "VorelTicket", "NamespaceCapability", "HpkeEnvelope", "blake3_hex", "blake3_digest",
        "ed25519_generate_keypair", "ed25519_public_from_secret", "ed25519_sign", "ed25519_verify",
        "namespace_secret_id", "hpke_envelope_alg", "hpke_generate_keypair",
        "hpke_public_key_from_private", "hpke_seal", "hpke_open"]

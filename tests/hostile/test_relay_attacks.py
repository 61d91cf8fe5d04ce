"""Hostile clients against a `vorel-relay` process, each speaking the relay protocol by hand.

Every attack runs while an honest pair of clients exchanges datagrams through the same relay;
after it the pair must go on exchanging them, the relay must have counted what it refused, and
its peak resident size (VmHWM, so a spike freed again still counts) must have grown by no
more than the attack's budget.
"""

import os
import socket
import ssl
import struct
import threading
import typing

import pytest

from relay_client import (
    MAX_FRAME_PAYLOAD, PEER_GONE, SEND_PACKET, UPGRADE, HonestPair, RelayClient, RelayProcess,
    frame, keypair, signed_record,
)

KiB, MiB = 1 << 10, 1 << 20
HANDSHAKE_MS = 1500
RATE = 8 * MiB
QUEUE = 256 * KiB
RELAY_ARGS = ("--handshake-timeout-ms", str(HANDSHAKE_MS), "--rate-limit-bytes-per-sec",
              str(RATE), "--client-queue-bytes", str(QUEUE))


# ---- attacks: each returns {metric: the least it must have reached} ----

def no_proof(relay, count=50):
    """Upgraded connections that send a datagram instead of proving their id."""
    for _ in range(count):
        client = RelayClient(relay.port)
        client.upgrade()
        client.send_packet(os.urandom(32), b"unproven")
        assert "expected ClientAuth" in client.expect_closed()
        client.close()
    return {"vorel_relay_handshake_failures_total": count}


def wrong_signature(relay, count=50):
    """Proofs signed with a key other than the one claimed."""
    for _ in range(count):
        client = RelayClient(relay.port)
        client.upgrade()
        client.send_auth(secret=keypair()[0])
        assert "signature does not verify" in client.expect_closed()
        client.close()
    return {"vorel_relay_handshake_failures_total": count}


def replayed_challenge(relay, count=25):
    """A valid proof captured on one connection, replayed on another."""
    for _ in range(count):
        honest, thief = RelayClient(relay.port), RelayClient(relay.port)
        honest_challenge = honest.upgrade()
        thief.upgrade()
        thief.send_auth(challenge=honest_challenge, secret=honest.secret, peer_id=honest.id)
        assert "signature does not verify" in thief.expect_closed()
        honest.close()
        thief.close()
    return {"vorel_relay_handshake_failures_total": count}


def flood_one_id(relay, total=48 * MiB):
    """Datagrams to one id as fast as TCP takes them, six times the per-client rate limit;
    the receiver reads all it gets."""
    attacker, victim = RelayClient(relay.port), RelayClient(relay.port)
    attacker.handshake()
    victim.handshake()
    done = threading.Event()

    def drain():
        victim.sock.settimeout(0.2)
        while not done.is_set():
            try:
                victim.sock.recv(1 << 16)
            except socket.timeout:
                pass

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    burst = frame(SEND_PACKET, victim.id + b"f" * 1200) * 64
    for _ in range(total // len(burst)):
        attacker.send(burst)
    relay.wait_for_metric('vorel_relay_datagrams_dropped_total{cause="rate_limited"}', 1)
    done.set()
    reader.join(timeout=5)
    attacker.close()
    victim.close()
    return {'vorel_relay_datagrams_dropped_total{cause="rate_limited"}': 1}


def slow_reader(relay, total=16 * MiB):
    """A receiver with a tiny kernel buffer that never reads, sent to within the rate limit:
    its queue fills and the rest is dropped."""
    sender = RelayClient(relay.port)
    victim = RelayClient(relay.port, rcvbuf=4096)
    sender.handshake()
    victim.handshake()
    burst = frame(SEND_PACKET, victim.id + b"s" * 1000) * 100
    pace = threading.Event()
    for _ in range(total // len(burst)):
        sender.send(burst)
        pace.wait(len(burst) / (RATE * 0.8))  # stay under the rate limit
    relay.wait_for_metric('vorel_relay_datagrams_dropped_total{cause="queue_full"}', 1)
    sender.close()
    victim.close()
    return {'vorel_relay_datagrams_dropped_total{cause="queue_full"}': 1}


def thousands_of_ids(relay, count=20_000):
    """Datagrams to that many ids no one holds, never reading the PeerGone notices."""
    attacker = RelayClient(relay.port, rcvbuf=4096)
    attacker.handshake()
    batch = b"".join(frame(SEND_PACKET, os.urandom(32) + b"?") for _ in range(count))
    attacker.send(batch)
    relay.wait_for_metric('vorel_relay_datagrams_dropped_total{cause="no_destination"}', count)
    attacker.close()
    return {'vorel_relay_datagrams_dropped_total{cause="no_destination"}': count}


def never_finish(relay, count=300):
    """`count` connections that never send a request, and `count` that upgrade and never
    prove their id; the relay closes all of them after its handshake time-out."""
    silent = [socket.create_connection(("127.0.0.1", relay.port), timeout=10)
              for _ in range(count)]
    unproven = []
    for _ in range(count):
        client = RelayClient(relay.port, timeout=10)
        client.upgrade()
        unproven.append(client)
    for sock in silent:
        assert sock.recv(1) == b""  # closed by the relay, within the socket's time-out
        sock.close()
    for client in unproven:
        assert "handshake timed out" in client.expect_closed()
        client.close()
    return {'vorel_relay_http_requests_total{outcome="timeout"}': count,
            "vorel_relay_handshake_timeouts_total": count}


def oversized_frames(relay, each=12):
    """Frame headers announcing more than a frame may hold, before and after the handshake."""
    count = 0
    for announced in (MAX_FRAME_PAYLOAD + 1, 0xFFFFFFFF):
        for proven in (False, True):
            for _ in range(each):
                client = RelayClient(relay.port)
                if proven:
                    client.handshake()
                else:
                    client.upgrade()
                client.send(struct.pack(">BI", SEND_PACKET, announced) + b"x" * 1000)
                count += 1
                assert "exceeds the limit" in client.expect_closed()
                client.close()
    return {'vorel_relay_clients_closed_total{cause="malformed_frame"}': count}


def forged_and_expired_records(relay, count=500):
    """Records of someone else's id, forged, expired, too long-lived and malformed, published
    over and over; the honest record stays what a lookup finds."""
    owner, attacker = RelayClient(relay.port), RelayClient(relay.port)
    owner.handshake()
    attacker.handshake()
    genuine = signed_record(owner.secret)
    assert owner.publish(genuine) == (0, "")
    attempts = [
        (signed_record(attacker.secret, peer_id=owner.id), "signature"),
        (signed_record(owner.secret, timestamp_us=1 << 62), "not of the publishing client"),
        (signed_record(attacker.secret, lifetime_us=-1), "expired"),
        (signed_record(attacker.secret, lifetime_us=25 * 3600 * 10**6), "24 h"),
        (os.urandom(300), "invalid record"),
        (b"\0" * 2000, "invalid record"),
    ]
    for i in range(count):
        record, reason = attempts[i % len(attempts)]
        status, text = attacker.publish(record)
        assert status == 1 and reason in text, text
    assert attacker.lookup(owner.id) == genuine
    owner.close()
    attacker.close()
    return {'vorel_relay_publishes_refused_total{cause="other"}': count}


class Case(typing.NamedTuple):
    attack: typing.Callable
    budget: int  # the most the relay's peak resident size may grow, in bytes


CASES = [
    # Measured growth is well under 1 MiB for all but the held connections; the budgets leave
    # room for the allocator and still catch a buffer sized from what a peer announced or a
    # queue without its bound.
    pytest.param(Case(no_proof, 4 * MiB), id="no-proof"),
    pytest.param(Case(wrong_signature, 4 * MiB), id="wrong-signature"),
    pytest.param(Case(replayed_challenge, 4 * MiB), id="replayed-challenge"),
    # 48 MiB sent, 16 MiB to a reader that never reads, 20k notices never read: each held to
    # one receiver's queue (256 KiB) and a few read buffers.
    pytest.param(Case(flood_one_id, 8 * MiB), id="flood-one-id"),
    pytest.param(Case(slow_reader, 8 * MiB), id="slow-reader"),
    pytest.param(Case(thousands_of_ids, 8 * MiB), id="thousands-of-ids"),
    # 600 connections held at once: about 14 KiB each when measured (a read buffer and a
    # little state); twice that is the budget.
    pytest.param(Case(never_finish, 600 * 28 * KiB), id="never-finish-the-handshake"),
    pytest.param(Case(oversized_frames, 4 * MiB), id="oversized-frames"),
    pytest.param(Case(forged_and_expired_records, 4 * MiB), id="forged-and-expired-records"),
]


@pytest.fixture
def relay():
    relay = RelayProcess(*RELAY_ARGS)
    yield relay
    assert relay.stop() == 0, "vorel-relay did not exit cleanly on SIGTERM"


@pytest.mark.parametrize("case", CASES)
def test_an_attack_is_refused_and_spares_the_honest_pair(relay, case):
    honest = HonestPair(relay.port)
    try:
        honest.wait_for(20)
        baseline = relay.status_kib("VmHWM") * KiB
        expected = case.attack(relay)
        honest.wait_for(50)
        metrics = relay.metrics()
        for name, least in expected.items():
            assert metrics.get(name, 0) >= least, (name, metrics.get(name))
        growth = relay.status_kib("VmHWM") * KiB - baseline
        assert growth <= case.budget, f"peak resident size grew by {growth / MiB:.1f} MiB"
    finally:
        honest.stop()


# ---- the rest of the surface a stranger can reach ----

def http_exchange(port, request):
    """Sends raw bytes and returns everything the relay sends back before it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(request)
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        return received


@pytest.mark.parametrize("request_bytes, status", [
    (b"GET /vorel-relay/probe HTTP/1.1\r\nHost: x\r\n\r\n", b"204"),
    (b"get /vorel-relay/probe HTTP/1.1\r\n\r\n", b"404"),
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"404"),
    (b"GET /vorel-relay HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
    (b"GET /vorel-relay HTTP/1.1\r\nupgrade: other/2\r\n\r\n", b"400"),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", b"400"),
    # Exactly the most a head may take, without its end.
    (b"GET /" + b"a" * (8192 - 5), b"400"),
], ids=["probe", "method-case", "unknown-path", "no-upgrade", "other-upgrade", "tls-to-plain",
        "huge-head"])
def test_http_requests_other_than_the_upgrade_are_answered_and_closed(relay, request_bytes,
                                                                      status):
    response = http_exchange(relay.port, request_bytes)
    assert response.split(b" ")[1] == status, response[:200]


def test_upgrade_header_matches_in_any_case(relay):
    client = RelayClient(relay.port)
    client.send(b"GET /vorel-relay HTTP/1.1\r\nhOsT: x\r\nUPGRADE: Vorel-Relay/1\r\n\r\n")
    while b"\r\n\r\n" not in client.buffer:
        client._fill()
    assert client.buffer.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    client.close()


def test_clients_past_the_maximum_are_refused_with_503():
    relay = RelayProcess("--max-clients", "3")
    try:
        held = [RelayClient(relay.port) for _ in range(3)]
        for client in held:
            client.handshake()
        response = http_exchange(relay.port, UPGRADE)
        assert response.startswith(b"HTTP/1.1 503"), response
        assert b"capacity" in response
        assert relay.metrics()["vorel_relay_connections_refused_total"] == 1
    finally:
        assert relay.stop() == 0


def test_a_newer_connection_of_an_id_replaces_the_older(relay):
    secret = keypair()[0]
    older, newer, sender = (RelayClient(relay.port, secret=secret),
                            RelayClient(relay.port, secret=secret), RelayClient(relay.port))
    older.handshake()
    newer.handshake()
    sender.handshake()
    assert older.expect_closed() == "replaced by a newer connection"
    sender.send_packet(newer.id, b"to the newest")
    assert newer.next_packet() == (sender.id, b"to the newest")


def test_a_datagram_to_an_absent_id_is_answered_peer_gone(relay):
    client = RelayClient(relay.port)
    client.handshake()
    absent = os.urandom(32)
    client.send_packet(absent, b"anyone?")
    assert client.next_of(PEER_GONE) == absent


def stun_request(transaction):
    return struct.pack(">HHI", 0x0001, 0, 0x2112A442) + transaction


def test_the_probe_port_reflects_the_observed_address_and_ignores_the_rest(relay):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(5)
    udp.bind(("127.0.0.1", 0))
    transaction = os.urandom(12)
    udp.sendto(b"not stun at all", ("127.0.0.1", relay.port))
    udp.sendto(stun_request(os.urandom(12))[:-1], ("127.0.0.1", relay.port))  # truncated
    udp.sendto(stun_request(transaction), ("127.0.0.1", relay.port))
    response, _ = udp.recvfrom(2048)
    kind, length, cookie = struct.unpack(">HHI", response[:8])
    assert (kind, cookie, response[8:20]) == (0x0101, 0x2112A442, transaction)
    attribute, size, family, xport = struct.unpack(">HHxBH", response[20:28])
    assert (attribute, size, family) == (0x0020, 8, 1)
    address = bytes(a ^ b for a, b in zip(response[28:32], struct.pack(">I", 0x2112A442)))
    assert (socket.inet_ntoa(address), xport ^ 0x2112) == udp.getsockname()
    assert relay.metrics()["vorel_relay_stun_dropped_total"] == 2
    udp.close()


def test_metrics_listener_serves_only_metrics(relay):
    response = http_exchange(relay.metrics_port, b"GET /metrics HTTP/1.1\r\n\r\n")
    assert response.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"# TYPE vorel_relay_clients_connected gauge" in response
    assert http_exchange(relay.metrics_port, b"GET /other HTTP/1.1\r\n\r\n").startswith(
        b"HTTP/1.1 404")


def make_certificate(directory):
    x509 = pytest.importorskip("cryptography.x509")
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    import datetime
    import ipaddress
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "relay.test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name)
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([
            x509.DNSName("relay.test"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256()))
    cert_file, key_file = directory / "relay.crt", directory / "relay.key"
    cert_file.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_file, key_file


def test_tls_relay_carries_the_same_protocol(tmp_path):
    cert_file, key_file = make_certificate(tmp_path)
    relay = RelayProcess(tls=(cert_file, key_file))
    try:
        context = ssl.create_default_context(cafile=str(cert_file))
        a = RelayClient(relay.port, tls=context, server_hostname="relay.test")
        b = RelayClient(relay.port, tls=context, server_hostname="relay.test")
        a.handshake()
        b.handshake()
        a.send_packet(b.id, b"over tls")
        assert b.next_packet() == (a.id, b"over tls")
        # A plain-text client gets nowhere, nor does one that checks for another name.
        assert b"HTTP/1.1 101" not in http_exchange(relay.port, UPGRADE)
        with pytest.raises(ssl.SSLError):
            context.wrap_socket(socket.create_connection(("127.0.0.1", relay.port), timeout=5),
                                server_hostname="elsewhere.test")
    finally:
        assert relay.stop() == 0

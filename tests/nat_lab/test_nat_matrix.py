"""Every pair of NAT kinds: a node dials another by id alone, through the lab's relay, and a
stream echoes through the connection intact. A server that takes datagrams from anyone (a
public host, or one behind a full-cone NAT that its net report made known) is reached
directly at once; elsewhere the connection starts on the relay and moves to a direct path
wherever the two ends' probes can meet. The matrix of the paths taken, with the time from the
dial to the direct path, is printed."""

import itertools
import os
import subprocess
import sys
import time
import types

import pytest

from lab import KINDS, RELAY_ADDR, run, unavailable
from relay_support import REPO, Lines, relay_binary

NODE = os.path.join(os.path.dirname(__file__), "lab_node.py")
ECHO_SIZE = 256 * 1024
DIRECT_WAIT = 5.0  # seconds a dial waits for its direct path
MATRIX = {}  # (server kind, dialler kind) -> (path, seconds from the dial to the direct path)


def node_env(relay_urls):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "build" / "python"), str(REPO / "tests" / "python"), os.path.dirname(NODE)])
    env["VOREL_RELAY_URLS"] = ",".join(relay_urls)
    return env


@pytest.fixture(scope="module")
def world(lab):
    """Two relays, a serving node behind each kind and a dialling host behind another of each.
    With two relays to probe, a node learns whether its NAT maps every destination alike."""
    processes = []

    def start(command, env=None):
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True, bufsize=1)
        processes.append(process)
        return Lines(process)

    try:
        ports = [start(lab.relay_command(relay_binary(), 0)).after("listening on ", 10.0)
                 .rsplit(":", 1)[1] for _ in range(2)]
        port = ports[0]
        env = node_env([f"http://{RELAY_ADDR}:{p}" for p in ports])
        world = types.SimpleNamespace(servers={}, server_hosts={}, diallers={}, env=env)
        for kind in KINDS:
            host = lab.add_host(kind)
            lines = start(host.command(sys.executable, "-u", NODE, "serve"), env)
            world.servers[kind] = lines.after("id ", 30.0)
            world.server_hosts[kind] = host
            world.diallers[kind] = lab.add_host(kind)
        lan = lab.add_home("port-restricted", 2)
        world.lan_server = start(lan[0].command(sys.executable, "-u", NODE, "serve"), env).after(
            "id ", 30.0)
        world.lan_host = lan[1]
        if not unavailable(("miniupnpd",)):
            # Behind symmetric NATs whose routers map ports on request: by PCP (which our nodes
            # ask first), by NAT-PMP alone, or by UPnP IGD alone.
            world.mapped_hosts = {protocol: lab.add_host("symmetric")
                                  for protocol in ("pcp", "nat-pmp", "upnp")}
            for protocol, host in world.mapped_hosts.items():
                lab.start_port_mapping(host, port, natpmp=protocol != "upnp",
                                       pcp=protocol == "pcp")
            world.mapped_server = start(
                world.mapped_hosts["pcp"].command(sys.executable, "-u", NODE, "serve"),
                env).after("id ", 30.0)
        yield world
    finally:
        for process in processes:
            process.kill()
            process.wait(timeout=10)


def direct_expected(a, b):
    """Whether probing finds a direct path between kinds `a` and `b`: one end lets anyone in,
    so that the other's probes reach it whatever that end's NAT does to them; or one end maps
    every destination to one port, so that the other's probes can be aimed at it. Behind a
    symmetric NAT, which maps each destination afresh, an end probes from many spare sockets
    while the other guesses among the ports they were mapped to. Two symmetric NATs leave
    nothing to aim at."""
    return a != "symmetric" or b != "symmetric"


@pytest.mark.parametrize("server_kind, dialler_kind", list(itertools.product(KINDS, KINDS)))
def test_a_dial_by_id_connects_and_echoes(world, server_kind, dialler_kind):
    path, direct_after = dial(world.diallers[dialler_kind], world.servers[server_kind], world.env)
    MATRIX[(server_kind, dialler_kind)] = (path, direct_after)
    assert path == ("udp_direct" if direct_expected(server_kind, dialler_kind) else "udp_relay")


def test_two_nodes_on_one_lan_connect_directly(world):
    # Behind a NAT that lets nothing in unasked, each is reached at its home address.
    path, _ = dial(world.lan_host, world.lan_server, world.env)
    assert path == "udp_direct"


def test_two_nodes_on_one_lan_without_ipv4_between_them_meet_over_link_local_ipv6(lab, world):
    # The hosts drop each other's IPv4 and have no global IPv6 address: only the link-local
    # addresses of their shared link, advertised without an interface, can carry a direct path.
    server_host, dialler = lab.add_home("port-restricted", 2)
    for n, host in enumerate((server_host, dialler)):
        run("ip", "-6", "addr", "add", f"fe80::{2 + n}/64", "dev", "eth0", "nodad",
            namespace=host.namespace)
    lab.drop_ipv4_between(dialler, server_host)
    server = subprocess.Popen(server_host.command(sys.executable, "-u", NODE, "serve"),
                              env=world.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, bufsize=1)
    try:
        lines = {}
        path, direct_after = dial(dialler, Lines(server).after("id ", 30.0), world.env, lines)
        MATRIX[("link-local ipv6", "link-local ipv6")] = (path, direct_after)
        assert path == "udp_direct"
        assert lines["peer_host"].startswith("fe80::"), lines["peer_host"]
    finally:
        server.kill()
        server.wait(timeout=10)


def test_a_node_behind_a_symmetric_nat_with_port_mapping_is_reached_directly(world):
    # The router maps the node's port on request (PCP), so that datagrams from anyone reach
    # it there: every kind of dialler, symmetric ones included, gets a direct path.
    if not hasattr(world, "mapped_server"):
        pytest.skip(unavailable(("miniupnpd",)))
    for kind in KINDS:
        path, _ = dial(world.diallers[kind], world.mapped_server, world.env)
        assert path == "udp_direct", kind


@pytest.mark.parametrize("protocol, mode", [("pcp", "enabled"), ("nat-pmp", "enabled"),
                                            ("upnp", "enabled"), ("pcp", "disabled")])
def test_port_mapping_adds_the_routers_address_unless_disabled(world, protocol, mode):
    if not hasattr(world, "mapped_hosts"):
        pytest.skip(unavailable(("miniupnpd",)))
    host = world.mapped_hosts[protocol]
    # PCP answers at once; a gateway without it costs its time-out before NAT-PMP is asked,
    # and one without either costs both before UPnP is.
    done = subprocess.run(host.command(sys.executable, "-u", NODE, "addresses", "6", mode),
                          env=world.env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    addresses = lines["addresses"].strip().split(",")
    local_port = next(a for a in addresses if a.startswith(host.address + ":")).rsplit(":", 1)[1]
    mapped = f"{host.public_address}:{local_port}"
    assert (mapped in addresses) == (mode == "enabled"), addresses
    expected = {"pcp": "PCP", "nat-pmp": "NAT-PMP", "upnp": "UPnP"}[protocol]
    assert lines["mapped_by"].strip() == (expected if mode == "enabled" else "-"), lines


def test_homes_with_ipv6_behind_firewalls_connect_directly_over_ipv6(lab, world):
    # Symmetric NATs for IPv4, where probes cannot meet; global IPv6 addresses behind stateful
    # firewalls, which each end's own probes open for the other's.
    server_host = lab.add_home("symmetric", 1, ipv6=True)[0]
    dialler = lab.add_home("symmetric", 1, ipv6=True)[0]
    server = subprocess.Popen(server_host.command(sys.executable, "-u", NODE, "serve"),
                              env=world.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, bufsize=1)
    try:
        peer = Lines(server).after("id ", 30.0)
        lines = {}
        path, direct_after = dial(dialler, peer, world.env, lines)
        MATRIX[("ipv6 firewall", "ipv6 firewall")] = (path, direct_after)
        assert path == "udp_direct"
        assert lines["peer_host"] == server_host.address6
        assert int(lines["sent_ipv6"]) > 0
    finally:
        server.kill()
        server.wait(timeout=10)


def watch(host, env, seconds):
    """A node in `host` printing its addresses and net report counters (lab_node.py watch)."""
    process = subprocess.Popen(host.command(sys.executable, "-u", NODE, "watch", str(seconds)),
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, bufsize=1)
    return process, Lines(process)


def watched(lines, timeout):
    """(addresses, net reports, full net reports) of the next line a watching node prints."""
    addresses, reports, full = lines.after("addresses ", timeout).split(";")
    return addresses.split(","), int(reports.split()[1]), int(full.split()[1])


def test_two_relays_make_a_full_net_report(lab, world):
    # With two relays answering, a node learns whether its mapping is the same for both.
    process, lines = watch(lab.add_host("symmetric"), world.env, 10)
    try:
        deadline = time.monotonic() + 8
        while watched(lines, 5.0)[2] == 0:
            assert time.monotonic() < deadline, "no full net report"
    finally:
        process.kill()
        process.wait(timeout=10)


def test_a_new_interface_address_is_advertised_and_brings_a_net_report_forward(lab, world):
    host = lab.add_host("port-restricted")
    process, lines = watch(host, world.env, 20)
    try:
        _, reports, _ = watched(lines, 30.0)
        while reports == 0:
            _, reports, _ = watched(lines, 5.0)
        added = host.address.rsplit(".", 1)[0] + ".77"
        run("ip", "addr", "add", f"{added}/24", "dev", "eth0", namespace=host.namespace)
        deadline = time.monotonic() + 10
        while True:
            addresses, now, _ = watched(lines, 5.0)
            if any(a.startswith(added + ":") for a in addresses) and now > reports:
                break
            assert time.monotonic() < deadline, (addresses, reports, now)
    finally:
        process.kill()
        process.wait(timeout=10)


def test_local_discovery_finds_a_node_on_the_same_lan_by_id_without_a_relay(lab):
    lan = lab.add_home("port-restricted", 2)
    server = subprocess.Popen(lan[0].command(sys.executable, "-u", NODE, "local", "serve"),
                              env=node_env(""), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, bufsize=1)
    try:
        peer = Lines(server).after("id ", 30.0)
        for discovery, expected in (("on", "path udp_direct"), ("off", "error no known address")):
            done = subprocess.run(
                lan[1].command(sys.executable, "-u", NODE, "local", "dial", peer, discovery),
                env=node_env(""), capture_output=True, text=True, timeout=60)
            assert done.stdout.startswith(expected), (discovery, done.stdout, done.stderr[-2000:])
    finally:
        server.kill()
        server.wait(timeout=10)


def test_local_discovery_that_cannot_start_fails_the_node(lab):
    # No interface that takes multicast: the node is not made, and says why.
    host = lab.add_isolated_host()
    done = subprocess.run(host.command(sys.executable, "-u", NODE, "local", "serve"),
                          env=node_env(""), capture_output=True, text=True, timeout=60)
    assert done.stdout.startswith("error mDNS init failed: "), done.stdout + done.stderr[-2000:]


def test_a_stream_carries_on_over_the_relay_when_its_direct_path_is_cut(lab, world):
    # Both behind port-restricted NATs: the connection moves to the direct path their probes
    # opened. Cut that path at the dialler's router in the middle of a stream: the stream goes on
    # through the relay and arrives whole; mended, the path is found again.
    dialler = world.diallers["port-restricted"]
    process = subprocess.Popen(
        dialler.command(sys.executable, "-u", NODE, "stream", world.servers["port-restricted"], "20"),
        env=world.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    lines = Lines(process)
    try:
        assert lines.after("path ", 30.0) == "udp_relay"
        assert lines.after("path ", 10.0) == "udp_direct"
        lab.cut(dialler, world.server_hosts["port-restricted"])
        try:
            assert lines.after("path ", 10.0) == "udp_relay"
        finally:
            lab.mend(dialler)
        assert lines.after("path ", 15.0) == "udp_direct"
        assert int(lines.after("echoed ", 60.0)) > 0
    finally:
        process.kill()
        process.wait(timeout=10)


def dial(host, peer_id, env, lines_out=None):
    """(path, seconds from the dial to a direct path or None) of a dial by id from `host`, after
    an echo of ECHO_SIZE bytes through it; `lines_out` (a dict) gets every line it printed."""
    done = subprocess.run(
        host.command(sys.executable, "-u", NODE, "dial", peer_id, str(ECHO_SIZE), str(DIRECT_WAIT)),
        env=env, capture_output=True, text=True, timeout=90)
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    assert done.returncode == 0, done.stderr[-2000:]
    assert lines.get("echoed") == str(ECHO_SIZE), done.stdout
    direct_after = lines["direct_after"]
    if lines_out is not None:
        lines_out.update(lines)
    return lines["path"], None if direct_after == "-" else float(direct_after)


def teardown_module():
    if not MATRIX:
        return
    width = max(map(len, KINDS)) + 2
    print("\nserver \\ dialler".ljust(width + 1) + "".join(k.ljust(width + 16) for k in KINDS))
    def cell(path, seconds):
        return f"{path} {seconds:4.1f} s" if seconds is not None else path

    for server in KINDS:
        cells = [cell(*MATRIX.get((server, dialler), ("-", None))).ljust(width + 16)
                 for dialler in KINDS]
        print(server.ljust(width) + "".join(cells))
    for (server, dialler), outcome in MATRIX.items():
        if server not in KINDS:
            print(f"{server} to {dialler}: {cell(*outcome)}")


def test_send_and_receive_find_each_other_through_the_relay(lab, world, tmp_path):
    # Both ends behind symmetric NATs: the command line's transfer can only cross the relay.
    sender_host, receiver_host = lab.add_host("symmetric"), lab.add_host("symmetric")
    data = os.urandom(3 << 20)
    (tmp_path / "data.bin").write_bytes(data)
    sender = subprocess.Popen(
        sender_host.command(sys.executable, "-m", "vorel", "send", str(tmp_path / "data.bin")),
        env=world.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    try:
        ticket = "blob" + Lines(sender).after("blob", 30.0)
        done = subprocess.run(
            receiver_host.command(sys.executable, "-m", "vorel", "receive", ticket,
                                  str(tmp_path / "in"), "--output", "copy.bin"),
            env=world.env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "in" / "copy.bin").read_bytes() == data
        assert sender.wait(timeout=15) == 0  # told by the receiver across the relay
    finally:
        sender.kill()
        sender.wait(timeout=10)

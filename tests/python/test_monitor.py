"""The connection monitor, remote info and transport metrics over loopback."""

import asyncio
import re
import time

from helpers import eventually
from net_support import ALPN, connected, endpoint, stream_pair
from vorel import _vorel


def test_without_monitoring(run):
    async def main():
        client, server, _, _ = await connected()
        metrics = client.transport_metrics()
        return client.has_monitoring(), client.remote_info(server.endpoint_id()), client.remote_info_list(), metrics

    has, info, listed, metrics = run(main())
    assert (has, info, listed) == (False, None, [])
    assert metrics.num_conns_opened == 1 and metrics.send_ipv4 > 0


def test_entries_after_connect_and_after_close(run):
    async def main():
        client = await endpoint(enable_monitoring=True)
        _, server, dialled, accepted = await connected(client=client)
        await stream_pair(dialled, accepted, first=b"x" * 5000)
        peer = server.endpoint_id()
        await eventually(lambda: client.remote_info(peer) is not None)  # recorded asynchronously
        live = client.remote_info(peer)
        dialled.close(0, b"done")
        await asyncio.wait_for(dialled.closed(), 5)
        await eventually(lambda: not client.remote_info(peer).is_connected)
        return peer, live, client.remote_info_list(), client.remote_info(peer.upper())

    peer, live, listed, upper = run(main())
    assert live.node_id == peer and live.is_connected and live.connection_type == "udp_direct"
    assert live.relay_url is None
    assert abs(live.last_handshake_ns - time.time_ns()) < 60 * 10**9
    assert live.bytes_sent > 5000 and live.bytes_received > 0
    [after] = listed
    assert after.node_id == peer and after.is_connected is False
    assert after.connection_type == "not_connected"
    assert after.bytes_sent >= live.bytes_sent and after.bytes_received >= live.bytes_received
    assert upper is None


def test_two_connections_to_one_peer_are_one_entry(run):
    async def main():
        client = await endpoint(enable_monitoring=True)
        server = await endpoint()
        first = await client.connect_node_addr(server.endpoint_addr_info(), ALPN)
        second = await client.connect_node_addr(server.endpoint_addr_info(), ALPN)
        await eventually(lambda: len(client.remote_info_list()) == 1)
        first.close(0, b"")
        await asyncio.wait_for(first.closed(), 5)
        listed = client.remote_info_list()
        return server.endpoint_id(), listed, second

    peer, listed, _ = run(main())
    [entry] = listed
    assert entry.node_id == peer and entry.is_connected and entry.connection_type == "udp_direct"


def test_closed_connections_keep_their_bytes_whenever_asked(run):
    async def main():
        client = await endpoint(enable_monitoring=True)
        server = await endpoint()
        peer = server.endpoint_id()
        seen = []
        for _ in range(10):
            connections = [await client.connect_node_addr(server.endpoint_addr_info(), ALPN)
                           for _ in range(2)]
            await eventually(lambda: client.remote_info(peer).is_connected)
            for connection in connections:
                connection.close(0, b"")
            await asyncio.wait_for(asyncio.gather(*(c.closed() for c in connections)), 5)
            # Asked the moment both closed, and again later: their bytes never read as 0.
            seen.append(client.remote_info(peer).bytes_sent)
            await asyncio.sleep(0.02)  # and a moment later
            seen.append(client.remote_info(peer).bytes_sent)
        return seen

    seen = run(main())
    assert all(b > 0 for b in seen), seen


def test_node_monitor_is_shared_with_its_net_client(run):
    async def main():
        config = _vorel.EndpointConfig(
            [b"x/1"], relay_mode="disabled", bind_addr="127.0.0.1:0", enable_monitoring=True
        )
        node = await _vorel.MeshNode.memory_with_alpns([b"x/1"], config)
        client = await endpoint()
        dialled = await client.connect_node_addr(node.node_addr_info(), b"x/1")
        _, accepted = await asyncio.wait_for(node.accept_vorel(), 5)
        shared = _vorel.net_client(node)
        await eventually(lambda: shared.remote_info(client.endpoint_id()) is not None)
        info = shared.remote_info(client.endpoint_id())
        return shared.has_monitoring(), info.is_connected, info.connection_type

    assert run(main()) == (True, True, "udp_direct")


VALUE_LINE = re.compile(r"^(mesh_[a-z0-9_]+) (\d+)$")


def parse_prometheus(text):
    lines = text.split("\n")
    assert lines[-1] == "" and len(lines) == 49  # 48 lines, each ending in a line feed
    values = {}
    for i in range(0, 48, 3):
        help_line, type_line, value_line = lines[i : i + 3]
        name = VALUE_LINE.match(value_line).group(1)
        assert help_line.startswith(f"# HELP {name} ")
        assert type_line in (f"# TYPE {name} counter", f"# TYPE {name} gauge")
        values[name] = int(VALUE_LINE.match(value_line).group(2))
    return lines[0], values


def test_prometheus_text_and_values_moving_with_traffic(run):
    async def main():
        config = _vorel.EndpointConfig([b"x/1"], relay_mode="disabled", bind_addr="127.0.0.1:0")
        node = await _vorel.MeshNode.memory_with_alpns([b"x/1"], config)
        before = node.transport_metrics_prometheus()
        client = await endpoint()
        dialled = await client.connect_node_addr(node.node_addr_info(), b"x/1")
        _, accepted = await asyncio.wait_for(node.accept_vorel(), 5)
        await stream_pair(dialled, accepted, first=b"y" * 20000)
        during = node.transport_metrics_prometheus()
        metrics = _vorel.net_client(node).transport_metrics()
        return before, during, metrics

    before, during, metrics = run(main())
    first_line, old = parse_prometheus(before)
    assert first_line == "# HELP mesh_send_ipv4 Bytes sent via IPv4"
    _, new = parse_prometheus(during)
    assert list(new) == [
        "mesh_send_ipv4", "mesh_send_ipv6", "mesh_send_relay", "mesh_recv_data_ipv4",
        "mesh_recv_data_ipv6", "mesh_recv_data_relay", "mesh_recv_datagrams", "mesh_conns_direct",
        "mesh_conns_opened", "mesh_conns_closed", "mesh_paths_direct", "mesh_paths_relay",
        "mesh_holepunch_attempts", "mesh_relay_home_change", "mesh_net_reports",
        "mesh_net_reports_full",
    ]
    assert new["mesh_recv_data_ipv4"] - old["mesh_recv_data_ipv4"] > 20000
    assert new["mesh_send_ipv4"] > old["mesh_send_ipv4"]
    assert new["mesh_recv_datagrams"] > old["mesh_recv_datagrams"]
    assert new["mesh_conns_opened"] == old["mesh_conns_opened"] + 1 == 1
    assert new["mesh_conns_direct"] == new["mesh_paths_direct"] == 1
    for absent in ("send_relay", "recv_data_relay", "paths_relay", "holepunch_attempts", "net_reports"):
        assert new[f"mesh_{absent}"] == 0 and getattr(metrics, absent) == 0
    assert metrics.recv_data_ipv4 >= new["mesh_recv_data_ipv4"]

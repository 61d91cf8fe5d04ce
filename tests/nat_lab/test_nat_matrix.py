"""Every pair of NAT kinds: a node dials another by id alone, through the lab's relay, and a
stream echoes through the connection intact. A server that takes datagrams from anyone (a
public host, or one behind a full-cone NAT that its net report made known) is reached
directly. The matrix of the paths taken is printed."""

import itertools
import os
import subprocess
import sys
import time

import pytest

from lab import KINDS, RELAY_ADDR
from relay_support import REPO, Lines, relay_binary

NODE = os.path.join(os.path.dirname(__file__), "lab_node.py")
ECHO_SIZE = 256 * 1024
MATRIX = {}  # (server kind, dialler kind) -> (path, seconds to the echo)


def node_env(relay_url):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "build" / "python"), str(REPO / "tests" / "python"), os.path.dirname(NODE)])
    env["VOREL_RELAY_URLS"] = relay_url
    return env


@pytest.fixture(scope="module")
def world(lab):
    """The relay, a serving node behind each kind and a dialling host behind another of each."""
    processes = []

    def start(command, env=None):
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True, bufsize=1)
        processes.append(process)
        return Lines(process)

    try:
        relay = start(lab.relay_command(relay_binary(), 0))
        port = relay.after("listening on ", 10.0).rsplit(":", 1)[1]
        env = node_env(f"http://{RELAY_ADDR}:{port}")
        servers, diallers = {}, {}
        for kind in KINDS:
            host = lab.add_host(kind)
            lines = start(host.command(sys.executable, "-u", NODE, "serve"), env)
            servers[kind] = lines.after("id ", 30.0)
            diallers[kind] = lab.add_host(kind)
        lan = lab.add_home("port-restricted", 2)
        lan_server = start(lan[0].command(sys.executable, "-u", NODE, "serve"), env).after("id ", 30.0)
        yield servers, diallers, env, (lan_server, lan[1])
    finally:
        for process in processes:
            process.kill()
            process.wait(timeout=10)


REACHABLE_UNASKED = ("public", "full-cone")


@pytest.mark.parametrize("server_kind, dialler_kind", list(itertools.product(KINDS, KINDS)))
def test_a_dial_by_id_connects_and_echoes(world, server_kind, dialler_kind):
    servers, diallers, env, _ = world
    path, elapsed = dial(diallers[dialler_kind], servers[server_kind], env)
    MATRIX[(server_kind, dialler_kind)] = (path, elapsed)
    if server_kind in REACHABLE_UNASKED:
        assert path == "udp_direct"


def test_two_nodes_on_one_lan_connect_directly(world):
    # Behind a NAT that lets nothing in unasked, each is reached at its home address.
    _, _, env, (lan_server, lan_host) = world
    path, _ = dial(lan_host, lan_server, env)
    assert path == "udp_direct"


def dial(host, peer_id, env):
    """(path, seconds) of a dial by id from `host` and an echo of ECHO_SIZE bytes through it."""
    start = time.monotonic()
    done = subprocess.run(host.command(sys.executable, "-u", NODE, "dial", peer_id, str(ECHO_SIZE)),
                          env=env, capture_output=True, text=True, timeout=90)
    elapsed = time.monotonic() - start
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
    assert done.returncode == 0, done.stderr[-2000:]
    assert lines.get("echoed") == str(ECHO_SIZE), done.stdout
    return lines["path"], elapsed


def teardown_module():
    if not MATRIX:
        return
    width = max(map(len, KINDS)) + 2
    print("\nserver \\ dialler".ljust(width + 1) + "".join(k.ljust(width + 16) for k in KINDS))
    for server in KINDS:
        cells = []
        for dialler in KINDS:
            path, seconds = MATRIX.get((server, dialler), ("-", 0))
            cells.append(f"{path} {seconds:4.1f} s".ljust(width + 16))
        print(server.ljust(width) + "".join(cells))

"""Hostile peers against a node in its own process: what each attack may cost the node in memory,
how much it may slow a well-behaved client of the same node, and a flood of dials against an
admission hook that denies everyone.

Memory is the node's peak resident size (VmHWM), so an allocation made and freed between two
looks still counts. Latency is the median round trip of a unary call on a connection of its
own; the bound is loose because the machine's other work slows the node too.
"""

import asyncio
import statistics
import typing

import pytest

from hostile_peer import (
    RPC_ALPN, Attacker, Server, client_endpoint, dial_flood, loopback_config, round_trips,
)
from vorel import _vorel

MiB = 1 << 20
SLOWDOWN = 10  # the most an attack may multiply the median round trip by


class Phase(typing.NamedTuple):
    count: int  # streams or connections, by attack
    growth: int  # the most the node's peak may rise during this phase, in bytes


class Case(typing.NamedTuple):
    attack: str
    phases: tuple  # run one after another, each from a process of its own, all held until the end


CASES = [
    # An 11-byte announcement must not reserve the 16 MiB it announces.
    pytest.param(Case("announce_huge_frames", (Phase(100, 32 * MiB),)),
                 id="huge-frames-on-100-streams"),
    # The first phase fills whatever pools the node keeps; after that a stream that is gone
    # must cost next to nothing: 20k more within 6 MiB is under 320 bytes each, well short of
    # what a stream's own state would leave behind.
    pytest.param(Case("churn_streams", (Phase(10_000, 16 * MiB), Phase(20_000, 6 * MiB))),
                 id="churn-of-30k-streams"),
    # About 80 KiB each when measured; twice that is the budget.
    pytest.param(Case("dial_flood", (Phase(400, 400 * (160 << 10)),)), id="400-idle-connections"),
]


@pytest.fixture
def server():
    server = Server()
    yield server
    server.stop()


@pytest.mark.parametrize("case", CASES)
def test_an_attack_costs_the_node_bounded_memory_and_slows_no_one_else(run, server, case):
    attackers = []

    async def main():
        probe = await (await client_endpoint()).connect_node_addr(server.addr, RPC_ALPN)
        await round_trips(probe, 50)  # connection and allocator warm-up, not measured
        before = await round_trips(probe, 200)
        during, growths = [], []
        peak = server.memory()[1]
        for phase in case.phases:
            attackers.append(Attacker(server, case.attack, phase.count))
            while not attackers[-1].done():
                during += await round_trips(probe, 5)
            during += await round_trips(probe, 50)  # a held-open attack lasts past `done`
            growths.append(server.memory()[1] - peak)
            peak += growths[-1]
        return statistics.median(before), statistics.median(during), growths

    try:
        before, during, growths = run(main(), timeout=40)
    finally:
        for attacker in attackers:
            attacker.stop()
    print(f"median round trip {before * 1e3:.2f} ms before, {during * 1e3:.2f} ms during; "
          f"peak growth by phase {[round(g / MiB, 1) for g in growths]} MiB")
    assert during <= SLOWDOWN * before
    assert [(p.count, g) for g, p in zip(growths, case.phases) if g > p.growth] == []


def test_a_flood_of_dials_never_gets_past_a_hook_that_denies_everyone(run):
    # The default failure mode accepts whatever the hook leaves unanswered: a flood that
    # outran the hook would be let in, not merely held up.
    flood = 300  # many times the hook's queue, and ready faster than one answer each

    async def main():
        node = await _vorel.MeshNode.memory_with_alpns(
            [RPC_ALPN], loopback_config(enable_hooks=True))
        receiver = await node.take_hook_receiver()
        asked = 0

        async def deny_everyone():
            nonlocal asked
            while (event := await receiver.recv()) is not None:
                asked += 1
                await event[1].send(_vorel.HookDecision.create_deny(4004, b"no"))

        async def end(dialled):
            if isinstance(dialled, Exception):
                return dialled
            try:
                return (await asyncio.wait_for(dialled.closed(), 10))["code"]
            except asyncio.TimeoutError:
                return "admitted"

        denying = asyncio.ensure_future(deny_everyone())
        _, dials = await dial_flood(node.node_addr_info(), flood)
        ends = await asyncio.gather(*map(end, dials))
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(node.accept_vorel(), 0.5)
        denying.cancel()
        return asked, ends

    asked, ends = run(main())
    assert ends == [4004] * flood
    assert asked == flood

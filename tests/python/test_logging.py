"""The core's log records in Python's `logging`, under "vorel" and a child per area. (A
warning from a flood of connections is in test_node.py.)"""

import asyncio
import logging

from vorel import _vorel

from helpers import loopback_config

LEVEL_FOLLOWED = 1.5  # seconds: the core reads the logger's level once a second


async def connect_pair():
    server = await _vorel.MeshNode.memory_with_alpns([b"log/1"], loopback_config([b"log/1"]))
    client = await _vorel.MeshNode.memory_with_alpns([b"log/1"], loopback_config([b"log/1"]))
    try:
        await _vorel.net_client(client).connect_node_addr(server.node_addr_info(), b"log/1")
        await asyncio.sleep(0.2)  # the bridge hands records over within milliseconds
    finally:
        await client.close()
        await server.close()


def records(caplog, level):
    return [r for r in caplog.records if r.name.startswith("vorel.") and r.levelno == level]


def test_debug_records_come_only_while_the_logger_asks_for_them(run, caplog):
    caplog.set_level(logging.DEBUG, logger="vorel")

    async def main():
        await asyncio.sleep(LEVEL_FOLLOWED)
        await connect_pair()
        established = [r for r in records(caplog, logging.DEBUG)
                       if r.name == "vorel.net" and "Connection established." in r.getMessage()]
        assert established, [(r.name, r.getMessage()) for r in caplog.records]

        logging.getLogger("vorel").setLevel(logging.WARNING)
        await asyncio.sleep(LEVEL_FOLLOWED)
        caplog.clear()
        await connect_pair()
        assert records(caplog, logging.DEBUG) == []

    run(main())

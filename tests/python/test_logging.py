"""The core's log records in Python's `logging`, under "vorel" and a child per area. (A
warning from a flood of connections is in test_node.py.)"""

import asyncio
import logging
import threading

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


def test_a_stalled_handler_holds_up_no_call_and_the_overflow_is_counted(run, caplog):
    # While a handler holds up every record, the calls go on: the core's threads never wait for
    # Python. Records beyond the queue's bound are dropped, and a warning says how many. (A
    # stalled call would outlast the run's timeout, which is shorter than the handler's wait.)
    release = threading.Event()

    class Stalling(logging.Handler):
        def emit(self, record):
            release.wait(60)

    stalling = Stalling()
    logging.getLogger("vorel").addHandler(stalling)
    caplog.set_level(logging.DEBUG, logger="vorel")

    async def main():
        await asyncio.sleep(LEVEL_FOLLOWED)
        server = await _vorel.MeshNode.memory_with_alpns([b"log/1"], loopback_config([b"log/1"]))
        client = await _vorel.MeshNode.memory_with_alpns([b"log/1"], loopback_config([b"log/1"]))
        net = _vorel.net_client(client)
        try:
            for _ in range(2500):  # about two debug records each
                conn = await net.connect_node_addr(server.node_addr_info(), b"log/1")
                conn.close(0, b"")
        finally:
            release.set()
            await client.close()
            await server.close()
        for _ in range(100):
            if dropped_warnings(caplog):
                return
            await asyncio.sleep(0.1)

    try:
        run(main(), timeout=30)
    finally:
        release.set()
        logging.getLogger("vorel").removeHandler(stalling)
    assert dropped_warnings(caplog), [r.getMessage() for r in caplog.records[-3:]]


def dropped_warnings(caplog):
    return [r for r in caplog.records if r.name == "vorel" and r.levelno == logging.WARNING
            and r.getMessage().endswith("log records were dropped: Python took them more slowly"
                                        " than the core made them")]

"""What the Python tests share: frames, loopback settings and bounded waits."""

import asyncio

from vorel import _vorel


def frame(payload, flags):
    return _vorel.contract.encode_frame(payload, flags)


def loopback_config(alpns=()):
    """An endpoint on 127.0.0.1 without relays."""
    return _vorel.EndpointConfig(list(alpns), relay_mode="disabled", bind_addr="127.0.0.1:0")


def bounded(awaitable, seconds=5):
    return asyncio.wait_for(awaitable, seconds)


async def eventually(condition, timeout=5.0):
    """Waits until `condition()` holds; fails the test when it does not within `timeout`."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "condition not reached in time"
        await asyncio.sleep(0.01)

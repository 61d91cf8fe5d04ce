import asyncio

import pytest


@pytest.fixture
def run():
    """Runs a coroutine on a fresh event loop, bounded by a time-out."""

    def runner(coroutine, timeout=20.0):
        return asyncio.run(asyncio.wait_for(coroutine, timeout))

    return runner

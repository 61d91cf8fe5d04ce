import asyncio
import os
import subprocess
import sys

import pytest


@pytest.fixture
def run():
    """Runs a coroutine on a fresh event loop, bounded by a time-out."""

    def runner(coroutine, timeout=20.0):
        return asyncio.run(asyncio.wait_for(coroutine, timeout))

    return runner


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter with the test's import path; returns stdout."""
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )
    assert result.returncode == 0, result.stderr
    return result.stdout

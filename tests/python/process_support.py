"""A fresh interpreter, for what must not share a process with the test."""

import os
import subprocess
import sys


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

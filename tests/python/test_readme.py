"""The README's examples run as written: every Python block, and the shell line that imports the
staged package. (Its command-line examples are run by test_cli.py, with real tickets.)"""

import os
import re
import subprocess
import sys

import pytest

from relay_support import REPO

README = (REPO / "README.md").read_text()
PYTHON_BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)


def env():
    made = dict(os.environ)
    made["PYTHONPATH"] = str(REPO / "build" / "python")
    made.pop("VOREL_RELAY_URLS", None)
    return made


def test_the_readme_has_a_first_program():
    assert PYTHON_BLOCKS and "create_ticket" in PYTHON_BLOCKS[0]


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=lambda b: b.splitlines()[0][:40])
def test_each_python_example_runs(block):
    done = subprocess.run([sys.executable, "-c", block], env=env(), cwd=REPO,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    if "create_ticket" in block:
        assert done.stdout.strip() == "b'hello, peer'"


def test_the_staged_package_imports_as_the_readme_shows():
    line = next(l for l in README.splitlines() if l.startswith("PYTHONPATH=build/python /usr/bin"))
    done = subprocess.run(line, shell=True, cwd=REPO, env=env(), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0 and done.stdout.strip(), done.stderr

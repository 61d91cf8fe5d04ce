import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))

from lab import Lab, unavailable  # noqa: E402


@pytest.fixture(scope="module")
def lab():
    why = unavailable()
    if why:
        pytest.skip(why)
    made = Lab()
    try:
        yield made
    finally:
        made.close()

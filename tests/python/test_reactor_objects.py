"""Reactor objects that need no network: creation, argument checks, an idle handle."""

import asyncio

import pytest

from vorel import _vorel


def test_create_reactor_returns_handle_and_feeder():
    handle, feeder = _vorel.create_reactor(8)
    assert type(handle).__name__ == "ReactorHandle"
    assert type(feeder).__name__ == "ReactorFeeder"


@pytest.mark.parametrize(
    "capacity, exc",
    [(0, ValueError), (-1, OverflowError), ("8", TypeError), (1.5, TypeError)],
)
def test_create_reactor_refuses_bad_capacity(capacity, exc):
    with pytest.raises(exc) as err:
        _vorel.create_reactor(capacity)
    assert "channel_capacity" in str(err.value)


def test_next_event_waits_while_a_feeder_lives_and_ends_without_one(run):
    async def main():
        handle, feeder = _vorel.create_reactor(4)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(handle.next_event(), 0.05)
        del feeder  # the last sender of the event channel
        return await handle.next_event()

    assert run(main()) is None


def test_reactor_objects_cannot_be_built_from_python():
    for name in ["ReactorHandle", "ReactorEvent", "ReactorResponseSender",
                 "ReactorRequestReceiver", "ReactorCancelFlag", "ReactorFeeder"]:
        with pytest.raises(TypeError):
            getattr(_vorel, name)()

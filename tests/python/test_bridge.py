"""The awaitable bridge, through the test-only extension `_bridge_test`."""

import asyncio
import contextvars
import threading

import pytest

import _bridge_test as ops
from helpers import eventually
from vorel import _vorel

request_id = contextvars.ContextVar("request_id", default=None)


def test_no_running_loop_raises_at_once():
    with pytest.raises(RuntimeError, match="no running event loop"):
        ops.noop()


def test_results_arrive_on_the_loop_thread(run):
    async def main():
        assert await ops.sleep(0.01, 7) == 7
        assert await ops.noop() is None
        return await ops.builder_thread()

    assert run(main()) == threading.get_ident()


def test_failures_map_to_mesh_error_with_the_exact_message(run):
    async def main():
        with pytest.raises(_vorel.MeshError) as err:
            await ops.fail("stream reset by peer")
        return err.value

    error = run(main())
    assert str(error) == "stream reset by peer"
    assert error.args == ("stream reset by peer",)
    assert type(error) is _vorel.MeshError


def test_internal_fault_carries_its_text(run):
    async def main():
        with pytest.raises(Exception) as err:
            await ops.fault("invariant broken")
        return err.value

    error = run(main())
    assert not isinstance(error, _vorel.MeshError)
    assert "invariant broken" in str(error)


def test_cancelling_drops_the_operation(run):
    async def main():
        started, dropped = ops.started(), ops.dropped()
        task = asyncio.ensure_future(ops.wait(60.0))
        await eventually(lambda: ops.started() == started + 1)  # running on the runtime
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await eventually(lambda: ops.dropped() == dropped + 1)

        # A time-out wrapper cancels the same way.
        running = ops.wait(60.0)
        await eventually(lambda: ops.started() == started + 2)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(running, 0.02)
        await eventually(lambda: ops.dropped() == dropped + 2)

    run(main())


def test_dropping_the_future_still_runs_the_operation(run):
    async def main():
        before = ops.finished()
        ops.wait(0.02)  # the future is dropped at once, not cancelled
        await eventually(lambda: ops.finished() == before + 1)

    run(main())


def test_context_variables_stay_with_each_caller(run):
    async def call(value):
        request_id.set(value)
        await ops.sleep(0.01, value)
        return request_id.get()

    async def main():
        return await asyncio.gather(*(call(i) for i in range(50)))

    assert run(main()) == list(range(50))


def test_many_concurrent_awaitables_and_a_second_loop(run):
    async def main():
        values = await asyncio.gather(*(ops.sleep(0.001, i) for i in range(1000)))
        assert values == list(range(1000))

    run(main())
    run(main())  # a new event loop in the same process works too


def test_cancelled_future_is_not_completed_later(run):
    async def main():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
        ended = ops.dropped() + ops.finished()
        future = ops.wait(0.02)
        future.cancel()
        await eventually(lambda: ops.dropped() + ops.finished() == ended + 1)
        await ops.noop()  # completed after the cancelled one would be: the loop has seen both
        assert future.cancelled()
        assert errors == []

    run(main())


def test_exit_with_pending_operations_is_clean():
    from process_support import run_python

    out = run_python(
        "import asyncio, _bridge_test as ops\n"
        "async def main():\n"
        "    pending = [ops.wait(30.0) for _ in range(100)]\n"
        "    pending += [ops.wait(0.05) for _ in range(100)]\n"
        "    await ops.sleep(0.01, 0)\n"
        "loop = asyncio.new_event_loop()\n"
        "loop.run_until_complete(main())\n"
        "loop.close()\n"
        "import time; time.sleep(0.2)  # completions now meet a closed loop\n"
        "print('done')\n",
        timeout=20,
    )
    assert out.strip() == "done"

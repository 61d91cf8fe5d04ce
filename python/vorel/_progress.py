"""Progress of a transfer for a `progress` callable: what the native module calls when a
method is given one. Not part of the public surface."""

import asyncio

# At most this often while the transfer runs, and once more at its end.
INTERVAL = 0.1


async def follow(operation, snapshot, progress):
    """Awaits `operation`, calling `progress(done_bytes, total_bytes)` from the event loop with
    what `snapshot()` returns whenever it changed: at most every INTERVAL seconds while the
    operation runs, and once at its end if it succeeded. Cancelling this cancels the operation;
    an exception from `progress` cancels it too and is raised here."""
    task = asyncio.ensure_future(operation)
    last = None
    try:
        while True:
            finished, _ = await asyncio.wait({task}, timeout=INTERVAL)
            if finished:
                break
            now = snapshot()
            if now != last:
                last = now
                progress(*now)
    except BaseException:
        task.cancel()
        raise
    result = task.result()
    now = snapshot()
    if now != last:
        progress(*now)
    return result

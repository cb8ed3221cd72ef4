"""What both editions share, bound to one extension module (see __init__)."""
import asyncio
import enum
from typing import Any, Optional


class Mode(enum.IntEnum):
    """Read modes: which entry a read starts from."""

    OLDEST = 0
    LATEST = 1
    NEXT = 2
    CLOSEST = 3


OLDEST, LATEST, NEXT, CLOSEST = Mode.OLDEST, Mode.LATEST, Mode.NEXT, Mode.CLOSEST


def _enter(self: Any) -> Any:
    return self


def _node_exit(self: Any, *exc: Any) -> None:
    self.close()


def _sub_exit(self: Any, *exc: Any) -> None:
    self.unsubscribe()


async def _wait_async(self: Any, timeout: Optional[float] = None) -> bool:
    """Awaits the node becoming readable (as wait()) without blocking the
    event loop: True when readable, False on timeout."""
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    fd = self.fileno()

    def ready() -> None:
        if not fut.done():
            fut.set_result(True)

    loop.add_reader(fd, ready)
    try:
        await asyncio.wait_for(fut, timeout)
    except asyncio.TimeoutError:
        return False
    finally:
        loop.remove_reader(fd)
    # Takes the readiness back (the user-space edition's eventfd) without
    # sleeping.
    self.wait(0)
    return True


def bind(ext: Any) -> None:
    """Adds the Python-level conveniences to one extension's classes."""
    ext.Node.__enter__ = _enter
    ext.Node.__exit__ = _node_exit
    ext.Node.wait_async = _wait_async
    ext.Subscription.__enter__ = _enter
    ext.Subscription.__exit__ = _sub_exit
    ext.Subscription.oldest = lambda self: self.read(Mode.OLDEST)
    ext.Subscription.latest = lambda self: self.read(Mode.LATEST)
    ext.Subscription.next = lambda self: self.read(Mode.NEXT)
    ext.Subscription.closest = lambda self, at: self.read(Mode.CLOSEST, at)

"""kelvane's exceptions: OSError subclasses carrying the library's errno.

Every failure of a call comes back as ``kelvane.Error`` (an ``OSError``)
with ``errno`` set to the library's error number; the classes below also
derive from the built-in exception Python uses for that number, so
``except FileNotFoundError`` and ``except kelvane.Error`` both work::

    EINVAL        InvalidArgument   (also ValueError)
    ENOENT        NotFound          (also FileNotFoundError)
    EEXIST        Exists            (also FileExistsError)
    EAGAIN        NotReady          (also BlockingIOError)
    EACCES/EPERM  PermissionDenied  (also PermissionError)
    ETIME         TimedOut          (also TimeoutError)
    ENAMETOOLONG  NameTooLong       (also ValueError)
"""
import errno as _errno
import os as _os


class Error(OSError):
    """A kelvane call failed; ``errno`` holds the library's error number."""


class InvalidArgument(Error, ValueError):
    """EINVAL: no such cache, not subscribed, a bad mode or argument."""


class NotFound(Error, FileNotFoundError):
    """ENOENT: no such node or cache."""


class Exists(Error, FileExistsError):
    """EEXIST: already subscribed through this node."""


class NotReady(Error, BlockingIOError):
    """EAGAIN: the cache has no ring yet."""


class PermissionDenied(Error, PermissionError):
    """EACCES or EPERM: the node's permissions refuse this user."""


class TimedOut(Error, TimeoutError):
    """ETIME: a wait ran out of time."""


class NameTooLong(Error, ValueError):
    """ENAMETOOLONG: a cache name longer than NAME_MAX (20) bytes."""


class Closed(Error, ValueError):
    """EBADF: the node is closed."""


_BY_ERRNO = {
    _errno.EINVAL: InvalidArgument,
    _errno.ENOENT: NotFound,
    _errno.EEXIST: Exists,
    _errno.EAGAIN: NotReady,
    _errno.EACCES: PermissionDenied,
    _errno.EPERM: PermissionDenied,
    _errno.ETIME: TimedOut,
    _errno.ENAMETOOLONG: NameTooLong,
    _errno.EBADF: Closed,
}


def error(code: int, what: str) -> Error:
    """The exception for error number ``code`` (positive) in ``what``."""
    cls = _BY_ERRNO.get(code, Error)
    return cls(code, f"{what}: {_os.strerror(code)}")
